#include "odometry/slam_handler.hpp"

#include "codegen/parameters.hpp"
#include "odometry/absolute_pose_prior.hpp"
#include "odometry/ekf.hpp"
#include "odometry/ekf_state_index.hpp"
#include "odometry/external_pose_fusion.hpp"
#include "odometry/filter_fusions.hpp"
#include "odometry/frame_stage.hpp"
#include "odometry/gnss_fusion.hpp"
#include "odometry/point_cloud_input.hpp"
#include "odometry/processed_frame.hpp"
#include "odometry/sample_sync.hpp"
#include "odometry/slam_odometry_coordinate_transformer.hpp"
#include "odometry/state_view.hpp"
#include "odometry/visual_update.hpp"
#include "tracker/debug_visualizer.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/tracker_image.hpp"
#include "util/allocator.hpp"
#include "util/diagnostics.hpp"
#include "util/lidar_sample.hpp"
#include "util/pose_math.hpp"
#include "util/timing_stats.hpp"

#include <Eigen/Cholesky>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>

namespace odometry {

namespace {

using Result = slam::Slam::Result;
using TrailPose = slam::Slam::Input::TrailPose;

// The internal status code of a tracking filter.
constexpr int kTracking = 2;
// Lidar scans kept for the inputs.
constexpr std::size_t kMaxLidarSamples = 15;
// Entries of one trail pose in the filter state: position, then orientation (w, x, y, z).
constexpr int kPoseSize = 7;

slam::AbsolutePosePrior toSlamPrior(const AbsolutePosePrior& prior) {
  slam::AbsolutePosePrior out;
  out.present = prior.valid;
  out.time = prior.time;
  out.position = prior.position;
  out.positionCovariance = prior.positionCovariance;
  out.hasOrientation = prior.hasOrientation;
  out.orientation = prior.orientation;
  out.orientationCovariance = prior.orientationCovariance;
  out.transform = prior.sampleToCamera;
  return out;
}

void checkParameters(const Parameters& parameters) {
  const SlamParameters& s = parameters.slam;
  if (s.useNextGenApi) {
    throw std::runtime_error("useNextGenApi is set, but this build has no support for it");
  }
  if (!s.useSlam) return;
  if (!s.mapLoadPath.empty() && !s.fixedMap) {
    throw std::runtime_error("mapLoadPath requires: -fixedMap");
  }
  const std::uint64_t trail = static_cast<std::uint32_t>(parameters.odometry.cameraTrailLength);
  const std::uint64_t needed =
      std::uint64_t{s.delayFrames} + std::uint64_t{s.waitForResultsFrames} + 1;
  if (!(trail > needed)) {
    throw std::runtime_error("Invalid SLAM config: odometry.cameraTrailLength (" +
                             std::to_string(parameters.odometry.cameraTrailLength) +
                             ") <= slam.delayFrames (" + std::to_string(s.delayFrames) +
                             ") + slam.waitForResultsFrames (" +
                             std::to_string(s.waitForResultsFrames) + ") + 1");
  }
}

class SlamHandlerImpl final : public SlamHandler {
 public:
  SlamHandlerImpl(const Parameters& parameters,
                  util::Allocator<slam::Slam::Input>& inputPool,
                  std::unique_ptr<slam::Slam> slam,
                  SlamOdometryCoordinateTransformer& coordinateTransformer,
                  PointCloudInput& pointCloudInput)
      : parameters_(parameters),
        inputPool_(inputPool),
        coordinateTransformer_(coordinateTransformer),
        pointCloudInput_(pointCloudInput),
        slam_(std::move(slam)),
        everyFrameMode_(parameters.slam.keyframeCandidateInterval == 0) {}

  ~SlamHandlerImpl() override {
    // Every submitted input finishes before the engine goes; what a step stored cannot be thrown
    // from here.
    for (PendingResult& pending : pendingResults_) {
      try {
        pending.asyncResult->future.get();
      } catch (const std::exception& error) {
        util::warn("SLAM step failed, its result was not applied: %s\n", error.what());
      } catch (...) {
        util::warn("SLAM step failed, its result was not applied\n");
      }
    }
    pendingResults_.clear();
    // The engine's shutdown may save the final mesh: an older one need not stay alive meanwhile.
    mesh_.reset();
    slam_.reset();
  }

  bool processFrame(EKF& ekf,
                    EkfStateIndex& stateIndex,
                    EkfStateView& stateView,
                    const ProcessedFrame& frame,
                    const FilterFusions& fusions,
                    bool& candidate) override {
    const SyncedSample& sample = frame.sample;
    const std::vector<tracker::Frame*>& framesToTrack = frame.framesToTrack;
    const TrackerOutput& frameStageOutput = frame.frameStageOutput;
    const int trackingStatus = frame.trackingStatus;
    const bool moving = frame.moving;
    ExternalPoseFusion* externalPoses = fusions.externalPoses;
    GnssFusion* gnss = fusions.gnss;
    VisualUpdate& visualUpdate = fusions.visualUpdate;
    const tracker::FrameSet& frameSet = *sample.frameSet;
    const int frameNumber = frameSet.frameIndex;
    stateView.update(framesToTrack);
    bufferLidarScans(ekf, sample);
    candidate = false;

    if (!slam_) {
      pointCloudInput_.addDepthFrame(frameSet, framesToTrack);
      if (!lidarSamples_.empty()) {
        const Eigen::Matrix4d cameraPose = util::poseToWorldToCameraMatrix(
            ekf.getPosition(), ekf.getOrientation(), framesToTrack.front()->getImuToCamera());
        pointCloudInput_.addLidarScans(
            stateView, lidarSamples_, idleCloud_, frameNumber, cameraPose, -1.0);
      }
      return false;
    }

    // This frame took the place of the previous one in the trail (the camera did not move
    // between them), as it does without SLAM: the previous frame's candidate, not yet submitted,
    // has no pose left to key its images by and passes to this frame, which keeps the key frames
    // as close together as the trail can link them.
    bool replacesCandidate = false;
    if (!delayedInputs_.empty() && delayedInputs_.back().frameNumber != frameNumber &&
        stateIndex.findFrameNumber(delayedInputs_.back().frameNumber) < 0) {
      delayedInputs_.pop_back();
      replacesCandidate = true;
    }
    if (acceptsCandidate(frameSet, frameNumber, moving, trackingStatus, replacesCandidate)) {
      makeInput(stateIndex, stateView, externalPoses, sample, framesToTrack, frameStageOutput);
      candidate = true;
    }
    const TrackerParameters& t = parameters_.tracker;
    if (candidate) {
      if (t.computeDenseStereoDepthKeyFramesOnly && (t.alreadyRectified || t.useRectification)) {
        pointCloudInput_.computeStereoDepth(frameSet);
      }
      pointCloudInput_.addDepthFrame(frameSet, framesToTrack);
    } else if (t.computePointCloudAllFrames) {
      pointCloudInput_.addDepthFrame(frameSet, framesToTrack);
    }

    submitDueInputs(
        ekf, stateIndex, stateView, externalPoses, gnss, trackingStatus, frameNumber, framesToTrack);
    return takeDueResults(ekf, stateIndex, visualUpdate, frameNumber, framesToTrack);
  }

  const std::vector<Result::MapPoint>& slamObservations() const override {
    return slamObservations_;
  }
  const absl::flat_hash_map<int, int>& trackMapPoints() const override { return trackMapPoints_; }
  std::shared_ptr<const denserec::Mesh> latestMesh() const override { return mesh_; }
  bool status() const override { return status_; }

  void setDebugVisualizer(DebugVisualizer* visualizer) override {
    visualizer_ = visualizer;
    if (slam_ && visualizer != nullptr) slam_->setDebugPublisher(visualizer->getDebugPublisher());
  }

 private:
  struct DelayedInput {
    int frameNumber;
    std::shared_ptr<slam::Slam::Input> input;
  };

  struct PendingResult {
    int frameNumber;
    std::shared_ptr<slam::Slam::AsyncResult> asyncResult;
  };

  // Keeps the scans of the configured lidar that are not older than the filter's trail.
  void bufferLidarScans(const EKF& ekf, const SyncedSample& sample) {
    const int kind = parameters_.odometry.lidarKind;
    for (const std::shared_ptr<util::LidarSample>& scan : sample.lidar) {
      if (scan && (kind < 0 || scan->kind == kind)) lidarSamples_.push_back(scan);
    }
    if (lidarSamples_.empty()) return;
    const double oldestTrailTime = ekf.getTrailTime(ekf.getPoseCount() - 2);
    while (!lidarSamples_.empty() && lidarSamples_.front()->time < oldestTrailTime) {
      lidarSamples_.pop_front();
    }
    while (lidarSamples_.size() > kMaxLidarSamples) lidarSamples_.pop_front();
  }

  bool acceptsCandidate(const tracker::FrameSet& frameSet,
                        int frameNumber,
                        bool moving,
                        int trackingStatus,
                        bool replacesCandidate) {
    const SlamParameters& s = parameters_.slam;
    // Images of the single-image road travel in the frame set's tracker-image slots.
    bool usable =
        frameSet.hasTrackedFrames() || (frameSet.images[0] && frameSet.images[0]->hasBitmap());
    if (!usable) {
      usable = frameSet.hasDescriptorFrames();
      // Input without frames to key by: from now on every frame is a candidate.
      if (!usable) everyFrameMode_ = true;
    }
    bool isCandidate = false;
    if (everyFrameMode_) {
      isCandidate = true;
      if (frameSet.hasDescriptorFrames()) util::warn("Switching SLAM mode.\n");
    } else {
      isCandidate = replacesCandidate ||
                    static_cast<std::uint32_t>(frameNumber) % s.keyframeCandidateInterval == 0;
    }
    if (!moving && !replacesCandidate &&
        !(s.keyframeCandidateInterval <= 1 &&
          std::uint64_t{s.delayFrames} + s.waitForResultsFrames == 0)) {
      isCandidate = false;
    }
    // A slow engine sheds candidates instead of building a backlog.
    if (s.maxSlamResultQueueSize != 0 && pendingResults_.size() > s.maxSlamResultQueueSize) {
      isCandidate = false;
    }
    return isCandidate && trackingStatus == kTracking && usable;
  }

  void makeInput(EkfStateIndex& stateIndex,
                 const StateView& stateView,
                 const ExternalPoseFusion* externalPoses,
                 const SyncedSample& sample,
                 const std::vector<tracker::Frame*>& framesToTrack,
                 const TrackerOutput& frameStageOutput) {
    const std::shared_ptr<slam::Slam::Input> input = inputPool_.next();
    const int frameNumber = sample.frameSet->frameIndex;
    input->frameSet = sample.frameSet;
    input->tracks = frameStageOutput.features;
    input->descriptors32 = frameStageOutput.descriptors32;
    input->descriptors64 = frameStageOutput.descriptors64;
    input->poseTrail.clear();
    input->lidarCloud = tracker::PointCloud();
    input->absolutePosePrior = slam::AbsolutePosePrior();
    input->externalPosesActive = externalPoses != nullptr && externalPoses->isPoseSet();
    input->frameNumber = frameNumber;
    for (tracker::Feature& track : input->tracks) {
      Eigen::Vector3d landmark;
      if (!getLandmarkWithLimits(
              stateView, track.id, parameters_.odometry, parameters_.tracker, false, landmark)) {
        track.depth = -1.0f;
        continue;
      }
      const tracker::Frame& frame = *framesToTrack.at(static_cast<std::size_t>(track.cameras[0]));
      const Eigen::Vector3d centre =
          stateView.cameraToWorld(frame.getImuToCamera()).topRightCorner<3, 1>();
      track.depth = static_cast<float>((landmark - centre).norm());
    }
    stateIndex.addPendingSlamFrame(frameNumber);
    delayedInputs_.push_back({frameNumber, input});
  }

  // Inputs whose frames are `delayFrames` old get the refined trail and go to the engine.
  void submitDueInputs(const EKF& ekf,
                       EkfStateIndex& stateIndex,
                       EkfStateView& stateView,
                       ExternalPoseFusion* externalPoses,
                       GnssFusion* gnss,
                       int trackingStatus,
                       int frameNumber,
                       const std::vector<tracker::Frame*>& framesToTrack) {
    const std::int64_t delay = parameters_.slam.delayFrames;
    while (!delayedInputs_.empty() &&
           std::int64_t{frameNumber} - delayedInputs_.front().frameNumber >= delay) {
      const DelayedInput due = std::move(delayedInputs_.front());
      delayedInputs_.pop_front();
      slam::Slam::Input& input = *due.input;
      stateIndex.removePendingSlamFramesBefore(due.frameNumber);
      if (trackingStatus != kTracking) continue;
      buildSlamPoseTrail(ekf,
                         stateIndex,
                         coordinateTransformer_,
                         parameters_,
                         due.frameNumber,
                         frameNumber,
                         input.poseTrail);
      if (stateIndex.poses.size() < 2 || input.poseTrail.empty()) break;
      const TrailPose& newest = input.poseTrail.front();
      if (!lidarSamples_.empty()) {
        stateView.update(framesToTrack);
        pointCloudInput_.addLidarScans(stateView,
                                       lidarSamples_,
                                       input.lidarCloud,
                                       due.frameNumber,
                                       newest.pose,
                                       newest.time);
      }
      const auto externalPose = externalPoses ? externalPoses->popUntil(newest.time) : std::nullopt;
      const auto fix = gnss ? gnss->popUntil(newest.time) : std::nullopt;
      if (externalPose) {
        input.absolutePosePrior = toSlamPrior(absolutePosePriorFromExternalPose(
            *externalPose, &stateView, framesToTrack, parameters_.odometry, parameters_.slam));
      } else if (fix) {
        input.absolutePosePrior = toSlamPrior(absolutePosePriorFromGnss(
            *fix, &stateView, framesToTrack, parameters_.odometry, parameters_.imuToOutput));
      }
      pendingResults_.push_back({due.frameNumber, slam_->addFrame(due.input)});
    }
  }

  // Applies the oldest due result that still matches the trail; later due ones are taken and
  // dropped. Taking a result re-raises what its step threw.
  bool takeDueResults(EKF& ekf,
                      EkfStateIndex& stateIndex,
                      VisualUpdate& visualUpdate,
                      int frameNumber,
                      const std::vector<tracker::Frame*>& framesToTrack) {
    const SlamParameters& s = parameters_.slam;
    const std::int64_t wait = std::int64_t{s.delayFrames} + s.waitForResultsFrames;
    bool applied = false;
    while (!pendingResults_.empty()) {
      const PendingResult& front = pendingResults_.front();
      if (s.noWaitingForResults) {
        if (front.asyncResult->future.wait_for(std::chrono::seconds(0)) !=
            std::future_status::ready) {
          break;
        }
      } else if (std::int64_t{frameNumber} - front.frameNumber < wait) {
        break;
      }
      const std::shared_ptr<slam::Slam::AsyncResult> taken = front.asyncResult;
      // Its frame may leave the trail now: held longer, it reaches the trail's old end, where
      // keeping it changes which poses the filter drops and so the odometry itself.
      stateIndex.removePendingSlamFramesBefore(front.frameNumber + 1);
      pendingResults_.pop_front();
      std::shared_ptr<Result> result;
      {
        // The odometry thread's blocking on the SLAM step, on its own in the timings.
        const auto timer = util::startTimer(util::odometryTimingStats, "SLAM result wait");
        result = taken->future.get();
      }
      if (!applied) applied = applyResult(ekf, stateIndex, visualUpdate, *result, framesToTrack);
      // The pooled record would keep its mesh, textures and all, alive until it is reused.
      result->mesh.reset();
    }
    return applied;
  }

  bool applyResult(EKF& ekf,
                   EkfStateIndex& stateIndex,
                   VisualUpdate& visualUpdate,
                   const Result& result,
                   const std::vector<tracker::Frame*>& framesToTrack) {
    matches_.clear();
    matchedFrameNumbers_.clear();
    for (std::size_t i = 0; i < result.keyFrames.size(); ++i) {
      const int frameNumber = result.keyFrames[i].frameNumber;
      const int pose = stateIndex.findFrameNumber(frameNumber);
      if (pose < 0) continue;
      matches_.push_back({pose, i, frameNumber});
      matchedFrameNumbers_.push_back(frameNumber);
    }
    if (matches_.empty()) return false;
    status_ = result.status;

    const SlamParameters& s = parameters_.slam;
    if ((s.fixedMap || s.alwaysDoSlamVisualUpdates) &&
        s.slamEkfUpdateType != SlamEkfUpdateType::NONE) {
      visualUpdate.slamUpdate(ekf,
                              stateIndex,
                              framesToTrack,
                              result,
                              matches_,
                              coordinateTransformer_.slamToOdometry());
      stateIndex.setSlamMatchedFrames(matchedFrameNumbers_);
    }

    // The odometry and the map pose of one and the same frame.
    const SlamKeyFrameMatch& first = matches_.front();
    coordinateTransformer_.update(
        coordinateTransformer_.odometryCameraPose(ekf, first.poseIndex - 1),
        result.keyFrames[first.keyFrameIndex].pose);

    if (result.mesh) {
      mesh_ = result.mesh;
      if (visualizer_ != nullptr) visualizer_->addMesh(mesh_);
    }

    const Eigen::Matrix4d& slamToOdometry = coordinateTransformer_.slamToOdometry();
    trackMapPoints_.clear();
    slamObservations_.clear();
    for (std::size_t j = 0; j < result.mapPoints.size(); ++j) {
      const Result::MapPoint& mapPoint = result.mapPoints[j];
      if (mapPoint.trackId >= 0) trackMapPoints_[mapPoint.trackId] = static_cast<int>(j);
      Result::MapPoint& copy = slamObservations_.emplace_back(mapPoint);
      copy.position = slamToOdometry.topLeftCorner<3, 3>() * mapPoint.position +
                      slamToOdometry.topRightCorner<3, 1>();
    }
    return true;
  }

  const Parameters& parameters_;
  util::Allocator<slam::Slam::Input>& inputPool_;
  SlamOdometryCoordinateTransformer& coordinateTransformer_;
  PointCloudInput& pointCloudInput_;
  DebugVisualizer* visualizer_ = nullptr;
  std::unique_ptr<slam::Slam> slam_;
  bool everyFrameMode_;
  std::vector<Result::MapPoint> slamObservations_;
  std::shared_ptr<const denserec::Mesh> mesh_;
  absl::flat_hash_map<int, int> trackMapPoints_;
  std::deque<DelayedInput> delayedInputs_;
  std::deque<PendingResult> pendingResults_;
  bool status_ = false;
  tracker::PointCloud idleCloud_;
  std::vector<SlamKeyFrameMatch> matches_;
  std::vector<int> matchedFrameNumbers_;
  std::deque<std::shared_ptr<util::LidarSample>> lidarSamples_;
};

}  // namespace

void buildSlamPoseTrail(
    const EKF& ekf,
    const EkfStateIndex& stateIndex,
    const SlamOdometryCoordinateTransformer& coordinateTransformer,
    const Parameters& parameters,
    int inputFrameNumber,
    int currentFrameNumber,
    std::vector<TrailPose, Eigen::aligned_allocator<TrailPose>>& trail) {
  trail.clear();
  const int poseCount = static_cast<int>(stateIndex.poses.size());
  const bool delayed = parameters.slam.delayFrames != 0;
  const Eigen::MatrixXd& covariance = ekf.covariance();
  const EkfStateLayout& layout = ekf.layout();
  for (int k = 1; k < poseCount; ++k) {
    if (delayed && stateIndex.getFrameNumber(k) > inputFrameNumber) continue;
    // Pose 1 is the frame just augmented: the filter's current pose.
    const int trailIndex = k == 1 ? -1 : k - 1;
    TrailPose& entry = trail.emplace_back();
    entry.pose = coordinateTransformer.odometryCameraPose(ekf, trailIndex);
    entry.time = ekf.getTrailTime(trailIndex);
    entry.frameNumber = k == 1 ? currentFrameNumber : stateIndex.getFrameNumber(k);
    if (k == poseCount - 1) continue;
    // Trail pose k - 1 given the next older trail pose k. The older pose's block is close to
    // singular (the quaternion's norm is nearly fixed), so the solve is a pseudo-inverse.
    const int newer = layout.positionIndex(k - 1);
    const int older = layout.positionIndex(k);
    const Eigen::Matrix<double, kPoseSize, kPoseSize> olderBlock =
        covariance.block<kPoseSize, kPoseSize>(older, older);
    const Eigen::Matrix<double, kPoseSize, kPoseSize> cross =
        covariance.block<kPoseSize, kPoseSize>(newer, older);
    const Eigen::Matrix<double, kPoseSize, kPoseSize> conditional =
        covariance.block<kPoseSize, kPoseSize>(newer, newer) -
        cross * olderBlock.ldlt().solve(cross.transpose());
    entry.positionUncertainty = conditional.topLeftCorner<3, 3>();
    entry.orientationUncertainty =
        conditional.bottomRightCorner<4, 4>().norm() * Eigen::Matrix3d::Identity();
  }
}

std::unique_ptr<SlamHandler> SlamHandler::create(
    const Parameters& parameters,
    util::Allocator<slam::Slam::Input>& inputPool,
    const SlamFactory& slamFactory,
    SlamOdometryCoordinateTransformer& coordinateTransformer,
    PointCloudInput& pointCloudInput) {
  checkParameters(parameters);
  std::unique_ptr<slam::Slam> slam;
  if (parameters.slam.useSlam) {
    if (!slamFactory) {
      throw std::runtime_error("useSlam is set, but this session was built without a SLAM engine");
    }
    slam = slamFactory(parameters);
  }
  return std::make_unique<SlamHandlerImpl>(
      parameters, inputPool, std::move(slam), coordinateTransformer, pointCloudInput);
}

}  // namespace odometry
