/*
 * Turns a recording into a picture and the picture into PNG bytes. RenderRecording picks the
 * samples to show, decides once per actor which bones are drawn, and measures all picked samples
 * to get one scale. Only then does it size the image and paint legend, panels, bars and times
 * through Canvas, whose clip rectangle keeps each figure inside its panel. EncodePng packs the
 * pixels with zlib into PNG chunks, and WriteRecordingPng runs both steps and saves the result. An
 * empty image or an empty byte vector is how a step tells the next that there is nothing to show.
 */
#include "record/Render.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string_view>

namespace vyrsim {

namespace {

constexpr int kPanelWidth = 280;
constexpr int kMinPanelHeight = 120;
constexpr int kMaxPanelHeight = 400;
constexpr int kGap = 4;
constexpr int kBarHeight = 8;
// DrawText glyphs are 10 pixels high, so a label drawn at y 5 ends at 15 and fits this strip.
// Changing the font scale means changing this and kTimeLabel too.
constexpr int kHeader = 18;      // the legend: each actor's colour and name
constexpr int kTimeLabel = 14;   // under each bar: the slice's time
constexpr int kMargin = 14;  // pixels kept free inside a panel

using Color = std::array<std::uint8_t, 3>;
constexpr Color kBackground{24, 26, 30};
constexpr Color kPanel{40, 43, 50};
constexpr Color kGround{70, 74, 84};
constexpr Color kBarEmpty{55, 58, 66};
constexpr Color kBarFull{150, 160, 175};
constexpr Color kPalette[] = {{255, 170, 60}, {90, 200, 255}, {140, 230, 120}, {240, 110, 160}, {200, 160, 255}};

// Draws into an image it does not own, so the image must outlive it and rgb must already have its
// full size. The clip rectangle starts empty: nothing appears until Clip has been called.
class Canvas {
 public:
  explicit Canvas(Image& image) : image_(image) {}
  void Put(int x, int y, Color c) {
    // Every drawing method ends here, so this one test keeps shapes that reach past the clip from
    // writing outside the buffer. The lower bounds are inclusive, the upper ones exclusive.
    if (x < clipX0_ || y < clipY0_ || x >= clipX1_ || y >= clipY1_) return;
    // Three bytes per pixel, row by row: in an image 1708 wide, pixel (2, 1) starts at byte (1 *
    // 1708 + 2) * 3 = 5130.
    std::uint8_t* p = &image_.rgb[(static_cast<size_t>(y) * static_cast<size_t>(image_.width) + static_cast<size_t>(x)) * 3];
    p[0] = c[0];
    p[1] = c[1];
    p[2] = c[2];
  }
  void Fill(int x0, int y0, int x1, int y1, Color c) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) Put(x, y, c);
  }
  // The square is 2 * radius + 1 pixels wide, so radius 1 gives 3 by 3 pixels centred on (x, y).
  void Dot(int x, int y, int radius, Color c) { Fill(x - radius, y - radius, x + radius + 1, y + radius + 1, c); }
  // A two-pixel line (Bresenham).
  void Line(int x0, int y0, int x1, int y1, Color c) {
    // dy is kept negative, so err holds the balance of both axes in one integer. From (0, 0) to
    // (3, 1), dx = 3, dy = -1 and err starts at 2; the line visits (0, 0), (1, 0), (2, 1), (3, 1).
    const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
    const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    int err = dx + dy;
    // The bound caps the work for end points very far apart; a normal line leaves through the
    // break once it has drawn its end point.
    for (int guard = 0; guard < 100000; ++guard) {
      Fill(x0, y0, x0 + 2, y0 + 2, c);
      if (x0 == x1 && y0 == y1) break;
      // Both tests use the value from before the step, so one pass can move along x and y
      // together, which makes the diagonal steps.
      const int e2 = 2 * err;
      if (e2 >= dy) {
        err += dy;
        x0 += sx;
      }
      if (e2 <= dx) {
        err += dx;
        y0 += sy;
      }
    }
  }
  // Replaces the former clip instead of narrowing it, and cuts the new one to the image. That is
  // why the renderer can go from a panel back to the whole picture with another call.
  void Clip(int x0, int y0, int x1, int y1) {
    clipX0_ = std::max(0, x0);
    clipY0_ = std::max(0, y0);
    clipX1_ = std::min(image_.width, x1);
    clipY1_ = std::min(image_.height, y1);
  }

 private:
  Image& image_;
  int clipX0_ = 0, clipY0_ = 0, clipX1_ = 0, clipY1_ = 0;
};

// A 3x5 pixel font: rows top to bottom, three bits each (4 = left column).
struct Glyph {
  char c;
  // For example, the first row of 'A' is 2, binary 010, so only the middle column is set.
  std::uint8_t rows[5];
};
constexpr Glyph kFont[] = {
    {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}}, {'3', {7, 1, 7, 1, 7}},
    {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}}, {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 1, 1, 1}},
    {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 7}}, {'A', {2, 5, 7, 5, 5}}, {'B', {6, 5, 6, 5, 6}},
    {'C', {3, 4, 4, 4, 3}}, {'D', {6, 5, 5, 5, 6}}, {'E', {7, 4, 6, 4, 7}}, {'F', {7, 4, 6, 4, 4}},
    {'G', {3, 4, 5, 5, 3}}, {'H', {5, 5, 7, 5, 5}}, {'I', {7, 2, 2, 2, 7}}, {'J', {1, 1, 1, 5, 2}},
    {'K', {5, 5, 6, 5, 5}}, {'L', {4, 4, 4, 4, 7}}, {'M', {5, 7, 7, 5, 5}}, {'N', {6, 5, 5, 5, 5}},
    {'O', {2, 5, 5, 5, 2}}, {'P', {6, 5, 6, 4, 4}}, {'Q', {2, 5, 5, 6, 3}}, {'R', {6, 5, 6, 5, 5}},
    {'S', {3, 4, 2, 1, 6}}, {'T', {7, 2, 2, 2, 2}}, {'U', {5, 5, 5, 5, 7}}, {'V', {5, 5, 5, 5, 2}},
    {'W', {5, 5, 7, 7, 5}}, {'X', {5, 5, 2, 5, 5}}, {'Y', {5, 5, 2, 2, 2}}, {'Z', {7, 1, 2, 4, 7}},
    {'.', {0, 0, 0, 0, 2}}, {'-', {0, 0, 7, 0, 0}}, {':', {0, 2, 0, 2, 0}}, {'(', {2, 4, 4, 4, 2}},
    {')', {2, 1, 1, 1, 2}}, {'_', {0, 0, 0, 0, 7}}, {'/', {1, 1, 2, 4, 4}},
};
constexpr int kFontScale = 2;
constexpr int kCharWidth = 4 * kFontScale;  // three columns and a space
constexpr Color kLabel{190, 196, 206};

// Draws `text` (letters in any case; unknown characters as spaces) with its top left at (x, y).
void DrawText(Canvas& canvas, int x, int y, std::string_view text, Color color) {
  for (const char raw : text) {
    const char c = (raw >= 'a' && raw <= 'z') ? char(raw - 'a' + 'A') : raw;
    for (const Glyph& glyph : kFont) {
      if (glyph.c != c) continue;
      for (int row = 0; row < 5; ++row)
        for (int col = 0; col < 3; ++col)
          if (glyph.rows[row] & (4 >> col))
            canvas.Fill(x + col * kFontScale, y + row * kFontScale, x + (col + 1) * kFontScale,
                        y + (row + 1) * kFontScale, color);
    }
    // The position advances for each byte, whether or not a glyph matched; that is what turns an
    // unknown character into a space. The legend counts on this when it computes a name's width
    // from its size.
    x += kCharWidth;
  }
}

// Leaves farther from their parent than this share of the rig's rest height are markers (a look
// target, a camera), not bones: they are not drawn.
constexpr float kMarkerShare = 0.4f;

// Rest-pose model-space positions of the rig (parents before children).
std::vector<Rig::Float3> RestPositions(const RecordedActor& actor) {
  std::vector<Rig::Float3> positions(actor.NodeCount());
  std::vector<NodeTransform> model(actor.NodeCount());
  // One forward pass is enough because a parent's model transform is already filled in when its
  // children are reached.
  for (size_t n = 0; n < actor.NodeCount(); ++n) {
    const NodeTransform& local = actor.rest[n];
    if (actor.parents[n] < 0) {
      model[n] = local;
    } else {
      const NodeTransform& parent = model[static_cast<size_t>(actor.parents[n])];
      // The parent's scale applies before its rotation, so the offset is stretched along the
      // parent's own axes. With parent scale 2 and no rotation, a child offset of (0, 0, 5) ends
      // up 10 above the parent.
      const Rig::Float3 scaled{local.translation.x * parent.scale.x, local.translation.y * parent.scale.y,
                               local.translation.z * parent.scale.z};
      model[n].translation = parent.translation + Rig::TransformVector(parent.rotation, scaled);
      model[n].rotation = parent.rotation * local.rotation;
      model[n].scale = {parent.scale.x * local.scale.x, parent.scale.y * local.scale.y, parent.scale.z * local.scale.z};
    }
    positions[n] = model[n].translation;
  }
  return positions;
}

// Which nodes are drawn as the end of a bone to their parent.
std::vector<std::uint8_t> DrawnBones(const RecordedActor& actor) {
  const std::vector<Rig::Float3> rest = RestPositions(actor);
  // The height is taken over all nodes of the rest pose, markers included, and is measured along Z
  // only.
  float low = std::numeric_limits<float>::max(), high = std::numeric_limits<float>::lowest();
  for (const Rig::Float3& p : rest) {
    low = std::min(low, p.z);
    high = std::max(high, p.z);
  }
  // Needed before the next loop, since a node's children come after it in the list.
  std::vector<std::uint8_t> hasChild(actor.NodeCount(), 0);
  for (size_t n = 0; n < actor.NodeCount(); ++n)
    if (actor.parents[n] >= 0) hasChild[static_cast<size_t>(actor.parents[n])] = 1;
  std::vector<std::uint8_t> drawn(actor.NodeCount(), 0);
  for (size_t n = 0; n < actor.NodeCount(); ++n) {
    // The model's root sits on the ground under the figure; its bone would be a pole.
    if (actor.parents[n] <= 0) continue;
    // Lengths come from the rest pose, so the choice holds for the whole recording and a bone does
    // not flicker as the actor moves.
    const float length = Rig::Length(rest[n] - rest[static_cast<size_t>(actor.parents[n])]);
    // A node with children is kept at any length, because dropping it would leave a gap in the
    // chain. A leaf in a rig 120 units high is drawn up to 48 units from its parent.
    drawn[n] = hasChild[n] || length <= kMarkerShare * (high - low) ? 1 : 0;
  }
  return drawn;
}

}  // namespace

Image RenderRecording(const Recording& recording, int slices) {
  Image image;
  const size_t samples = recording.SampleCount();
  if (samples == 0 || recording.actors.empty() || slices < 1) return image;
  // No more columns than samples, so the picks are at least one sample apart and none shows twice:
  // 3 samples with 6 slices give 3 columns.
  const int columns = static_cast<int>(std::min<size_t>(static_cast<size_t>(slices), samples));
  std::vector<size_t> picked(static_cast<size_t>(columns));
  // The picks are spread by rounding: 10 samples in 6 columns give 0, 2, 4, 5, 7 and 9. A single
  // column shows the last sample, which also avoids dividing by columns - 1 = 0.
  for (int c = 0; c < columns; ++c)
    picked[static_cast<size_t>(c)] =
        columns == 1 ? samples - 1 : static_cast<size_t>(std::llround(double(c) * double(samples - 1) / double(columns - 1)));

  std::vector<std::vector<std::uint8_t>> bones;
  for (const RecordedActor& actor : recording.actors) bones.push_back(DrawnBones(actor));

  // One scale for every panel: the bounds of everything drawn.
  Rig::Float3 low{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
  Rig::Float3 high{std::numeric_limits<float>::lowest(), std::numeric_limits<float>::lowest(),
                   std::numeric_limits<float>::lowest()};
  bool any = false;
  for (size_t a = 0; a < recording.actors.size(); ++a) {
    const RecordedActor& actor = recording.actors[a];
    for (const size_t s : picked) {
      // A sample without 3D only repeats old transforms, so it must not widen the bounds; the
      // drawing loop skips it as well.
      if (!actor.present[s]) continue;
      for (size_t n = 0; n < actor.NodeCount(); ++n) {
        if (!bones[a][n]) continue;
        const Rig::Float3 p = actor.worldPositions[s * actor.NodeCount() + n];
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) continue;
        low = {std::min(low.x, p.x), std::min(low.y, p.y), std::min(low.z, p.z)};
        high = {std::max(high.x, p.x), std::max(high.y, p.y), std::max(high.z, p.z)};
        any = true;
      }
    }
  }
  // With nothing measured the bounds are still inverted (low at the largest float, high at the
  // lowest), so they are reset before any span is computed.
  if (!any) low = high = {0.f, 0.f, 0.f};
  // The wider of X and Y sets the span, so both views fit at the same scale. The floor of 1e-3
  // prevents a division by zero for a flat or missing figure.
  const float spanAcross = std::max({high.x - low.x, high.y - low.y, 1e-3f});
  const float spanUp = std::max(high.z - low.z, 1e-3f);
  // Panels as tall as the figures need, within bounds.
  const float scale = std::min(float(kPanelWidth - 2 * kMargin) / spanAcross, float(kMaxPanelHeight - 2 * kMargin) / spanUp);
  // With 100 across and 130 up, the scale is min(252 / 100, 372 / 130) = 2.52, and the panel is
  // ceil(327.6) + 28 = 356 pixels high.
  const int panelHeight = std::clamp(static_cast<int>(std::ceil(spanUp * scale)) + 2 * kMargin, kMinPanelHeight, kMaxPanelHeight);

  image.width = kGap + columns * (kPanelWidth + kGap);
  image.height = kHeader + kGap + 2 * (panelHeight + kGap) + kBarHeight + kTimeLabel + kGap;
  // The buffer must have its final size before the canvas writes to it. Six columns make the width
  // 4 + 6 * 284 = 1708.
  image.rgb.assign(static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3, 0);
  Canvas canvas(image);
  canvas.Clip(0, 0, image.width, image.height);
  canvas.Fill(0, 0, image.width, image.height, kBackground);
  int legendX = kGap;
  for (size_t a = 0; a < recording.actors.size(); ++a) {
    const std::string& name = recording.actors[a].name;
    // The index wraps at the palette's end, so a sixth actor gets the first one's colour again.
    // The figures use the same formula, which keeps legend and panels in step.
    canvas.Fill(legendX, 5, legendX + 10, 15, kPalette[a % std::size(kPalette)]);
    DrawText(canvas, legendX + 14, 5, name, kLabel);
    legendX += 14 + static_cast<int>(name.size()) * kCharWidth + 16;
  }

  const float duration = recording.times.back();
  for (int c = 0; c < columns; ++c) {
    const size_t s = picked[static_cast<size_t>(c)];
    const int x0 = kGap + c * (kPanelWidth + kGap);
    for (int view = 0; view < 2; ++view) {
      const int y0 = kHeader + kGap + view * (panelHeight + kGap);
      // The previous panel's clip is still active here and would swallow this panel's background.
      canvas.Clip(0, 0, image.width, image.height);
      canvas.Fill(x0, y0, x0 + kPanelWidth, y0 + panelHeight, kPanel);
      canvas.Clip(x0, y0, x0 + kPanelWidth, y0 + panelHeight);
      if (c == 0) DrawText(canvas, x0 + 4, y0 + 4, view == 0 ? "FRONT" : "SIDE", kLabel);
      const float acrossLow = view == 0 ? low.x : low.y;
      const float acrossSpan = view == 0 ? high.x - low.x : high.y - low.y;
      // Centres this view's own extent in the panel: 50 units at scale 2.52 take 126 pixels, so
      // they start 140 - 63 = 77 pixels from the panel's left edge.
      const float left = float(x0) + float(kPanelWidth) * 0.5f - acrossSpan * scale * 0.5f;
      const float bottom = float(y0 + panelHeight - kMargin);
      // World Z grows upwards and image rows grow downwards, hence the subtraction from bottom;
      // the lowest drawn point lands on the lower margin.
      const auto project = [&](Rig::Float3 p, int* x, int* y) {
        *x = static_cast<int>(std::lround(left + ((view == 0 ? p.x : p.y) - acrossLow) * scale));
        *y = static_cast<int>(std::lround(bottom - (p.z - low.z) * scale));
      };
      // The line marks world height 0 and appears only when the figures' bounds include it. It is
      // painted before them so that they lie on top.
      if (0.f >= low.z && 0.f <= high.z) {
        const int groundY = static_cast<int>(std::lround(bottom + low.z * scale));
        canvas.Fill(x0, groundY, x0 + kPanelWidth, groundY + 1, kGround);
      }
      for (size_t a = 0; a < recording.actors.size(); ++a) {
        const RecordedActor& actor = recording.actors[a];
        if (!actor.present[s]) continue;
        const Color color = kPalette[a % std::size(kPalette)];
        const Rig::Float3* at = &actor.worldPositions[s * actor.NodeCount()];
        for (size_t n = 0; n < actor.NodeCount(); ++n) {
          if (!bones[a][n]) continue;
          int xa, ya, xb, yb;
          // The parent may be a node that is not drawn itself and so was not measured; the panel's
          // clip cuts off what falls outside. DrawnBones leaves out nodes with parent index 0 or
          // below, so this index is valid.
          project(at[static_cast<size_t>(actor.parents[n])], &xa, &ya);
          project(at[n], &xb, &yb);
          canvas.Line(xa, ya, xb, yb, color);
          canvas.Dot(xb, yb, 1, color);
        }
      }
    }
    // The slice's place in the recording.
    canvas.Clip(0, 0, image.width, image.height);
    const int barY = kHeader + kGap + 2 * (panelHeight + kGap);
    canvas.Fill(x0, barY, x0 + kPanelWidth, barY + kBarHeight, kBarEmpty);
    // Times start at 0, so the first slice has an empty bar and the last a full one. At 0.5 of 2
    // seconds the bar fills 70 of 280 pixels. A recording without duration counts as full.
    const float share = duration > 0.f ? recording.times[s] / duration : 1.f;
    canvas.Fill(x0, barY, x0 + static_cast<int>(std::lround(share * float(kPanelWidth))), barY + kBarHeight, kBarFull);
    char time[32];
    std::snprintf(time, sizeof time, "%.2f S", double(recording.times[s]));
    DrawText(canvas, x0, barY + kBarHeight + 3, time, kLabel);
  }
  return image;
}

namespace {
// PNG stores its integers with the high byte first: 300 becomes 0, 0, 1, 44.
void AppendU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void AppendChunk(std::vector<std::uint8_t>& out, const char type[4], const std::vector<std::uint8_t>& data) {
  AppendU32(out, static_cast<std::uint32_t>(data.size()));
  const size_t typeAt = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  // The checksum covers the type and the data but not the length before them, so it starts at
  // typeAt. The inner call only supplies zlib's starting value.
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), out.data() + typeAt, static_cast<uInt>(4 + data.size()));
  AppendU32(out, static_cast<std::uint32_t>(crc));
}
}  // namespace

std::vector<std::uint8_t> EncodePng(const Image& image) {
  // The size check guards the row copies below, which take width and height on trust to index rgb.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgb.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3)
    return {};
  const size_t row = static_cast<size_t>(image.width) * 3;
  std::vector<std::uint8_t> raw;
  raw.reserve((row + 1) * static_cast<size_t>(image.height));
  for (int y = 0; y < image.height; ++y) {
    // Each row carries this byte in front of its pixels, which is why raw reserves row + 1 bytes
    // per line.
    raw.push_back(0);  // filter: none
    raw.insert(raw.end(), image.rgb.begin() + static_cast<std::ptrdiff_t>(row * static_cast<size_t>(y)),
               image.rgb.begin() + static_cast<std::ptrdiff_t>(row * static_cast<size_t>(y + 1)));
  }
  // packedSize goes in as the buffer's capacity and comes back as the bytes used, so the vector is
  // cut to it afterwards; otherwise the chunk would carry unused bytes.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packedSize);
  if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) return {};
  packed.resize(packedSize);

  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> header;
  AppendU32(header, static_cast<std::uint32_t>(image.width));
  AppendU32(header, static_cast<std::uint32_t>(image.height));
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit, RGB, deflate, adaptive filters, no interlace
  AppendChunk(png, "IHDR", header);
  AppendChunk(png, "IDAT", packed);
  AppendChunk(png, "IEND", {});
  return png;
}

// `error` must point to a string, since both failure paths write through it; it is left alone on
// success.
bool WriteRecordingPng(const Recording& recording, const std::filesystem::path& file, std::string* error) {
  const std::vector<std::uint8_t> png = EncodePng(RenderRecording(recording));
  if (png.empty()) {
    *error = "nothing to draw (no frame ran, or no actor has a skeleton model)";
    return false;
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  // Closing flushes what is still buffered, so testing the stream afterwards also catches a write
  // that fails only at this point.
  out.close();
  if (!out) {
    *error = "cannot write " + file.string();
    return false;
  }
  return true;
}

}  // namespace vyrsim
