#include "graphs/ExampleGraphs.h"

#include <charconv>
#include <string_view>

namespace examples {

namespace {

// An id no node has: how a file leaves an optional slot unconnected.
constexpr int kUnconnected = 999;

std::string Num(float value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof(text), value).ptr;  // shortest round-trip form
  return std::string(text, end);
}
std::string Str(std::string_view text) {
  std::string out;
  out.append(1, '"').append(text).append(1, '"');
  return out;
}

// Writes one node per line, ids in creation order from 1; the actor node (id 0) comes first.
class GraphWriter {
 public:
  using Inputs = std::vector<std::pair<std::string_view, int>>;
  using Values = std::vector<std::pair<std::string_view, std::string>>;

  int Add(std::string_view type, const Inputs& inputs = {}, const Values& values = {}) {
    const int id = static_cast<int>(lines_.size()) + 1;
    lines_.push_back(Line(type, id, inputs, values));
    return id;
  }
  int Float(float value) { return Add("fixed_val", {}, {{"val", Num(value)}}); }
  int Vector(float x, float y, float z, float w) {
    return Add("fixed_vec", {}, {{"x", Num(x)}, {"y", Num(y)}, {"z", Num(z)}, {"w", Num(w)}});
  }
  int Variable(std::string_view name, float defaultValue) {
    return Add("var", {}, {{"name", Str(name)}, {"defVal", Num(defaultValue)}});
  }
  int Anim(std::string_view file, int syncId) {
    return Add("anim", {{"speedMod", kUnconnected}}, {{"file", Str(file)}, {"syncId", std::to_string(syncId)}});
  }

  std::string Finish(int output) const {
    std::string text = "{\n  \"version\": 1,\n  \"nodes\": [\n    ";
    text.append(Line("actor", 0, {{"input", output}}, {}));
    for (const std::string& line : lines_) text.append(",\n    ").append(line);
    return text.append("\n  ]\n}\n");
  }

 private:
  static std::string Line(std::string_view type, int id, const Inputs& inputs, const Values& values) {
    std::string line = "{\"type\": ";
    line.append(Str(type)).append(", \"id\": ").append(std::to_string(id));
    if (!inputs.empty()) {
      line.append(", \"inputs\": {");
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (i > 0) line.append(", ");
        line.append(Str(inputs[i].first)).append(": [").append(std::to_string(inputs[i].second)).append("]");
      }
      line.append("}");
    }
    if (!values.empty()) {
      line.append(", \"values\": {");
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) line.append(", ");
        line.append(Str(values[i].first)).append(": ").append(values[i].second);
      }
      line.append("}");
    }
    return line.append("}");
  }

  std::vector<std::string> lines_;
};

// The "Blend" variable (0 = idle, 1 = wave), smoothed so a script can switch it in one step.
std::string IdleWave(const ExampleRig& rig) {
  GraphWriter g;
  const int wave = g.Anim(rig.waveClip, 1);
  const int idle = g.Anim(rig.idleClip, 2);
  const int blend = g.Add("smooth_val", {{"input", g.Variable("Blend", 0.f)}}, {{"percent", "1"}});
  return g.Finish(g.Add("blend_1d", {{"1", wave}, {"2", idle}, {"val", blend}}));
}

// The head aims its eyes (offset from the head joint) at a point 2 units ahead at eye height;
// "LookX" moves the point sideways at up to 1.5 units per second.
std::string LookAt(const ExampleRig& rig) {
  GraphWriter g;
  const int pose = g.Anim(rig.idleClip, 2);
  const int x = g.Add("limit_roc", {{"input", g.Variable("LookX", 0.f)}}, {{"roc", "1.5"}});
  const int target = g.Add("make_vec", {{"x", x}, {"y", g.Float(2.f)}, {"z", g.Float(1.65f)}, {"w", g.Float(1.f)}});
  const int eyes = g.Vector(0.f, 0.08f, 0.07f, 0.f);
  return g.Finish(g.Add("ik_1b", {{"pose", pose}, {"target", target}, {"offset", eyes}},
                        {{"bone", Str(rig.head)},
                         {"up_x", "0"},
                         {"up_y", "0"},
                         {"up_z", "1"},
                         {"forward_x", "0"},
                         {"forward_y", "1"},
                         {"forward_z", "0"}}));
}

// The hand reaches for a point in front of the chest, shifted by "ReachX", "ReachY", "ReachZ".
std::string Reach(const ExampleRig& rig) {
  GraphWriter g;
  const int pose = g.Anim(rig.idleClip, 2);
  const int base = g.Vector(0.25f, 0.4f, 1.3f, 1.f);
  const int shift = g.Add("make_vec", {{"x", g.Variable("ReachX", 0.f)},
                                       {"y", g.Variable("ReachY", 0.f)},
                                       {"z", g.Variable("ReachZ", 0.f)},
                                       {"w", g.Float(0.f)}});
  const int target = g.Add("add_vecs", {{"1", base}, {"2", shift}});
  return g.Finish(g.Add("ik_2b_adj", {{"pose", pose}, {"target", target}},
                        {{"start_node", Str(rig.reachStart)},
                         {"mid_node", Str(rig.reachMid)},
                         {"end_node", Str(rig.reachEnd)},
                         {"mid_x", "0"},
                         {"mid_y", "0"},
                         {"mid_z", "1"}}));
}

// While the wave swings the arm, the hand lags and overshoots on an angular spring under gravity,
// held within about 20 degrees of its animated rotation.
std::string HandSpring(const ExampleRig& rig) {
  GraphWriter g;
  const int pose = g.Anim(rig.waveClip, 1);
  const int props = g.Add("spring_props",
                          {{"stiff", g.Float(80.f)},
                           {"damp", g.Float(0.4f)},
                           {"mass", g.Float(1.f)},
                           {"gravity", g.Vector(0.f, 0.f, -9.81f, 0.f)}},
                          {{"up_x", Num(rig.springLever[0])}, {"up_y", Num(rig.springLever[1])}, {"up_z", Num(rig.springLever[2])}});
  const int cone = g.Add("angle_cone_constr",
                         {{"halfAngle", g.Float(20.f)}, {"bounce", g.Float(0.2f)}, {"spring", kUnconnected}});
  return g.Finish(g.Add("spring_bone",
                        {{"pose", pose},
                         {"linearProps", kUnconnected},
                         {"angularProps", props},
                         {"linearConstr", kUnconnected},
                         {"angularConstr", cone}},
                        {{"bone", Str(rig.springBone)}}));
}

// A random walk in [0, 1] mapped to a = sin(angle / 2) in [-0.12, 0.12] turns the head about its
// up axis. The rotation (0, 0, a, 1 - a²/2) is unit to within a⁴/8, so the head keeps its size.
std::string HeadSway(const ExampleRig& rig) {
  GraphWriter g;
  const int pose = g.Anim(rig.idleClip, 2);
  const int walk = g.Add("smooth_rand", {},
                         {{"dur_min", "0.8"},
                          {"dur_max", "2"},
                          {"diff_min", "0.2"},
                          {"diff_max", "0.5"},
                          {"delay_min", "0.3"},
                          {"delay_max", "1.5"},
                          {"edge", "0.2"},
                          {"syncId", "3"}});
  const int a = g.Add("transform_range", {{"input", walk}},
                      {{"oldMin", "0"}, {"oldMax", "1"}, {"newMin", "-0.12"}, {"newMax", "0.12"}});
  const int zero = g.Float(0.f);
  const int aa = g.Add("make_vec", {{"x", zero}, {"y", zero}, {"z", a}, {"w", a}});
  const int squared = g.Add("mult_vecs", {{"1", aa}, {"2", aa}});
  const int halfNegW = g.Vector(0.f, 0.f, 0.f, -0.5f);
  const int cosineTerm = g.Add("mult_vecs", {{"1", squared}, {"2", halfNegW}});  // (0, 0, 0, -a²/2)
  const int firstOrder = g.Add("make_vec", {{"x", zero}, {"y", zero}, {"z", a}, {"w", g.Float(1.f)}});
  const int sway = g.Add("add_vecs", {{"1", firstOrder}, {"2", cosineTerm}});
  const int headRotation = g.Add("get_bone_rot", {{"pose", pose}}, {{"bone", Str(rig.head)}, {"is_ms", "false"}});
  const int turned = g.Add("add_rot_vecs", {{"1", headRotation}, {"2", sway}});
  return g.Finish(
      g.Add("set_bone_rot", {{"pose", pose}, {"rot", turned}}, {{"bone", Str(rig.head)}, {"is_ms", "false"}}));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ExampleBlendGraphs(const ExampleRig& rig) {
  return {{"IdleWave.bt", IdleWave(rig)},
          {"LookAt.bt", LookAt(rig)},
          {"Reach.bt", Reach(rig)},
          {"HandSpring.bt", HandSpring(rig)},
          {"HeadSway.bt", HeadSway(rig)}};
}

}  // namespace examples
