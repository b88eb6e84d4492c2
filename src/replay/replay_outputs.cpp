/*
 * Passes each session output to the callbacks and signal views, paired with the images and
 * triggers that were queued earlier under the same number. The feeding side appends to the two
 * queues and handle() consumes them from the front, so the matching relies on numbers that rise on
 * both sides. Hooks are copied under their lock and run after it is released. An exception on the
 * way ends the work for that output only.
 */
#include "replay/replay_outputs.hpp"

#include "replay/replay_builder_data.hpp"
#include "replay/video_input.hpp"
#include "util/bitmap.hpp"
#include "util/timing_stats.hpp"
#include "views/visualization_signal.hpp"

#include <cxxabi.h>

#include <stdexcept>

namespace replay {

namespace {

// Frames kept for outputs that arrive late; an output older than these finds no images.
constexpr size_t kRememberedFrames = 5;

quillmere::Matrix4 multiply(const quillmere::Matrix4& a, const quillmere::Matrix4& b) {
  // The zero start matters, since the loop below adds into each entry.
  quillmere::Matrix4 product{};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      for (int k = 0; k < 4; ++k) product[r][c] += a[r][k] * b[k][c];
    }
  }
  return product;
}

}  // namespace

ReplayOutputs::ReplayOutputs(Auxiliary auxiliary,
                             util::TimingStats* latencyTimer,
                             ReplayClock& clock)
    : auxiliary_(std::move(auxiliary)), latencyTimer_(latencyTimer), clock_(clock) {}

ReplayOutputs::~ReplayOutputs() = default;

void ReplayOutputs::setOutputCallback(const OutputCallback& callback) {
  // An empty function is stored as null, so handle() needs only a pointer test and passing an
  // empty callback switches delivery off.
  auto shared = callback ? std::make_shared<const OutputCallback>(callback) : nullptr;
  std::lock_guard<std::mutex> lock(hooksMutex_);
  // After the swap `shared` holds the old callback. It was declared before the lock, so it is
  // released after the unlock, and a destructor of captured state cannot run under the mutex.
  outputCallback_.swap(shared);
}

void ReplayOutputs::setExtendedOutputCallback(const ExtendedOutputCallback& callback) {
  auto shared = callback ? std::make_shared<const ExtendedOutputCallback>(callback) : nullptr;
  std::lock_guard<std::mutex> lock(hooksMutex_);
  extendedOutputCallback_.swap(shared);
}

bool ReplayOutputs::hasExtendedOutputCallback() {
  std::lock_guard<std::mutex> lock(hooksMutex_);
  return extendedOutputCallback_ != nullptr;
}

void ReplayOutputs::setSignalView(InternalReplay::Signal signal,
                                  std::shared_ptr<api::VisualizationSignal> view) {
  std::lock_guard<std::mutex> lock(hooksMutex_);
  signalViews_[signal] = std::move(view);
}

void ReplayOutputs::addSignal(InternalReplay::Signal signal,
                              const quillmere::Vector3d& value,
                              double time) {
  std::shared_ptr<api::VisualizationSignal> view;
  {
    std::lock_guard<std::mutex> lock(hooksMutex_);
    const auto found = signalViews_.find(signal);
    // A view set to null counts as not set, which is how a signal is turned off again.
    if (found == signalViews_.end() || !found->second) return;
    view = found->second;
  }
  // The local pointer keeps the view alive here even if setSignalView() replaces it meanwhile.
  view->addSample(value, time);
}

void ReplayOutputs::rememberFrame(int number, const Images& images) {
  std::lock_guard<std::mutex> lock(frameImagesMutex_);
  while (frameImages_.size() >= kRememberedFrames) frameImages_.pop_front();
  frameImages_.push_back({number, images});
}

void ReplayOutputs::addTrigger(int tag, double wallTime) {
  std::lock_guard<std::mutex> lock(triggerMutex_);
  pendingTriggers_.emplace_back(tag, wallTime);
}

void ReplayOutputs::handle(const std::shared_ptr<const quillmere::VioOutput>& output) {
  try {
    // Comes before the callbacks, so the time they take is not counted for this output.
    if (latencyTimer_) measureLatency(*output);
    std::shared_ptr<const OutputCallback> plain;
    std::shared_ptr<const ExtendedOutputCallback> extended;
    {
      std::lock_guard<std::mutex> lock(hooksMutex_);
      // These copies keep a callback alive through its call, and let it replace itself through a
      // setter without deadlock.
      plain = outputCallback_;
      extended = extendedOutputCallback_;
    }
    if (plain) (*plain)(output);
    if (extended) (*extended)(output, framesOf(*output));
    using Signal = InternalReplay::Signal;
    const double time = output->pose.time;
    const quillmere::Quaternion& orientation = output->pose.orientation;
    // A signal has three components, so the quaternion's w is left out.
    addSignal(Signal::ORIENTATION, {orientation.x, orientation.y, orientation.z}, time);
    addSignal(Signal::VELOCITY, output->velocity, time);
    addSignal(Signal::ANGULAR_VELOCITY, output->angularVelocity, time);
    addSignal(Signal::ACCELERATION, output->acceleration, time);
  } catch (abi::__forced_unwind&) {
    // The thread is being ended; swallowing that aborts the process.
    throw;
  } catch (...) {
    std::lock_guard<std::mutex> lock(errorMutex_);
    if (!firstError_) firstError_ = std::current_exception();
  }
}

std::exception_ptr ReplayOutputs::firstError() {
  std::lock_guard<std::mutex> lock(errorMutex_);
  return firstError_;
}

// Drops triggers older than the output and measures the one that matches it. With tags 3, 5 and 8
// pending, output 5 discards 3, measures 5 and leaves 8. If 5 was queued at 12.000 s and it is now
// 12.035 s, 35 ms are recorded.
void ReplayOutputs::measureLatency(const quillmere::VioOutput& output) {
  const double now = clock_.now();
  double latency = -1.0;
  {
    std::lock_guard<std::mutex> lock(triggerMutex_);
    while (!pendingTriggers_.empty()) {
      const auto [tag, wallTime] = pendingTriggers_.front();
      if (tag > output.tag) break;
      pendingTriggers_.pop_front();
      if (tag == output.tag) {
        latency = (now - wallTime) * 1000.0;
        break;
      }
    }
  }
  // Still -1 when no trigger matched, so ordinary outputs add nothing to the statistics.
  if (latency > 0) latencyTimer_->add("totalLatency", latency);
}

std::vector<std::shared_ptr<const quillmere::Frame>> ReplayOutputs::framesOf(
    const quillmere::VioOutput& output) {
  std::vector<std::shared_ptr<const quillmere::Frame>> list;
  const int tag = output.tag;
  // Only positive tags stand for a fed frame.
  if (tag <= 0) return list;
  if (auxiliary_.video) {
    auto frame = std::make_shared<quillmere::Frame>();
    frame->index = 2;
    std::shared_ptr<util::Bitmap> image;
    // Tags count from 1 and video frames from 0. With the counter at 1, tag 3 reads frames 0, 1
    // and 2 in order, keeps the last and leaves the counter at 4. A tag already passed reads
    // nothing, and its frame has no image.
    while (tag >= auxiliaryFrameCounter_) {
      image = auxiliary_.video->getFrame(auxiliaryFrameCounter_ - 1);
      ++auxiliaryFrameCounter_;
    }
    // A bitmap of its own over the decoded pixels: the caller may keep it as long as it likes,
    // while the decoder's pooled bitmap goes back at once.
    if (image && !image->isEmpty()) frame->image = util::Bitmap::fromOpenCV(image->asMat());
    frame->cameraPose.pose.time = output.pose.time;
    if (auxiliary_.camera) {
      // The right factor applies first: colour camera to camera 0, then camera 0 to world.
      const quillmere::Matrix4 cameraToWorld =
          multiply(output.getCameraPose(0).pose.asMatrix(), auxiliary_.rgbToPrimary);
      frame->cameraPose.pose = quillmere::Pose::fromMatrix(output.pose.time, cameraToWorld);
      frame->cameraPose.camera = auxiliary_.camera;
    }
    list.push_back(std::move(frame));
  }
  Images images;
  {
    std::lock_guard<std::mutex> lock(frameImagesMutex_);
    while (!frameImages_.empty() && frameImages_.front().frameNumber < tag) {
      frameImages_.pop_front();
    }
    // With frames 7, 8 and 9 queued, tag 8 drops 7, takes 8 and leaves 9. Without a match, the
    // list still carries the auxiliary frame if there is one.
    if (frameImages_.empty() || frameImages_.front().frameNumber != tag) return list;
    images = std::move(frameImages_.front().images);
    frameImages_.pop_front();
  }
  for (const auto& [camera, bitmap] : images) {
    if (!bitmap) continue;
    auto frame = std::make_shared<quillmere::Frame>();
    frame->index = camera;
    try {
      // With colour and depth input, both images take the pose of camera 0.
      frame->cameraPose = output.getCameraPose(colorDepthInput_ ? 0 : camera);
    } catch (const std::out_of_range&) {
      // The session did not know this camera at the output: the frame goes without a pose.
    }
    // An image with wider channels is still listed, but without its pixels.
    if (!bitmap->isEmpty() && util::Bitmap::bytesPerChannel(*bitmap) == 1) frame->image = bitmap;
    list.push_back(std::move(frame));
    // The map runs in rising camera order, so images after the 16-bit one are not listed.
    if (depthFeatureInput_ && bitmap->getColorFormat() == quillmere::ColorFormat::GRAY16) break;
  }
  return list;
}

}  // namespace replay
