#pragma once

#include "api/camera_parameters.hpp"
#include "api/mono_feature.hpp"
#include "api/stereo_feature.hpp"
#include "util/bitmap.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace api {

// The roads a frame input takes into the session, one per public frame input; the two inputs of
// an image with an aligned depth image share one.
enum class FrameRoad {
  MONO_IMAGE,                  // addMonoFrame: `first`
  STEREO_IMAGES,               // addStereoFrame: `first` and `second`
  MONO_FEATURES,               // addMonoFeatures
  STEREO_FEATURES,             // addStereoFeatures(WithImages): `first` and `second` optional
  FEATURES_WITH_DEPTH,         // addMonoFeaturesWithDepth: `depth`, `first`, `second` optional
  FEATURES_WITH_DEPTH_CAMERA,  // addMonoFeaturesWithDepthCamera: `depth`, `first` optional
  IMAGE_WITH_DEPTH,            // addFrameWithDepth, addFrameWithResizedDepth
  IMAGE_WITH_DEPTH_CAMERA,     // addFrameWithDepthCamera
};

// One frame input as the session's roads take it. Every image is a bitmap that knows its own
// size and element type, so nothing further on reads pixels by sizes given beside them: the
// session wraps a caller's buffers (wrapImage, wrapDepth), the replay hands its decoded bitmaps.
// Bitmaps and feature arrays are borrowed for the call.
struct FrameInput {
  FrameRoad road = FrameRoad::MONO_IMAGE;
  const char* name = "";  // the public input's, for messages
  double time = 0.0;      // seconds
  int frameNumber = 0;
  // The frame's size in pixels, that of the features; `first`, `second` and a depth image aligned
  // to them (FEATURES_WITH_DEPTH) have it.
  int width = 0;
  int height = 0;
  const util::Bitmap* first = nullptr;  // camera 0, or the left image; 8-bit
  const util::Bitmap* second = nullptr;
  const util::Bitmap* depth = nullptr;  // one channel of 8 or 16 bits
  // How `first` and `second` are to be read: BGR or BGRA when blue comes first, else the
  // bitmaps' own format (GRAY, RGB or RGBA).
  quillmere::ColorFormat colorFormat = quillmere::ColorFormat::NONE;
  const quillmere::MonoFeature* monoFeatures = nullptr;
  const quillmere::StereoFeature* stereoFeatures = nullptr;
  std::size_t featureCount = 0;
  double depthScale = 1.0;  // metres per depth unit
  CameraParameters camera;  // intrinsics of camera 0 for this frame (MONO_IMAGE); unset: negative
};

// The longest side of an image any input may have: 16384 pixels. Anything larger is a damaged
// size field, and allocating for it would exhaust the memory.
constexpr int kMaxImageSide = 16384;

// Throws std::runtime_error, starting with the input's name, when `frame` lacks what its road
// needs, or when its images disagree with each other, with the frame size or with their roles
// (not 8-bit colour, a depth image that is not one channel of 8 or 16 bits, rows not packed).
// Checks nothing about the time: see InputChecks.
void checkFrameInput(const FrameInput& frame);

// A bitmap over a caller's packed 8-bit pixels in `format` (GRAY, RGB, RGBA, BGR or BGRA), valid
// while the caller's buffer is; nothing writes through it. Throws std::runtime_error naming
// `input` and `which` image for a null pointer, a side below 1 or above kMaxImageSide pixels, or
// another format.
std::unique_ptr<util::Bitmap> wrapImage(int width,
                                        int height,
                                        const std::uint8_t* data,
                                        quillmere::ColorFormat format,
                                        const char* input,
                                        const char* which);

// As wrapImage for a depth image: GRAY holds 8-bit, GRAY16 16-bit depth values; another format
// throws "Unsupported depth format %d".
std::unique_ptr<util::Bitmap> wrapDepth(int width,
                                        int height,
                                        const std::uint8_t* data,
                                        quillmere::ColorFormat format,
                                        const char* input);

}  // namespace api
