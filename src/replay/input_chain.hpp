#pragma once

#include "api/camera_parameters.hpp"
#include "api/mono_feature.hpp"
#include "tracker/frame.hpp"
#include "util/bitmap.hpp"
#include "util/lidar_sample.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The record a replay reads a dataset into, one `data.jsonl` line at a time, and the stages that
// pass it up from the reader to the replay loop. Stages run on the loop thread only and take no
// locks.

namespace odometry {

// A pose as a dataset line gives it. The orientation is all zeros when the line has none.
struct JsonPose {
  double time = 0;  // seconds
  double positionX = 0;
  double positionY = 0;
  double positionZ = 0;
  double orientationX = 0;
  double orientationY = 0;
  double orientationZ = 0;
  double orientationW = 0;
};

// A GNSS fix as a dataset line gives it.
struct JsonGnss {
  double latitude = 0;  // degrees
  double longitude = 0;
  double altitude = 0;  // metres
  double time = 0;      // seconds
  // East, north, up; square metres, row order.
  std::array<double, 9> covariance{};
};

struct InputExternalPose {
  JsonPose pose;
  std::array<double, 9> positionCovariance{};  // square metres, row order
  double orientationVariance = -1;             // -1: unknown
};

// One camera's part of a frame-set line. A camera index that the line skips gets these defaults
// with the line's time.
struct InputSampleFrame {
  api::CameraParameters cameraParameters;
  double time = 0;  // seconds
  bool isDepth = false;
  // Set by the stages that compute features themselves; nothing reads it.
  bool frontEndTracked = false;
  bool notAligned = false;
  // Tracked by the recording device.
  std::vector<quillmere::MonoFeature> features;
  double depthScale = -1;
  quillmere::ColorFormat colorFormat = quillmere::ColorFormat::BGR;
  // The camera has no image for this frame: its video holds no frame for it.
  bool missingBitmap = false;
  std::int32_t width = -1;  // pixels
  std::int32_t height = -1;
  std::int32_t depthWidth = -1;
  std::int32_t depthHeight = -1;
  // Carried to the camera's tracker frame unchanged; no stage here fills them.
  std::vector<tracker::Descriptor256> auxiliaryRecords;
  // Filled by the descriptor stages.
  std::vector<tracker::Descriptor512> keyPoints;
  // Relative to the dataset folder.
  std::string descriptorPath;
};

// One dataset record on its way up the input chain. A default-constructed sample is empty: no
// part present, `frameNumber` and `triggerTag` -1.
struct InputSample {
  double time = 0;  // seconds
  std::int32_t frameNumber = -1;
  std::optional<std::array<double, 3>> accelerometer;  // m/s², x y z
  std::optional<std::array<double, 3>> gyroscope;      // rad/s, x y z
  // Element i belongs to camera i.
  std::optional<std::vector<InputSampleFrame>> frames;
  // Decoded images by camera index, attached by the image stage; an entry may hold no bitmap.
  std::optional<std::map<int, std::shared_ptr<util::Bitmap>>> images;
  std::optional<JsonGnss> gnss;
  std::optional<util::LidarSample> lidar;
  std::optional<InputExternalPose> externalPose;
  // The raw text of a reference-pose line.
  std::optional<std::string> poseLine;
  // Tracks of a feature-tracking front end; no stage here fills them.
  std::optional<std::vector<quillmere::MonoFeature>> frontEndTracks;
  std::int32_t triggerTag = -1;
};

// A stage of the input chain. Decorators hold the stage below, call its next() first and pass
// its false (end of input) on; they change the sample in place and never pull a second sample in
// place of one they thin out.
class InputFilter {
 public:
  virtual ~InputFilter() = default;

  // Fills or changes `sample`; false when the data has ended.
  virtual bool next(InputSample& sample) = 0;

  // Restarts the data. Only the source restarts; decorators keep this default and do not pass it
  // on, so a rewind reaches only the stage it is called on.
  virtual void rewind() {}
};

// The source at the bottom of the chain: the dataset's `data.jsonl`.
class InputI : public InputFilter {
 public:
  // The camera's video file or PNG folder, empty when it has none; `*isImageFolder` tells which.
  virtual std::string getVideoPath(int cameraIndex, bool* isImageFolder) = 0;
  virtual std::string getJsonlPath() = 0;
  // Cameras with a video or image folder, counted from 0 up to the first without.
  virtual int getVideoCount() = 0;
  // The camera frame rate estimated from the frame-set lines; false (and -1) when it cannot be.
  virtual bool scanFrames(double* fps) = 0;
  // Each camera's colour format as the first well-formed frame-set line records it; cameras it
  // gives none (or an unknown one) are left out.
  virtual std::map<int, quillmere::ColorFormat> recordedColorFormats() = 0;
};

}  // namespace odometry
