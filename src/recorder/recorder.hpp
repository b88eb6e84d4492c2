#pragma once

#include "api/types.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace odometry {
struct OdometryRunParameters;
}

namespace api {
struct CameraParameters;
}

namespace quillmere {
struct MonoFeature;
struct StereoFeature;
}  // namespace quillmere

namespace tracker {
struct InputFrameSet;
}

namespace recorder {

// A pose of a reference source with its velocity: eleven doubles in this order.
struct PoseWithVelocity {
  double time;                        // seconds
  quillmere::Vector3d position;       // metres
  quillmere::Quaternion orientation;  // local-to-world, stored x, y, z, w
  quillmere::Vector3d velocity;       // metres per second
};

// Writes everything a session receives, and every output it produces, into a dataset folder that
// a replay reads back: one compact JSON object per line in `data.jsonl` (first line
// {"version":"1.0.0"}), the camera images as video tracks, and the calibration and configuration
// texts.
//
// Threads: the record operations may be called from any thread; each copies what its line needs
// into a task for the writer thread "RecJSONL", which writes the lines one at a time in the order
// the tasks were posted, flushing after each. Frame operations first hand their images to the
// video tracks on the calling thread, so they must not run on two threads at once; none of them
// keeps a pointer to the caller's buffers. No operation may run during or after destruction.
//
// Times are seconds; sizes pixels; colour and depth formats quillmere::ColorFormat codes, 0 for
// none; image data points at the top row, null for no image; the frame rate (frames per second)
// only sets up a video track. A line whose task fails (a text that is not JSON, a write error)
// prints a warning; nothing is reported to the caller.
class Recorder {
 public:
  // Completes every video track, writes every line posted before, and closes `data.jsonl`.
  virtual ~Recorder() = default;

  // {"sensor":{"type":"accelerometer","values":[x,y,z]},"time":t}.
  virtual void recordAccelerometer(const quillmere::Vector3d& values, double time) = 0;
  // As recordAccelerometer, with "type" "gyroscope".
  virtual void recordGyroscope(const quillmere::Vector3d& values, double time) = 0;
  // {"gps":{"accuracy":a,"altitude":…,"enuPositionCovariance":[[…],[…],[…]],"latitude":…,
  // "longitude":…},"time":t}; `accuracy` is the horizontal standard deviation, metres.
  virtual void recordGps(const quillmere::WgsCoordinates& coordinates,
                         const quillmere::Matrix3& positionCovariance,
                         double time,
                         double accuracy) = 0;

  // Camera 0's image to video track 0, then its frame line. `cameraParameters` may be null.
  virtual void recordMonoFrame(int width,
                               int height,
                               const std::uint8_t* data,
                               const api::CameraParameters* cameraParameters,
                               int colorFormat,
                               double time,
                               double frameRate) = 0;
  virtual void recordMonoFeatures(
      int width, int height, const quillmere::MonoFeature* features, size_t count, double time) = 0;
  virtual void recordStereoFeatures(int width,
                                    int height,
                                    const quillmere::StereoFeature* features,
                                    size_t count,
                                    double time) = 0;
  // The images to tracks 0 and 1, then one line with both cameras.
  virtual void recordStereoFrames(int width,
                                  int height,
                                  const std::uint8_t* firstData,
                                  const std::uint8_t* secondData,
                                  const api::CameraParameters* firstCameraParameters,
                                  const api::CameraParameters* secondCameraParameters,
                                  int colorFormat,
                                  double time,
                                  double frameRate) = 0;
  // Depth (camera 0) and up to two colour images (cameras 1 and 2), all `width` × `height`.
  virtual void recordMonoFeaturesWithDepth(int width,
                                           int height,
                                           const quillmere::MonoFeature* features,
                                           size_t count,
                                           const std::uint8_t* depthData,
                                           int depthFormat,
                                           const std::uint8_t* firstColorData,
                                           const std::uint8_t* secondColorData,
                                           int colorFormat,
                                           double time,
                                           double depthScale,
                                           double frameRate) = 0;
  // Depth of its own size (camera 0) and one colour image (camera 1).
  virtual void recordMonoFeaturesWithDepthCamera(int colorWidth,
                                                 int colorHeight,
                                                 const quillmere::MonoFeature* features,
                                                 size_t count,
                                                 int depthWidth,
                                                 int depthHeight,
                                                 const std::uint8_t* depthData,
                                                 int depthFormat,
                                                 const std::uint8_t* colorData,
                                                 int colorFormat,
                                                 double time,
                                                 double depthScale,
                                                 double frameRate) = 0;
  // A colour image (camera 0) with a depth image (camera 1); recorded only when both are given.
  virtual void recordFrameWithDepth(int colorWidth,
                                    int colorHeight,
                                    int depthWidth,
                                    int depthHeight,
                                    const std::uint8_t* colorData,
                                    const std::uint8_t* depthData,
                                    int colorFormat,
                                    int depthFormat,
                                    bool aligned,
                                    double time,
                                    double depthScale,
                                    double frameRate) = 0;
  // Two depth frame sets of one moment: cameras 0 to 2 and 3 to 5, two consecutive lines.
  virtual void recordMultiTrackFrameSet(int width,
                                        int height,
                                        const quillmere::MonoFeature* firstFeatures,
                                        size_t firstCount,
                                        const quillmere::MonoFeature* secondFeatures,
                                        size_t secondCount,
                                        const std::uint8_t* firstDepthData,
                                        const std::uint8_t* secondDepthData,
                                        int depthFormat,
                                        const std::uint8_t* colorData1,
                                        const std::uint8_t* colorData2,
                                        const std::uint8_t* colorData4,
                                        const std::uint8_t* colorData5,
                                        int colorFormat,
                                        double time,
                                        double depthScale,
                                        double frameRate) = 0;
  // Frame i's image to track i; one line for all frames, with a descriptor file below the folder
  // ("freak<i + 1>/<number>.bin") for each frame that carries descriptors.
  virtual void recordFrameSet(const tracker::InputFrameSet& frameSet, double frameRate) = 0;

  // The output's asJson() text, asked for on the writer thread; `output` lives until then.
  virtual void recordOutput(std::shared_ptr<const quillmere::VioOutput> output) = 0;

  // {source:{"orientation":{…},"position":{…},"velocity":{…}},"time":t}.
  virtual void recordPoseWithVelocity(const std::string& source, const PoseWithVelocity& pose) = 0;
  // {source:{"orientation":{"w":…,"x":…,"y":…,"z":…},"position":{"x":…,"y":…,"z":…}},"time":t}.
  virtual void recordPose(const std::string& source, const quillmere::Pose& pose) = 0;
  // {"externalPose":{"orientation":{…},"orientationVariance":v,"position":{…},
  // "positionCovariance":[[…],[…],[…]]},"time":t}; a variance of -1 means unknown.
  virtual void recordExternalPose(const quillmere::Pose& pose,
                                  const quillmere::Matrix3& positionCovariance,
                                  double orientationVariance) = 0;

  // One line from a JSON text: a text without a line break is written unchanged; one whose only
  // line break is its last character is written unchanged with nothing added; any other becomes
  // its compact form. A text that is not JSON writes nothing (with a warning).
  virtual void recordJsonString(const std::string& text) = 0;
  // `value` as one compact line.
  virtual void recordJson(const nlohmann::json& value) = 0;

  // The text and a line break to `calibration.json`, `configuration.json` or `vio_config.yaml` in
  // the folder, replacing the file, before returning; a file that cannot be written prints a
  // warning. writeCalibrationText is the same as writeCalibration.
  virtual void writeCalibration(const std::string& text) = 0;
  virtual void writeCalibrationText(const std::string& text) = 0;
  virtual void writeConfigurationJson(const std::string& text) = 0;
  virtual void writeVioConfigYaml(const std::string& text) = 0;

  // {"droppedFrame":true,"time":t}: an image the video tracks did not take.
  virtual void recordDroppedFrame(double time) = 0;

  // Creates `folder` (with its parents), starts `data.jsonl` in it afresh with the version line,
  // and sets up the video tracks from `ffmpegVideoCodec`, `ffmpegVideoContainer` and
  // `useBinaryRecorder` of `odometry`, which are read once. A `data.jsonl` that cannot be opened
  // prints "Quillmere ERROR: Couldn't open file in <folder>" and the recorder goes on.
  //
  // `sourceFolder` is the folder a replay reads, or empty: when `folder` names the same directory
  // (after links, "." and ".." are resolved) the recording would overwrite the data being read,
  // and std::runtime_error is thrown before anything is written. Also throws std::runtime_error
  // for a video container or codec that createVideoRecorder refuses.
  static std::unique_ptr<Recorder> create(const std::string& folder,
                                          const odometry::OdometryRunParameters& odometry,
                                          const std::string& sourceFolder = "");
};

}  // namespace recorder
