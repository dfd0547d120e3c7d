#pragma once
// A picture of a recording (Capture.h): the actors' skeletons as stick figures, one column per
// time slice (evenly spaced over the recording, first and last sample included), a front view
// (world X across, Z up) in the top row and a side view (world Y across, Z up) below, each actor
// in its own colour, all panels on one scale so that movement between slices shows. Under each
// column a bar marks the slice's time within the recording, and the time is written beneath it.
//
// Layout in pixels: a legend strip of 18 (each actor's colour and name) and a gap of 4; then
// columns of 280 with gaps of 4 before each and after the last; the front panels, a gap of 4, the
// side panels (both as tall as the figures need, 120 to 400), a gap of 4, the bar (8), the time
// (14) and a gap of 4.
//
// Thread: any; no shared state.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "record/Capture.h"

namespace vyrsim {

inline constexpr int kRenderSlices = 6;

struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // width × height × 3, rows top to bottom
};

// The picture of `recording`; an empty image when it holds no sample or no actor.
Image RenderRecording(const Recording& recording, int slices = kRenderSlices);

// The PNG file bytes of `image` (8-bit RGB, no interlace, filter 0 on each row, one zlib stream);
// empty when the image is empty or compression fails.
std::vector<std::uint8_t> EncodePng(const Image& image);

// Renders and writes the PNG; false with `error` when there is nothing to draw or the file
// cannot be written.
bool WriteRecordingPng(const Recording& recording, const std::filesystem::path& file, std::string* error);

}  // namespace vyrsim
