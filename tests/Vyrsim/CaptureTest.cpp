// The host's recording of a run: the capture read back by an independent glTF reader, and the
// picture's PNG taken apart by hand and inflated with zlib.

#include <gtest/gtest.h>

#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_EXTERNAL_IMAGE
#include <tiny_gltf.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/World.h"
#include "record/Capture.h"
#include "record/Render.h"
#include "support/TempDir.h"

namespace {

constexpr float kPi = 3.14159265f;
constexpr const char* kModel = "Meshes/Leg.gltf";

// Root -> Hip -> Knee -> Foot, Z up; the knee 0.5 below the hip, the foot 0.3 below the knee.
RE::NiPointer<RE::NiAVObject> LegModel() {
  RE::NiPointer<RE::NiNode> root(new RE::NiNode("Root"));
  RE::NiPointer<RE::NiNode> hip(new RE::NiNode("Hip"));
  RE::NiPointer<RE::NiNode> knee(new RE::NiNode("Knee"));
  RE::NiPointer<RE::NiNode> foot(new RE::NiNode("Foot"));
  hip->local.translate[2] = 1.f;
  knee->local.translate[2] = -0.5f;
  foot->local.translate[2] = -0.3f;
  knee->AttachChild(foot);
  hip->AttachChild(knee);
  root->AttachChild(hip);
  return root;
}

RE::NiTransform RotationAboutX(float angle) {
  return RE::NiTransform::FromMatrix(
      Rig::Float4x4::FromAffine({0.f, 0.f, -0.5f}, Rig::QuaternionFromAxisAngle({1, 0, 0}, angle), {1, 1, 1}));
}

std::vector<float> Floats(const tinygltf::Model& model, int accessor) {
  const tinygltf::Accessor& a = model.accessors[size_t(accessor)];
  const tinygltf::BufferView& view = model.bufferViews[size_t(a.bufferView)];
  std::vector<float> out(a.count * size_t(tinygltf::GetNumComponentsInType(uint32_t(a.type))));
  std::memcpy(out.data(), model.buffers[0].data.data() + view.byteOffset + a.byteOffset, out.size() * 4);
  return out;
}

int NodeNamed(const tinygltf::Model& model, const std::string& name) {
  for (size_t i = 0; i < model.nodes.size(); ++i)
    if (model.nodes[i].name == name) return int(i);
  return -1;
}

const tinygltf::AnimationChannel* Channel(const tinygltf::Model& model, int node, const std::string& path) {
  for (const tinygltf::AnimationChannel& c : model.animations[0].channels)
    if (c.target_node == node && c.target_path == path) return &c;
  return nullptr;
}

// A world with one actor of the leg race, recorded over three moments: the knee bends 0, 30 and
// 60 degrees (set on the nodes as a frame would leave them), the actor steps to x = 2 for the
// second, and has no 3D at the third.
struct LegRun {
  Game::World world;
  vyrsim::Recording recording;
  LegRun() {
    world.Models().Register(kModel, LegModel());
    Game::ActorDesc desc;
    desc.formID = 0x20;
    desc.displayName = "Walker";
    desc.race = world.AddRace(0x100, "LegRace", kModel);
    const RE::NiPointer<RE::Actor> actor = world.SpawnActor(desc);
    vyrsim::PoseRecorder recorder(world);
    const float angles[] = {0.f, kPi / 6.f, kPi / 3.f};
    for (int k = 0; k < 3; ++k) {
      if (k == 1) actor->SetPosition({2.f, 0.f, 0.f});
      if (k == 2) world.Set3D(actor.get(), nullptr);
      if (const RE::NiPointer<RE::NiAVObject> root = actor->Get3D()) {
        RE::NiAVObject* knee = root->GetObjectByName("Knee");
        knee->local = RotationAboutX(angles[k]);
        // World positions as the frame's world update would compute them (the foot's is not
        // needed for the picture's test, which looks at the hip-to-knee bone).
        const float x = actor->GetPosition().x;
        root->GetObjectByName("Hip")->world.cols[3] = Rig::simd::Load(x, 0.f, 1.f, 1.f);
        knee->world.cols[3] = Rig::simd::Load(x, 0.f, 0.5f, 1.f);
        root->GetObjectByName("Foot")->world.cols[3] = Rig::simd::Load(x, 0.f, 0.2f, 1.f);
      }
      recorder.Record(10.f + 0.25f * float(k));  // the first sample becomes time 0
    }
    recording = recorder.Result();
  }
};

TEST(CaptureTest, TheRigAndItsMotionReadBackAsOneAnimation) {
  LegRun run;
  test::TempDir dir("vyr-capture");
  const std::string file = (dir.Path() / "leg.glb").string();
  std::string error;
  ASSERT_TRUE(vyrsim::WriteCaptureGlb(run.recording, file, &error)) << error;

  tinygltf::TinyGLTF reader;
  tinygltf::Model model;
  std::string warning;
  ASSERT_TRUE(reader.LoadBinaryFromFile(&model, &error, &warning, file)) << error;
  ASSERT_EQ(model.scenes.size(), 1u);
  ASSERT_EQ(model.scenes[0].nodes.size(), 1u);

  // Z up becomes Y up: a quarter turn about -X on the scene's root, whose child is the actor.
  const tinygltf::Node& top = model.nodes[size_t(model.scenes[0].nodes[0])];
  ASSERT_EQ(top.rotation.size(), 4u);
  EXPECT_NEAR(top.rotation[0], -std::sqrt(0.5), 1e-6);
  EXPECT_NEAR(top.rotation[3], std::sqrt(0.5), 1e-6);
  const int actor = NodeNamed(model, "Walker"), root = NodeNamed(model, "Root");
  const int hip = NodeNamed(model, "Hip"), knee = NodeNamed(model, "Knee");
  ASSERT_TRUE(actor >= 0 && root >= 0 && hip >= 0 && knee >= 0);
  EXPECT_EQ(top.children, std::vector<int>{actor});
  EXPECT_EQ(model.nodes[size_t(actor)].children, std::vector<int>{root});
  EXPECT_EQ(model.nodes[size_t(root)].children, std::vector<int>{hip});
  EXPECT_EQ(model.nodes[size_t(hip)].children, std::vector<int>{knee});
  EXPECT_EQ(model.nodes[size_t(hip)].translation, (std::vector<double>{0, 0, 1}));
  EXPECT_EQ(model.nodes[size_t(knee)].translation, (std::vector<double>{0, 0, -0.5}));

  ASSERT_EQ(model.animations.size(), 1u);
  const tinygltf::Animation& animation = model.animations[0];
  EXPECT_EQ(animation.name, "Walker");
  // Only what moves has a channel: the knee turns, the actor steps and vanishes.
  EXPECT_EQ(animation.channels.size(), 3u);
  EXPECT_EQ(Channel(model, hip, "rotation"), nullptr);
  EXPECT_EQ(Channel(model, knee, "translation"), nullptr);

  const tinygltf::AnimationChannel* bend = Channel(model, knee, "rotation");
  ASSERT_NE(bend, nullptr);
  const tinygltf::AnimationSampler& sampler = animation.samplers[size_t(bend->sampler)];
  EXPECT_EQ(sampler.interpolation, "LINEAR");
  EXPECT_EQ(Floats(model, sampler.input), (std::vector<float>{0.f, 0.25f, 0.5f}));
  const std::vector<float> q = Floats(model, sampler.output);
  ASSERT_EQ(q.size(), 12u);
  // Half angles 0, 15 and 30 degrees about X; the third sample (no 3D) holds the second's pose.
  const float expected[3] = {0.f, kPi / 12.f, kPi / 6.f};
  for (int k = 0; k < 3; ++k) {
    const float held = expected[k == 2 ? 1 : k];
    SCOPED_TRACE(k);
    EXPECT_NEAR(q[size_t(4 * k)], std::sin(held), 1e-6);
    EXPECT_NEAR(q[size_t(4 * k + 1)], 0.f, 1e-6);
    EXPECT_NEAR(q[size_t(4 * k + 3)], std::cos(held), 1e-6);
  }

  const tinygltf::AnimationChannel* step = Channel(model, actor, "translation");
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(Floats(model, animation.samplers[size_t(step->sampler)].output),
            (std::vector<float>{0, 0, 0, 2, 0, 0, 2, 0, 0}));
  const tinygltf::AnimationChannel* shown = Channel(model, actor, "scale");
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(animation.samplers[size_t(shown->sampler)].interpolation, "STEP");
  EXPECT_EQ(Floats(model, animation.samplers[size_t(shown->sampler)].output),
            (std::vector<float>{1, 1, 1, 1, 1, 1, 0, 0, 0}));
}

TEST(CaptureTest, NothingRecordedWritesNothing) {
  Game::World world;  // no actor
  vyrsim::PoseRecorder recorder(world);
  recorder.Record(0.f);
  test::TempDir dir("vyr-capture");
  std::string error;
  EXPECT_FALSE(vyrsim::WriteCaptureGlb(recorder.Result(), dir.Path() / "none.glb", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(vyrsim::WriteRecordingPng(recorder.Result(), dir.Path() / "none.png", &error));
}

std::uint32_t BigEndian(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

TEST(RenderTest, PngChunksCarryTheImageRowByRow) {
  vyrsim::Image image;
  image.width = 3;
  image.height = 2;
  for (int i = 0; i < 6; ++i) image.rgb.insert(image.rgb.end(), {std::uint8_t(40 * i), std::uint8_t(255 - i), 7});
  const std::vector<std::uint8_t> png = vyrsim::EncodePng(image);
  const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  ASSERT_GT(png.size(), 8u);
  ASSERT_EQ(std::memcmp(png.data(), signature, 8), 0);

  std::vector<std::string> types;
  std::vector<std::uint8_t> idat;
  for (size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = BigEndian(&png[at]);
    ASSERT_LE(at + 12 + length, png.size());
    const std::uint8_t* type = &png[at + 4];
    const std::uint8_t* data = type + 4;
    types.emplace_back(reinterpret_cast<const char*>(type), 4);
    EXPECT_EQ(BigEndian(data + length), crc32(0, type, 4 + length)) << types.back();
    if (types.back() == "IHDR") {
      ASSERT_EQ(length, 13u);
      EXPECT_EQ(BigEndian(data), 3u);
      EXPECT_EQ(BigEndian(data + 4), 2u);
      EXPECT_EQ(std::vector<std::uint8_t>(data + 8, data + 13), (std::vector<std::uint8_t>{8, 2, 0, 0, 0}));
    }
    if (types.back() == "IDAT") idat.insert(idat.end(), data, data + length);
    at += 12 + length;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));

  // Each row: filter byte 0, then the row's pixels.
  std::vector<std::uint8_t> raw(2 * (1 + 9));
  uLongf size = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &size, idat.data(), uLong(idat.size())), Z_OK);
  ASSERT_EQ(size, raw.size());
  for (int y = 0; y < 2; ++y) {
    EXPECT_EQ(raw[size_t(10 * y)], 0);
    EXPECT_TRUE(std::equal(raw.begin() + 10 * y + 1, raw.begin() + 10 * y + 10, image.rgb.begin() + 9 * y)) << y;
  }
  EXPECT_TRUE(vyrsim::EncodePng(vyrsim::Image{}).empty());
}

TEST(RenderTest, FiguresStandWhereTheActorStood) {
  LegRun run;
  const vyrsim::Image image = vyrsim::RenderRecording(run.recording, 3);
  ASSERT_GT(image.width, 0);
  // Under a legend of 18 and a gap of 4, three columns of two views (front above, side below) with
  // gaps of 4 pixels around panels of 280, over a bar of 8, its time label of 14 and a gap of 4.
  ASSERT_EQ(image.width, 4 + 3 * 284);
  const int panelHeight = (image.height - 18 - 4 - 8 - 8 - 14 - 4) / 2;
  // The first actor's colour: its pixels in one panel, and their mean column within the panel.
  const auto figure = [&](int column, int view, double* meanX) {
    int count = 0;
    double sum = 0;
    const int x0 = 4 + column * 284, y0 = 22 + view * (panelHeight + 4);
    for (int y = y0; y < y0 + panelHeight; ++y)
      for (int x = x0; x < x0 + 280; ++x) {
        const std::uint8_t* p = &image.rgb[size_t((y * image.width + x) * 3)];
        if (p[0] == 255 && p[1] == 170 && p[2] == 60) {
          ++count;
          sum += x - x0;
        }
      }
    *meanX = count ? sum / count : 0;
    return count;
  };
  double front0, front1, front2, side0, side1;
  ASSERT_GT(figure(0, 0, &front0), 0);
  ASSERT_GT(figure(1, 0, &front1), 0);
  EXPECT_EQ(figure(2, 0, &front2), 0);  // no 3D: nothing drawn
  ASSERT_GT(figure(0, 1, &side0), 0);
  ASSERT_GT(figure(1, 1, &side1), 0);
  // The step of 2 units along X moves the figure to the right in the front view (the panels'
  // common scale spans those 2 units and the figure's own width), not in the side view.
  EXPECT_GT(front1 - front0, 100.0);
  EXPECT_NEAR(side1, side0, 10.0);
}

}  // namespace
