/*
 * Turns the samples of a replay into session calls at the pace of a clock. feed() waits for the
 * frame's moment, passes on the sensor parts, then the frames, and last runs the sample callback.
 * feedFrames() picks one of three shapes for a frame: a frame set, an input frame set, or a single
 * record naming the kind of input. Choosing and checking happen before the session is touched, so
 * a frame that fails there is skipped whole. Records and input frames borrow pixels and features
 * from the sample, which must therefore stay unchanged until the session call returns.
 */
#include "replay/sample_feeder.hpp"

#include "api/frame_input.hpp"
#include "api/internal_api.hpp"
#include "codegen/run_options.hpp"
#include "codegen/tracker_stereo_parameters.hpp"
#include "replay/input_chain.hpp"
#include "replay/replay_builder_data.hpp"
#include "replay/replay_outputs.hpp"
#include "util/bitmap.hpp"
#include "util/text.hpp"
#include "util/timing_stats.hpp"

#include <opencv2/core/mat.hpp>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace replay {

namespace {

using quillmere::ColorFormat;
using Signal = InternalReplay::Signal;

// The image of camera `camera`; std::out_of_range when the sample has none, also for an entry
// without a bitmap.
const util::Bitmap& imageOf(const odometry::InputSample& sample, int camera) {
  // Entries may be missing, null or hold an empty bitmap. The three cases end in the same
  // exception, which feedFrames() turns into a skipped frame.
  if (sample.images) {
    const auto found = sample.images->find(camera);
    if (found != sample.images->end() && found->second && !found->second->isEmpty()) {
      return *found->second;
    }
  }
  throw std::out_of_range(util::format("no image of camera %d", camera));
}

// `rows` is row by row: element 5 lands in row 1, column 2.
quillmere::Matrix3 matrix3Of(const std::array<double, 9>& rows) {
  quillmere::Matrix3 matrix{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) matrix[r][c] = rows[r * 3 + c];
  }
  return matrix;
}

quillmere::Vector3d vectorOf(const std::array<double, 3>& values) {
  return {values[0], values[1], values[2]};
}

// A frame record whose images are the sample's bitmaps, so every size and format comes from the
// decoded image itself; the record's own width and height only give the features' frame.
api::FrameInput imageRecord(
    api::FrameRoad road, const char* name, const util::Bitmap* first, int number, double time) {
  // With a null `first` the size and colour format keep their defaults, and the caller sets the
  // size itself.
  api::FrameInput frame;
  frame.road = road;
  frame.name = name;
  frame.frameNumber = number;
  frame.time = time;
  frame.first = first;
  if (first) {
    frame.width = first->getWidth();
    frame.height = first->getHeight();
    frame.colorFormat = first->getColorFormat();
  }
  return frame;
}

}  // namespace

SampleFeeder::SampleFeeder(const RunOptions& options,
                           const odometry::TrackerStereoParameters& tracker,
                           const std::vector<int>& cameraIndices,
                           ReplayOutputs& outputs,
                           ReplayClock& clock,
                           util::TimingStats* frameTimer,
                           bool measureLatency)
    : options_(options),
      tracker_(tracker),
      cameraIndices_(cameraIndices),
      outputs_(outputs),
      clock_(clock),
      frameTimer_(frameTimer),
      measureLatency_(measureLatency) {}

SampleFeeder::~SampleFeeder() = default;

// An empty function becomes a null pointer, which feed() tests before calling. After the swap
// `shared` holds the previous callback; being declared before the lock, it is destroyed after the
// unlock, so a callback's destructor does not run under the mutex.
void SampleFeeder::setSampleCallback(const SampleCallback& callback) {
  auto shared = callback ? std::make_shared<const SampleCallback>(callback) : nullptr;
  std::lock_guard<std::mutex> lock(callbackMutex_);
  sampleCallback_.swap(shared);
}

// Samples without frames are not paced and report a delay of 0. The first frames sample ties its
// data time to the current wall time and fixes the speed; later frames are measured against that
// pair.
double SampleFeeder::paceSample(const odometry::InputSample& sample) {
  if (!sample.frames) return 0.0;
  if (!pacing_) pacing_ = Pacing{sample.time, clock_.now(), playbackSpeed_};
  const PacingStep step = pace(*pacing_, sample.time, clock_.now());
  if (step.sleep > 0) clock_.sleep(step.sleep);
  return step.delay;
}

void SampleFeeder::feed(odometry::InputSample& sample, api::InternalAPI* vio) {
  const double delay = paceSample(sample);
  if (vio) {
    if (sample.gyroscope) {
      // Read after the pacing sleep and before the session gets the value, so the session's own
      // work falls after this time.
      if (measureLatency_) lastGyroscopeWallTime_ = clock_.now();
      const quillmere::Vector3d value = vectorOf(*sample.gyroscope);
      vio->addGyro(sample.time, value);
      outputs_.addSignal(Signal::GYROSCOPE, value, sample.time);
    }
    if (sample.accelerometer) {
      const quillmere::Vector3d value = vectorOf(*sample.accelerometer);
      vio->addAcc(sample.time, value);
      outputs_.addSignal(Signal::ACCELEROMETER, value, sample.time);
    }
    if (sample.gnss) {
      const odometry::JsonGnss& gnss = *sample.gnss;
      vio->addGnss(gnss.time,
                   quillmere::WgsCoordinates{gnss.latitude, gnss.longitude, gnss.altitude},
                   matrix3Of(gnss.covariance));
    }
    if (sample.lidar) vio->addLidar(*sample.lidar);
    if (sample.externalPose) {
      const odometry::InputExternalPose& external = *sample.externalPose;
      const odometry::JsonPose& pose = external.pose;
      quillmere::Pose out;
      out.time = pose.time;
      out.position = {pose.positionX, pose.positionY, pose.positionZ};
      // Quaternion order is x, y, z, w.
      out.orientation = {
          pose.orientationX, pose.orientationY, pose.orientationZ, pose.orientationW};
      vio->addAbsolutePose(
          out, matrix3Of(external.positionCovariance), external.orientationVariance);
    }
    // A tag of 0 or below, such as the -1 of a sample without a trigger, is ignored.
    if (sample.triggerTag > 0) {
      // The time starts at -1, so a trigger that comes before any gyroscope sample reaches the
      // session but is not recorded for latency. The gyroscope is handled above, so a sample with
      // both uses its own time.
      if (measureLatency_ && lastGyroscopeWallTime_ > 0) {
        outputs_.addTrigger(sample.triggerTag, lastGyroscopeWallTime_);
      }
      vio->addTrigger(sample.time, sample.triggerTag);
    }
    // A skipped frame also skips the callback, though the sensor parts of the same sample have
    // already been fed.
    if (sample.frames && !feedFrames(sample, *vio)) return;
  }
  // The pointer is copied under the lock and called outside it. The callback may thus replace
  // itself without a deadlock, and the copy keeps the running function alive if another thread
  // replaces it meanwhile.
  std::shared_ptr<const SampleCallback> callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback = sampleCallback_;
  }
  if (callback) (*callback)(sample, delay);
}

bool SampleFeeder::feedFrames(odometry::InputSample& sample, api::InternalAPI& vio) {
  const std::vector<odometry::InputSampleFrame>& frames = *sample.frames;
  const bool extended = outputs_.hasExtendedOutputCallback();
  // With an extended output callback, frames carry the feeder's own count, the same number their
  // images are remembered under. Dataset frames 6, 12 and 18 then reach the session as 1, 2 and 3;
  // without that callback they keep 6, 12 and 18.
  const int number = extended ? frameCounter_ : sample.frameNumber;
  if (extended && !frames.empty()) {
    outputs_.rememberFrame(frameCounter_, sample.images ? *sample.images : ReplayOutputs::Images());
  }
  if (frameTimer_) frameTimer_->nextFrame();

  const RunOptions& options = options_;
  const size_t records = frames.size();
  const bool useStereo = tracker_.useStereo;
  enum class Form { FRAME_SET, INPUT_FRAME_SET, RECORD };
  Form form = Form::RECORD;
  api::FrameInput frame;
  // The record of the frame and the images it borrows; a frame that cannot be read as the
  // dataset gives it is skipped.
  try {
    // Comes before the choice of form because both frame set branches after the try block read
    // frames[0] too.
    if (records == 0) throw std::out_of_range("the frame set has no frames");
    const odometry::InputSampleFrame& f0 = frames[0];
    const double time = f0.time;
    if (options.useFrameSets) {
      form = Form::FRAME_SET;
    } else if (options.useInputFrameSets) {
      form = Form::INPUT_FRAME_SET;
    } else if (f0.colorFormat == ColorFormat::NONE || (!useStereo && f0.isDepth)) {
      // No image is needed here, so the size comes from the frame entry. This also catches a depth
      // frame when stereo is off, before any depth image is looked up.
      frame = imageRecord(api::FrameRoad::MONO_FEATURES, "addMonoFeatures", nullptr, number, time);
      frame.width = f0.width;
      frame.height = f0.height;
    } else {
      // A dataset without video lists every camera of its frames; without stereo only the first
      // one is played.
      const size_t videos =
          useStereo ? cameraIndices_.size() : std::min<size_t>(cameraIndices_.size(), 1);
      // Two listed cameras without stereo give min(2, 1) = 1 and lead to the mono image case
      // below; an empty list gives 0 and skips the frame.
      if (videos == 0) throw std::out_of_range("no video for the frame's cameras");
      if (f0.isDepth) {
        // Features with the depth image of camera 0 and up to two colour images.
        outputs_.setDepthFeatureInput();
        const bool aligned = !f0.notAligned;
        // One entry means depth alone and a null first image. Two add the image of camera 1, and a
        // third adds that of camera 2, though just for aligned depth.
        const util::Bitmap* first = records >= 2 ? &imageOf(sample, 1) : nullptr;
        frame = imageRecord(aligned ? api::FrameRoad::FEATURES_WITH_DEPTH
                                    : api::FrameRoad::FEATURES_WITH_DEPTH_CAMERA,
                            aligned ? "addMonoFeaturesWithDepth" : "addMonoFeaturesWithDepthCamera",
                            first,
                            number,
                            time);
        // Replaces the size imageRecord() took from the colour image: the features are in the
        // frame of entry 0.
        frame.width = f0.width;
        frame.height = f0.height;
        frame.depth = &imageOf(sample, 0);
        if (aligned && records >= 3) frame.second = &imageOf(sample, 2);
        frame.depthScale = f0.depthScale;
      } else if (videos == 1) {
        frame = imageRecord(
            api::FrameRoad::MONO_IMAGE, "addMonoFrame", &imageOf(sample, 0), number, time);
      } else if (videos == 2 && records >= 2 && frames[1].isDepth) {
        outputs_.setColorDepthInput();
        // Depth is the second entry in this case, so the alignment flag and the scale come from
        // it, and the colour image is that of camera 0.
        const odometry::InputSampleFrame& f1 = frames[1];
        frame = imageRecord(f1.notAligned ? api::FrameRoad::IMAGE_WITH_DEPTH_CAMERA
                                          : api::FrameRoad::IMAGE_WITH_DEPTH,
                            f1.notAligned ? "addFrameWithDepthCamera" : "addFrameWithResizedDepth",
                            &imageOf(sample, 0),
                            number,
                            time);
        frame.depth = &imageOf(sample, 1);
        frame.depthScale = f1.depthScale;
      } else {
        frame = imageRecord(
            api::FrameRoad::STEREO_IMAGES, "addStereoFrame", &imageOf(sample, 0), number, time);
        frame.second = &imageOf(sample, 1);
      }
    }
    if (form == Form::RECORD) {
      // Plain mono and stereo images go without features. The pointer refers to the sample's own
      // vector.
      if (frame.road == api::FrameRoad::MONO_FEATURES || frame.depth) {
        frame.monoFeatures = f0.features.data();
        frame.featureCount = f0.features.size();
      }
      // Inside the try block, so a record that fails the check is skipped. The session calls are
      // outside it, and what they throw reaches the caller.
      api::checkFrameInput(frame);
    }
  } catch (const std::exception& error) {
    // Names the dataset's number, which can differ from `number`.
    skippedFrames_.add(util::format("Skipping frame %d: %s.", sample.frameNumber, error.what()));
    return false;
  }

  if (form == Form::FRAME_SET) {
    frameSet_.resize(records);
    frameSet_.reset(number, nullptr, frames[0].time);
    for (size_t i = 0; i < records; ++i) {
      tracker::Frame& out = *frameSet_.frames[i];
      out.features = frames[i].features;
      out.descriptors256 = frames[i].auxiliaryRecords;
      out.descriptors512 = frames[i].keyPoints;
    }
    // Entry k pairs with the k-th listed camera: with cameras {0, 2}, entry 1 gets the image of
    // camera 2. The shorter list ends the loop, and a missing image leaves that frame without a
    // bitmap instead of skipping the set.
    for (size_t k = 0; k < cameraIndices_.size() && k < records && sample.images; ++k) {
      const auto found = sample.images->find(cameraIndices_[k]);
      if (found == sample.images->end() || !found->second) continue;
      tracker::Frame& out = *frameSet_.frames[k];
      (frames[k].isDepth ? out.depthBitmap : out.bitmap) = found->second;
    }
    vio.addFrameSetFromInput(frameSet_);
  } else if (form == Form::INPUT_FRAME_SET) {
    inputFrames_.resize(records);
    for (size_t i = 0; i < records; ++i) {
      tracker::InputFrame& out = inputFrames_[i];
      out.features = frames[i].features.data();
      out.featureCount = frames[i].features.size();
      // No pixels unless this sample has them, never those of an earlier one.
      out.data = nullptr;
      out.width = 0;
      out.height = 0;
      out.stride = -1;
    }
    for (size_t k = 0; k < cameraIndices_.size() && k < records && sample.images; ++k) {
      const auto found = sample.images->find(cameraIndices_[k]);
      if (found == sample.images->end() || !found->second || found->second->isEmpty()) continue;
      util::Bitmap& image = *found->second;
      tracker::InputFrame& out = inputFrames_[k];
      out.data = image.getData();
      out.width = image.getWidth();
      out.height = image.getHeight();
      // OpenCV's step[0] is the bytes from one row to the next, padding included, so it can exceed
      // the width times the pixel size.
      out.stride = static_cast<std::int32_t>(image.asMat().step[0]);
      out.colorFormat = static_cast<std::int32_t>(image.getColorFormat());
      out.isDepth = frames[k].isDepth;
    }
    tracker::InputFrameSet frameSet;
    frameSet.frames = inputFrames_.data();
    frameSet.count = inputFrames_.size();
    frameSet.time = frames[0].time;
    frameSet.number = number;
    vio.addFrameSet(&frameSet);
  } else {
    vio.addFrameInput(frame);
  }
  // Reached after a session call that did not throw; a skipped frame leaves its number to the next
  // one.
  ++frameCounter_;
  return true;
}

}  // namespace replay
