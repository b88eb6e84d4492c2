/*
 * Lets replay tests check which inputs reach a session and get predictable outputs back, with no
 * tracking done. Sensor inputs go through `record`, which appends a `SessionCall` to a shared
 * `SessionLog`. Frame inputs that get an answer go through `frame`, which records, runs the log's
 * `onFrame` hook and then emits an output to the callback. Pose and signal views are replaced by
 * recorders, while the visualization helper and the GNSS converter come from a session
 * visualization. The log and the callback have a mutex each, so a test can read the log while a
 * worker feeds the session.
 */
#pragma once

#include "api/frame_input.hpp"
#include "api/internal_api.hpp"
#include "api/session_visualization.hpp"
#include "replay/replay_builder_data.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "util/bitmap.hpp"
#include "util/lidar_sample.hpp"
#include "util/wgs_to_local_converter.hpp"
#include "views/api_visualization_helpers.hpp"
#include "views/visualization_signal.hpp"
#include "views/visualization_views.hpp"

#include "fake_clock.hpp"
#include "support/default_parameters.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace replay_test {

// One input call the stub session received.
struct SessionCall {
  // The session fills these fields by position in braces, so their order is part of the contract:
  // a field added in the middle would shift the values of many calls. Fields left out at the end
  // keep the defaults given here.
  std::string name;
  double time = 0;
  int frameNumber = 0;
  int width = 0;
  int height = 0;
  quillmere::ColorFormat format = quillmere::ColorFormat::NONE;
  // The first pixel of the first image, -1 without one.
  int firstPixel = -1;
  // Images (pointer non-null) and features of the call.
  int images = 0;
  size_t features = 0;
  double value = 0;  // a sensor's x, a trigger's tag, a depth scale
};

// A signal view that keeps what it is given: (x, time) per sample.
class RecordingSignal : public api::VisualizationSignal {
 public:
  // Nothing is rendered: there is no default target and `draw` does nothing, so a test sees only
  // the samples.
  std::unique_ptr<quillmere::Bitmap> createDefaultRenderTarget() override { return nullptr; }
  void draw(quillmere::Bitmap&) override {}
  void addSample(const quillmere::Vector3d& value, double time) override {
    // Samples may be added on another thread than the test's. The mutex is public so that a reader
    // can lock it as well.
    std::lock_guard<std::mutex> lock(mutex);
    samples.push_back({value.x, time});
  }
  std::mutex mutex;
  std::vector<std::pair<double, double>> samples;
};

// A pose view that keeps the reference tracks it is given.
class RecordingPose : public api::VisualizationPose {
 public:
  std::unique_ptr<quillmere::Bitmap> createDefaultRenderTarget() override { return nullptr; }
  void draw(quillmere::Bitmap&) override {}
  void addReferenceTracks(const api::PoseTracks& references,
                          const api::GnssTracks& gnssTracks,
                          bool useExternalPoses) override {
    // Stores the tracks by value, so a test can look at them after the caller's own have changed
    // or gone.
    calls.push_back({references, gnssTracks, useExternalPoses});
  }
  struct Call {
    api::PoseTracks references;
    api::GnssTracks gnss;
    bool useExternalPoses;
  };
  std::vector<Call> calls;
};

// What a stub session saw; outlives the session, which the replay releases at the end.
struct SessionLog {
  // Guards `calls`, `released` and `views`, which the session writes under this lock.
  std::mutex mutex;
  std::vector<SessionCall> calls;
  bool released = false;
  // Called by every frame input, on the worker, with the stub's clock step (seconds).
  std::function<void()> onFrame;
  // The recording views the session made, by kind, in order.
  std::vector<std::pair<std::string, std::shared_ptr<quillmere::Visualization>>> views;

  // Returns a copy, so the caller can walk through it without the lock while the session goes on
  // recording.
  std::vector<SessionCall> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  // Takes no lock of its own, since `snapshot` does. Locking here as well would block for good,
  // because a `std::mutex` cannot be locked twice by one thread.
  std::vector<std::string> names() {
    std::vector<std::string> result;
    for (const SessionCall& call : snapshot()) result.push_back(call.name);
    return result;
  }
};

// An output whose camera i sits at x = i.
class StubOutput : public quillmere::VioOutput {
 public:
  // Ids 0 to 4 are valid and others throw. Camera 3 gives x = 3, an orientation with only w set,
  // which means no rotation, and the time of the output itself, so a test can tell from the pose
  // which camera was asked for.
  quillmere::CameraPose getCameraPose(std::int32_t cameraId) const override {
    if (cameraId < 0 || cameraId > 4) throw std::out_of_range("camera");
    quillmere::CameraPose pose;
    pose.pose.time = this->pose.time;
    pose.pose.position.x = cameraId;
    pose.pose.orientation.w = 1;
    return pose;
  }
};

// A session that records its inputs and answers every frame input at once, on the feeding
// thread, with an output tagged with the frame's number and timed with the frame's time.
class StubSession : public api::InternalAPI {
 public:
  explicit StubSession(std::shared_ptr<SessionLog> log) : log_(std::move(log)) {}
  // The flag is how a test learns that the replay let go of the session. The log is still alive
  // here, because this object holds a share of it.
  ~StubSession() override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->released = true;
  }

  // A new callback replaces the old one. The lock pairs with the one in `emit`, which may run on
  // another thread.
  void setOutputCallback(
      const std::function<void(std::shared_ptr<const quillmere::VioOutput>)>& callback) override {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback_ = callback;
  }
  // Only x is kept as the value. Sensor samples go through `record`, so they neither run the frame
  // hook nor produce an output.
  void addAcc(double time, const quillmere::Vector3d& value) override {
    record({"addAcc", time, 0, 0, 0, quillmere::ColorFormat::NONE, -1, 0, 0, value.x});
  }
  void addGyro(double time, const quillmere::Vector3d& value) override {
    record({"addGyro", time, 0, 0, 0, quillmere::ColorFormat::NONE, -1, 0, 0, value.x});
  }
  // Latitude and the last diagonal entry of the covariance are added into one number, so a single
  // value depends on both arguments: latitude 60 with an entry of 4 is logged as 64.
  void addGnss(double time,
               const quillmere::WgsCoordinates& c,
               const quillmere::Matrix3& cov) override {
    record(
        {"addGnss", time, 0, 0, 0, quillmere::ColorFormat::NONE, -1, 0, 0, c.latitude + cov[2][2]});
  }
  void addMonoFrame(int width,
                    int height,
                    const std::uint8_t* data,
                    quillmere::ColorFormat format,
                    int frameNumber,
                    double time) override {
    // Without data the first pixel is logged as -1, which no real byte can be.
    frame({"addMonoFrame", time, frameNumber, width, height, format, data ? data[0] : -1, 1});
  }
  // The feature array itself is not read; its length is all that is logged.
  void addMonoFeatures(int width,
                       int height,
                       const quillmere::MonoFeature*,
                       std::size_t count,
                       int frameNumber,
                       double time) override {
    frame({"addMonoFeatures",
           time,
           frameNumber,
           width,
           height,
           quillmere::ColorFormat::NONE,
           -1,
           0,
           count});
  }
  void addStereoFrame(int width,
                      int height,
                      const std::uint8_t* left,
                      const std::uint8_t* right,
                      quillmere::ColorFormat format,
                      int frameNumber,
                      double time) override {
    frame({"addStereoFrame",
           time,
           frameNumber,
           width,
           height,
           format,
           left[0],
           (left ? 1 : 0) + (right ? 1 : 0)});
  }
  // Logs the name alone, with the other fields at their defaults. It goes through `record`, so a
  // caller waiting for an output gets none from this input.
  void addStereoFeatures(
      int, int, const quillmere::StereoFeature*, std::size_t, int, double) override {
    record({"addStereoFeatures"});
  }
  void addStereoFeaturesWithImages(int,
                                   int,
                                   const quillmere::StereoFeature*,
                                   std::size_t,
                                   const std::uint8_t*,
                                   const std::uint8_t*,
                                   quillmere::ColorFormat,
                                   int,
                                   double) override {
    record({"addStereoFeaturesWithImages"});
  }
  void addMonoFeaturesWithDepth(int width,
                                int height,
                                const quillmere::MonoFeature*,
                                std::size_t count,
                                const std::uint8_t* depth,
                                quillmere::ColorFormat depthFormat,
                                const std::uint8_t* image,
                                const std::uint8_t* secondImage,
                                quillmere::ColorFormat colorFormat,
                                int frameNumber,
                                double time,
                                double depthScale) override {
    // In this call the first-pixel field carries the depth image's bits per channel, 16 for GRAY16
    // and 8 otherwise. The image count covers depth and both color images, so it is 3 when all are
    // given, and the value is the depth scale.
    frame({"addMonoFeaturesWithDepth",
           time,
           frameNumber,
           width,
           height,
           colorFormat,
           depthFormat == quillmere::ColorFormat::GRAY16 ? 16 : 8,
           (depth ? 1 : 0) + (image ? 1 : 0) + (secondImage ? 1 : 0),
           count,
           depthScale});
  }
  void addMonoFeaturesWithDepthCamera(int width,
                                      int height,
                                      const quillmere::MonoFeature*,
                                      std::size_t count,
                                      int,
                                      int,
                                      const std::uint8_t* depth,
                                      quillmere::ColorFormat,
                                      const std::uint8_t* image,
                                      quillmere::ColorFormat colorFormat,
                                      int frameNumber,
                                      double time,
                                      double depthScale) override {
    // Unlike the call above, the depth format is not logged and the first-pixel field stays -1.
    frame({"addMonoFeaturesWithDepthCamera",
           time,
           frameNumber,
           width,
           height,
           colorFormat,
           -1,
           (depth ? 1 : 0) + (image ? 1 : 0),
           count,
           depthScale});
  }
  void addFrameWithDepth(int width,
                         int height,
                         const std::uint8_t* image,
                         const std::uint8_t* depth,
                         quillmere::ColorFormat colorFormat,
                         quillmere::ColorFormat depthFormat,
                         int frameNumber,
                         double time,
                         double depthScale) override {
    // The first-pixel field holds the depth bits here too. The 0 before the depth scale is the
    // feature count and has to be there, because the fields are filled by position.
    frame({"addFrameWithDepth",
           time,
           frameNumber,
           width,
           height,
           colorFormat,
           depthFormat == quillmere::ColorFormat::GRAY16 ? 16 : 8,
           (image ? 1 : 0) + (depth ? 1 : 0),
           0,
           depthScale});
  }
  void addFrameWithResizedDepth(int width,
                                int height,
                                int,
                                int,
                                const std::uint8_t*,
                                const std::uint8_t*,
                                quillmere::ColorFormat colorFormat,
                                quillmere::ColorFormat,
                                int frameNumber,
                                double time,
                                double depthScale) override {
    // The image count is a fixed 2, for color and depth; the pointers are not looked at. The size
    // logged is that of the color image arguments that come first.
    frame({"addFrameWithResizedDepth",
           time,
           frameNumber,
           width,
           height,
           colorFormat,
           -1,
           2,
           0,
           depthScale});
  }
  void addFrameWithDepthCamera(int width,
                               int height,
                               int,
                               int,
                               const std::uint8_t*,
                               const std::uint8_t*,
                               quillmere::ColorFormat colorFormat,
                               quillmere::ColorFormat,
                               int frameNumber,
                               double time,
                               double depthScale) override {
    frame({"addFrameWithDepthCamera",
           time,
           frameNumber,
           width,
           height,
           colorFormat,
           -1,
           2,
           0,
           depthScale});
  }
  void addFrameInput(const api::FrameInput& frame) override {
    // The check runs before anything is read from the frame, and so before the image roads
    // dereference `first` below.
    api::checkFrameInput(frame);
    const bool imageRoad =
        frame.road == api::FrameRoad::MONO_IMAGE || frame.road == api::FrameRoad::STEREO_IMAGES;
    int firstPixel = imageRoad ? frame.first->getData()[0] : -1;
    // Keeps the meaning that `addMonoFeaturesWithDepth` gives the field: 2 bytes per channel
    // become 16, 1 byte becomes 8. Tests can then compare both ways of feeding the same frame.
    if (frame.road == api::FrameRoad::FEATURES_WITH_DEPTH && frame.depth) {
      firstPixel = util::Bitmap::bytesPerChannel(*frame.depth) * 8;
    }
    const int images = (frame.first ? 1 : 0) + (frame.second ? 1 : 0) + (frame.depth ? 1 : 0);
    // `this->` is needed because the parameter hides the method of the same name. The call is
    // logged under the frame's own name, so it looks like the separate methods above. The depth
    // scale counts only when there is a depth image and is 0 otherwise.
    this->frame({frame.name,
                 frame.time,
                 frame.frameNumber,
                 frame.width,
                 frame.height,
                 frame.colorFormat,
                 firstPixel,
                 images,
                 frame.featureCount,
                 frame.depth ? frame.depthScale : 0.0});
  }
  void addFrameSet(const tracker::InputFrameSet* frames) override {
    int images = 0;
    // Counts the entries that have data. The number of entries in the set, with or without data,
    // goes into the features field.
    for (size_t i = 0; i < frames->count; ++i) images += frames->frames[i].data ? 1 : 0;
    frame({"addFrameSet",
           frames->time,
           frames->number,
           0,
           0,
           quillmere::ColorFormat::NONE,
           -1,
           images,
           frames->count});
  }
  void addTrigger(double time, int tag) override {
    // The tag is logged as the value while the frame number stays 0. A trigger 7 is thus seen as
    // value 7.0 here and as tag 7 on the output.
    record({"addTrigger",
            time,
            0,
            0,
            0,
            quillmere::ColorFormat::NONE,
            -1,
            0,
            0,
            static_cast<double>(tag)});
    // A trigger is answered like a frame, but `onFrame` is not run, so the hook sees frames only.
    emit(tag, time);
  }
  // The matrix is not logged; the time comes from the pose and the value is the variance.
  void addAbsolutePose(const quillmere::Pose& pose,
                       const quillmere::Matrix3&,
                       double variance) override {
    record(
        {"addAbsolutePose", pose.time, 0, 0, 0, quillmere::ColorFormat::NONE, -1, 0, 0, variance});
  }
  // The recording calls do nothing and leave no entry, so they do not show up in `names()`.
  void recordFrames(double,
                    quillmere::ColorFormat,
                    const util::Bitmap*,
                    const util::Bitmap*,
                    double,
                    double) override {}
  void recordFramesWithCameras(double,
                               quillmere::ColorFormat,
                               const util::Bitmap*,
                               const util::Bitmap*,
                               const api::CameraParameters&,
                               const api::CameraParameters*) override {}
  void recordText(const std::string&) override {}
  void recordJson(const nlohmann::json&) override {}
  // A scan has no features, so that field carries its number of points.
  void addLidar(const util::LidarSample& scan) override {
    record(
        {"addLidar", scan.time, 0, 0, 0, quillmere::ColorFormat::NONE, -1, 0, scan.points.size()});
  }
  void addMonoFrameWithParameters(const api::CameraParameters&,
                                  int,
                                  int,
                                  const std::uint8_t*,
                                  quillmere::ColorFormat,
                                  int,
                                  double) override {
    record({"addMonoFrameWithParameters"});
  }
  void addFrameSetFromInput(const tracker::FrameSet& input) override {
    int images = 0;
    // An entry counts once if it has a color or a depth bitmap, even if it has both. The loop
    // variable named `frame` ends with the loop, so the call below reaches the method again.
    for (const auto& frame : input.frames) images += (frame->bitmap || frame->depthBitmap) ? 1 : 0;
    frame({"addFrameSetFromInput",
           input.time,
           input.number,
           0,
           0,
           quillmere::ColorFormat::NONE,
           -1,
           images,
           input.frames.size()});
  }
  // Leaves no entry in the log. The end of a session shows in the log's `released` flag, set by
  // the destructor.
  void shutdown() override {}
  void clearImuBiasCovariance() override {}
  void conditionOnLastPose() override {}
  void setDebugVisualizer(std::shared_ptr<odometry::DebugVisualizer>) override {
    record({"setDebugVisualizer"});
  }
  // Recording views for POSE and the signals; the session's own for the other kinds. The
  // settings' mode is recorded as the value.
  std::shared_ptr<quillmere::Visualization> createVisualization(const std::string& kind) override {
    // The session visualization makes the view first, because its type tells whether the kind is a
    // signal. That way no list of signal names has to be kept here.
    std::shared_ptr<quillmere::Visualization> view = visualization_->createVisualization(kind);
    if (kind == "POSE") {
      view = std::make_shared<RecordingPose>();
    } else if (std::dynamic_pointer_cast<api::VisualizationSignal>(view)) {
      // The recorder takes the place of the view just made, so samples added to it go to the test
      // and are not drawn.
      view = std::make_shared<RecordingSignal>();
    }
    std::lock_guard<std::mutex> lock(log_->mutex);
    // The same pointer is logged and returned, so the test reads just what the replay wrote. The
    // log's share keeps the view alive after the session is gone.
    log_->views.emplace_back(kind, view);
    return view;
  }
  void setInternalSettings(const api::InternalSettings& settings) override {
    record({"setInternalSettings",
            0,
            0,
            0,
            0,
            quillmere::ColorFormat::NONE,
            -1,
            0,
            0,
            static_cast<double>(settings.mode)});
  }
  // This and the converter below refer to objects reached through `visualization_`, so the views
  // and the replay work with the same ones.
  api::VisualizationHelper& getVisualizationHelper() override {
    return visualization_->getVisualizationHelper();
  }
  util::WgsToLocalConverter& getGnssConverter() override {
    return visualization_->getGnssConverter();
  }
  void visualizeCovariance(cv::Mat&, bool) override {}

 private:
  // The one place where calls are appended. The lock is held only for that, so a test can take a
  // snapshot between two inputs.
  void record(const SessionCall& call) {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->calls.push_back(call);
  }

  // The order matters: the call is in the log before the hook runs, and the hook is done before
  // the output goes out, so a hook that moves a clock is seen by the callback.
  void frame(const SessionCall& call) {
    record(call);
    // Runs with the log's mutex free, so the hook may call `snapshot` or `names`. An empty hook is
    // skipped, because calling an empty `std::function` throws.
    if (log_->onFrame) log_->onFrame();
    emit(call.frameNumber, call.time);
  }

  // Builds one output and hands it to the callback on the calling thread. Frame 7 at 0.35 s gives
  // tag 7 and 0.35 as both the pose time and the x velocity, so a test can match outputs to inputs
  // by either field.
  void emit(int tag, double time) {
    std::function<void(std::shared_ptr<const quillmere::VioOutput>)> callback;
    {
      std::lock_guard<std::mutex> lock(callbackMutex_);
      // Copied under the lock and called after it is released, so the callback may set a new
      // callback without blocking on `callbackMutex_`.
      callback = callback_;
    }
    // Until a callback is set, inputs are still logged but no output is made.
    if (!callback) return;
    // A new object for each output, so a receiver can keep one without a later input changing it.
    auto output = std::make_shared<StubOutput>();
    output->tag = tag;
    output->pose.time = time;
    output->velocity.x = time;
    callback(output);
  }

  // Shared with the test, which reads it after this session has been destroyed.
  std::shared_ptr<SessionLog> log_;
  // `passthroughColorImages` at its default, off.
  const std::shared_ptr<api::SessionVisualization> visualization_ = api::createSessionVisualization(
      support::sharedDefaultParameters(), util::WgsToLocalConverter::create(), false);
  // Guards only `callback_`. It is separate from the log's mutex, so setting a callback does not
  // wait for a test that is copying the log.
  std::mutex callbackMutex_;
  std::function<void(std::shared_ptr<const quillmere::VioOutput>)> callback_;
};

}  // namespace replay_test
