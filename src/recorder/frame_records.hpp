#pragma once

#include "api/mono_feature.hpp"
#include "api/stereo_feature.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The frame lines of `data.jsonl`: one frame-set object per frame input, {"frames":[…],
// "number":n,"time":t}, built in long-lived templates whose keys keep the value the last line gave
// them when a line does not set them. Every frame object of an image camera whose image did not
// reach its video track carries "missingBitmap": true, so that a replay takes no video frame for
// it.

namespace api {
struct CameraParameters;
}

namespace tracker {
struct InputDescriptor;
}

namespace recorder {

// Bytes of one descriptor record in a descriptor file: the 64 descriptor bytes, x, y and the
// attribute as float32, then one byte each of the extra word and the scale.
constexpr size_t kDescriptorRecordSize = 78;

// The templates and counters of the frame lines. Only the recorder's writer thread touches them.
struct FrameLineState {
  // `folder` is the recording folder, which the descriptor files go below.
  explicit FrameLineState(std::string folder);

  std::string folder;
  nlohmann::json frameSet;  // the line last built
  nlohmann::json frame;
  nlohmann::json depthFrame;
  nlohmann::json cameraParameters;
  int frameSetNumber = 0;            // "number" of the next line
  std::map<int, int> cameraNumbers;  // the last number taken by each camera
};

// What the lines need of their inputs, copied on the calling thread. `storedImages` has bit n set
// when camera n's image went into video track n.
struct MonoFrameLine {
  double time;
  int width;
  int height;
  int colorFormat;
  bool hasImage;
  unsigned storedImages;
  std::shared_ptr<const api::CameraParameters> cameraParameters;  // null when not given
};

struct MonoFeaturesLine {
  double time;
  int width;
  int height;
  std::vector<quillmere::MonoFeature> features;
};

struct StereoFeaturesLine {
  double time;
  int width;
  int height;
  std::vector<quillmere::StereoFeature> features;
};

struct StereoFramesLine {
  double time;
  int width;
  int height;
  int colorFormat;
  bool hasFirstImage;
  bool hasSecondImage;
  unsigned storedImages;
  std::shared_ptr<const api::CameraParameters> firstCameraParameters;
  std::shared_ptr<const api::CameraParameters> secondCameraParameters;
};

// A depth image with up to two colour images of one size.
struct DepthFrameSetLine {
  double time;
  int width;
  int height;
  bool hasDepth;
  int depthFormat;
  int colorFormat;
  double depthScale;
  int depthCamera;
  int firstColorCamera;
  int secondColorCamera;
  std::vector<quillmere::MonoFeature> features;
  unsigned storedImages;
};

// A depth image of its own size (camera 0) with a colour image (camera 1).
struct DepthCameraFrameSetLine {
  double time;
  int colorWidth;
  int colorHeight;
  int depthWidth;
  int depthHeight;
  bool hasDepth;
  int depthFormat;
  int colorFormat;
  double depthScale;
  std::vector<quillmere::MonoFeature> features;
  unsigned storedImages;
};

// A colour image (camera 0) with a depth image (camera 1).
struct FrameWithDepthLine {
  double time;
  bool aligned;
  int colorWidth;
  int colorHeight;
  int depthWidth;
  int depthHeight;
  int colorFormat;
  int depthFormat;
  double depthScale;
  unsigned storedImages;
};

// One camera frame of a frame-set input.
struct FrameSetEntry {
  int width;
  int height;
  int colorFormat;
  bool hasImage;
  bool isDepth;
  bool stored;  // its image went into its video track
  double depthScale;
  std::vector<quillmere::MonoFeature> features;
  bool hasDescriptors;
  std::vector<std::uint8_t> descriptorRecords;  // kDescriptorRecordSize bytes each
};

struct FrameSetLine {
  double time;
  std::vector<FrameSetEntry> frames;
};

// Descriptor records of a descriptor file for `count` input descriptors.
std::vector<std::uint8_t> toDescriptorRecords(const tracker::InputDescriptor* descriptors,
                                              size_t count);

// Each builds its line into `state.frameSet` and advances the frame-set number; the frame-set
// line first writes the descriptor files that it names (a file that cannot be written prints a
// warning, the line still names it). Colour formats are named by colorFormatToJsonl after RGBA,
// BGR and BGRA became RGB, and are fatal where it is.
void buildFrameLine(FrameLineState& state, const MonoFrameLine& line);
void buildFrameLine(FrameLineState& state, const MonoFeaturesLine& line);
void buildFrameLine(FrameLineState& state, const StereoFeaturesLine& line);
void buildFrameLine(FrameLineState& state, const StereoFramesLine& line);
void buildFrameLine(FrameLineState& state, const DepthFrameSetLine& line);
void buildFrameLine(FrameLineState& state, const DepthCameraFrameSetLine& line);
void buildFrameLine(FrameLineState& state, const FrameWithDepthLine& line);
void buildFrameLine(FrameLineState& state, const FrameSetLine& line);

}  // namespace recorder
