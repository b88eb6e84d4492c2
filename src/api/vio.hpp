#pragma once

#include "api/mono_feature.hpp"
#include "api/stereo_feature.hpp"
#include "api/types.hpp"
#include "util/bitmap.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tracker {
struct InputFrameSet;
}

namespace quillmere {

class Frontend;
class Visualization;

namespace mapping {
struct MapperOutput;
}

// A visual-inertial odometry session: takes sensor data through its input methods and hands one
// VioOutput per processed frame (and per trigger) to the output callback. Made only by
// Vio::Builder::build; destroying it stops and joins every thread of the session.
//
// Threads: the inputs run on the caller's thread and take no session lock. Each IMU sensor's
// readings come from one thread at a time, and the frame inputs (every input that takes an image
// or features) from one thread at a time. Outputs reach the callback on the session's delivery
// thread, in order. When a recording folder was set, every input is recorded before anything
// else happens to it, so the dataset also holds inputs the odometry later drops.
//
// Times are seconds on one clock shared by all inputs of a session. Images are `width` x
// `height` pixels with packed rows, in GRAY, RGB, RGBA, BGR or BGRA; they are read during the
// call only. Arguments that cannot be read safely (another colour format, a missing image that
// the input needs, a side below 1 or above 16384 pixels, a null feature array with a positive
// count) and calls that contradict the configuration (a mono input with `useStereo` set, a stereo
// input without it) throw std::runtime_error before anything is recorded; a camera without focal
// lengths throws at its first frame. Readings no sensor gives (non-finite values or times, a time
// before the sensor's previous one, rates and accelerations far beyond any IMU, an external pose
// without a rotation or with a covariance that is not positive definite) are recorded, then
// refused with a counted warning. What a session thread catches (an output callback's exception,
// the end of the processing thread) is thrown by the next input call.
class Vio {
 public:
  class Builder;

  // A builder over new default settings.
  static Builder builder();

  virtual ~Vio() = default;

  // Replaces the output callback; an empty function removes it. Outputs are queued for delivery
  // only while a callback is set. Not from inside the callback.
  virtual void setOutputCallback(
      const std::function<void(std::shared_ptr<const VioOutput>)>& callback) = 0;

  // Accelerometer reading, metres per second squared, gravity included.
  virtual void addAcc(double time, const Vector3d& acceleration) = 0;
  // Gyroscope reading, radians per second.
  virtual void addGyro(double time, const Vector3d& angularRate) = 0;
  // A GNSS fix with its east-north-up position covariance (square metres). The first fix the
  // session sees fixes the origin of its local frame, also when `useGnss` is off.
  virtual void addGnss(double time,
                       const WgsCoordinates& coordinates,
                       const Matrix3& enuPositionCovariance) = 0;

  // One camera image (`useStereo` off). `frameNumber` is the caller's and travels with the frame.
  virtual void addMonoFrame(int width,
                            int height,
                            const std::uint8_t* data,
                            ColorFormat colorFormat,
                            int frameNumber,
                            double time) = 0;
  // Features the caller tracked in one camera (`useStereo` off); `features` may be null only
  // when `count` is 0.
  virtual void addMonoFeatures(int width,
                               int height,
                               const MonoFeature* features,
                               std::size_t count,
                               int frameNumber,
                               double time) = 0;
  // A left and a right image of one moment, of the same size and format (`useStereo` set).
  virtual void addStereoFrame(int width,
                              int height,
                              const std::uint8_t* left,
                              const std::uint8_t* right,
                              ColorFormat colorFormat,
                              int frameNumber,
                              double time) = 0;
  // Features the caller tracked in both cameras (`useStereo` set); recorded without images.
  virtual void addStereoFeatures(int width,
                                 int height,
                                 const StereoFeature* features,
                                 std::size_t count,
                                 int frameNumber,
                                 double time) = 0;
  virtual void addStereoFeaturesWithImages(int width,
                                           int height,
                                           const StereoFeature* features,
                                           std::size_t count,
                                           const std::uint8_t* left,
                                           const std::uint8_t* right,
                                           ColorFormat colorFormat,
                                           int frameNumber,
                                           double time) = 0;

  // Tracked features with a depth image of the image size (GRAY: 8-bit, GRAY16: 16-bit depth,
  // `depthScale` metres per unit) and up to two camera images (may be null). The depth is used
  // only with `useStereo`.
  virtual void addMonoFeaturesWithDepth(int width,
                                        int height,
                                        const MonoFeature* features,
                                        std::size_t count,
                                        const std::uint8_t* depth,
                                        ColorFormat depthFormat,
                                        const std::uint8_t* image,
                                        const std::uint8_t* secondImage,
                                        ColorFormat colorFormat,
                                        int frameNumber,
                                        double time,
                                        double depthScale) = 0;
  // As addMonoFeaturesWithDepth with a depth camera of its own (camera 1) and size.
  virtual void addMonoFeaturesWithDepthCamera(int width,
                                              int height,
                                              const MonoFeature* features,
                                              std::size_t count,
                                              int depthWidth,
                                              int depthHeight,
                                              const std::uint8_t* depth,
                                              ColorFormat depthFormat,
                                              const std::uint8_t* image,
                                              ColorFormat colorFormat,
                                              int frameNumber,
                                              double time,
                                              double depthScale) = 0;

  // A camera image with a depth image aligned to it, of the image size.
  virtual void addFrameWithDepth(int width,
                                 int height,
                                 const std::uint8_t* image,
                                 const std::uint8_t* depth,
                                 ColorFormat colorFormat,
                                 ColorFormat depthFormat,
                                 int frameNumber,
                                 double time,
                                 double depthScale) = 0;
  // As addFrameWithDepth with a depth image of its own size, still aligned to the camera.
  virtual void addFrameWithResizedDepth(int width,
                                        int height,
                                        int depthWidth,
                                        int depthHeight,
                                        const std::uint8_t* image,
                                        const std::uint8_t* depth,
                                        ColorFormat colorFormat,
                                        ColorFormat depthFormat,
                                        int frameNumber,
                                        double time,
                                        double depthScale) = 0;
  // A camera image with the image of a separate depth camera (camera 1 of the calibration).
  virtual void addFrameWithDepthCamera(int width,
                                       int height,
                                       int depthWidth,
                                       int depthHeight,
                                       const std::uint8_t* image,
                                       const std::uint8_t* depth,
                                       ColorFormat colorFormat,
                                       ColorFormat depthFormat,
                                       int frameNumber,
                                       double time,
                                       double depthScale) = 0;

  // One moment's frames of any number of cameras, in camera order; every image is copied before
  // the call returns. Depth frames can only be recorded (`setRecordingOnly`). A null `frames`
  // throws std::runtime_error.
  virtual void addFrameSet(const tracker::InputFrameSet* frames) = 0;

  // Asks for an output at `time` that carries `tag` (0 cannot be told from untagged outputs).
  virtual void addTrigger(double time, int tag) = 0;

  // An absolute pose of the output frame (local-to-world) with its position covariance (square
  // metres) and orientation variance, fused when `useExternalPoses` is set.
  virtual void addAbsolutePose(const Pose& pose,
                               const Matrix3& positionCovariance,
                               double orientationVariance) = 0;

  // A diagnostic view of this session by its kind: "VIDEO" (the camera picture with its tracks;
  // from now on every frame input keeps a picture for it), "POSE", "TRACK_STATISTICS",
  // "COVARIANCE_MAGNITUDES", "CORRELATION", or the signal plots "ACCELEROMETER", "GYROSCOPE",
  // "ORIENTATION", "VELOCITY", "ANGULAR_VELOCITY", "ACCELERATION" (which only the replay feeds).
  // Another kind throws std::invalid_argument "Unsupported visualization type: KIND.". The view
  // must not outlive the session.
  virtual std::shared_ptr<Visualization> createVisualization(const std::string& kind) = 0;
};

// Collects the settings of a session. A builder is a handle on one settings object: copies share
// it, and every setter changes it and returns a handle on it, so calls chain. Used on one thread.
class Vio::Builder {
 public:
  // The settings object; its one implementation lives in the session API.
  class Data {
   public:
    virtual ~Data() = 0;
  };

  explicit Builder(std::shared_ptr<Data> data);

  // Parameter text: a YAML mapping or a flat JSON object of strings. Giving both is an error.
  Builder setConfigurationYAML(const std::string& yaml);
  Builder setConfigurationJSON(const std::string& json);
  // The calibration document (`calibration.json`); required.
  Builder setCalibrationJSON(const std::string& json);
  // The calibration for images `width` pixels wide: every camera's intrinsics are scaled by
  // `width` / the first camera's `imageWidth`. `height` is not used; a width below 1 scales
  // nothing.
  Builder setCalibrationJSONScaled(const std::string& json, int width, int height);
  // A folder to record every input and output into; empty: no recording.
  Builder setRecordingFolder(const std::string& folder);
  // Record only: the session processes nothing and produces no outputs.
  Builder setRecordingOnly(bool recordingOnly);
  // The application's feature front end; replaces (and deletes) an earlier one. The next build
  // takes it and hands it the configuration YAML text (a JSON text cannot go with a front end).
  Builder setFrontend(std::unique_ptr<Frontend> frontend);
  // Receives the map while SLAM runs, on a delivery thread; setting one switches `useSlam` and
  // `passthroughColorImages` on and `resetOnFailedTracking` off.
  Builder setMapperCallback(
      const std::function<void(std::shared_ptr<const mapping::MapperOutput>)>& callback);
  // Receives the auto-exposure controller's correction per frame, on the frame input's thread.
  Builder setAutoExposureCallback(const std::function<void(const AutoExposureOutput&)>& callback);

  // A new session. Configuration or calibration the session cannot run with throws
  // std::runtime_error naming what is wrong; nothing is left running then.
  std::unique_ptr<Vio> build();

  // The settings object; null only for a moved-from builder.
  const std::shared_ptr<Data>& getData() const { return data_; }

 private:
  std::shared_ptr<Data> data_;
};

}  // namespace quillmere
