#pragma once

// The pipeline behind SyncSlam, split over three sources: construction, shutdown and the step
// (sync_slam.cpp), the step's phases (sync_slam_phases.cpp) and debug publishing
// (sync_slam_debug.cpp).

#include "slam/apriltag_landmarks.hpp"
#include "slam/bundle_adjuster.hpp"
#include "slam/engine/sync_slam.hpp"
#include "slam/icp.hpp"
#include "slam/key_frame_creator.hpp"
#include "slam/key_frame_pose_optimizer.hpp"
#include "slam/landmark_monitor.hpp"
#include "slam/localization.hpp"
#include "slam/loop_closer.hpp"
#include "slam/loop_closure_detector.hpp"
#include "slam/map.hpp"
#include "slam/map_point_culling.hpp"
#include "slam/map_point_merger.hpp"
#include "slam/map_search.hpp"
#include "slam/mapper/mapper.hpp"
#include "slam/multiway_registration.hpp"
#include "util/rigid_pose.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cv {
class Mat;
}

namespace denserec {
class AsyncReconstruction;
}

namespace odometry {
struct SlamIcpParameters;
struct SlamLandmarkParameters;
struct SlamLoopClosureParameters;
struct SlamLoopDetectionParameters;
struct SlamMapParameters;
struct SlamOptimizerParameters;
struct SlamReconstructionParameters;
}  // namespace odometry

namespace tracker {
struct Frame;
}

namespace util {
class Bitmap;
}

namespace slam {

class SyncSlamPipeline final : public SyncSlam {
 public:
  SyncSlamPipeline(const odometry::Parameters& parameters,
                   const Slam::Input& firstInput,
                   api::OutputProcessor* outputProcessor,
                   DebugPublisher* debugPublisher);
  ~SyncSlamPipeline() override;

  bool process(const Slam::Input& input, Slam::Result& result) override;
  const Map& map() const override { return *map_; }

 private:
  // What the step's loop-closure work found, for the step and for debug publishing.
  struct StepDebugInfo {
    bool loopClosed = false;  // through the detector
    const KeyFrame* loopCandidate = nullptr;
    bool loopIcpAttempted = false;
    ICP::Result loopIcpResult;
    bool proximityAttempted = false;
    bool proximityClosed = false;
    const KeyFrame* proximityCandidate = nullptr;
    ICP::Result proximityIcpResult;
  };

  enum class StepEnd { kSkipped, kProcessed, kRestart };

  // sync_slam.cpp
  StepEnd step(const Slam::Input& input, Slam::Result& result);
  void setKeyFramePointCloud(const Slam::Input& input, KeyFrame& keyFrame);
  bool relocalize(KeyFrame& keyFrame, const Camera& camera, bool icpUsable, StepDebugInfo& info);
  bool relocalizingTracking(KeyFrame& keyFrame, bool icpUsable, StepDebugInfo& info);
  void finish(Slam::Result& result);
  // Adds a step that took `seconds` of thread CPU time to the statistics; it closed a loop when
  // the count of closed loops is no longer `loopsBefore`.
  void countStep(double seconds, std::uint64_t loopsBefore);
  // The step times for the statistics line, empty before the first step.
  std::string stepTimes() const;
  void shutdown();

  // sync_slam_phases.cpp
  bool localMapTracking(KeyFrame& keyFrame, bool relocalizing);
  void loopClosure(KeyFrame& keyFrame,
                   const Camera& camera,
                   bool icpUsable,
                   bool& keyFrameFlag,
                   StepDebugInfo& info);
  bool icpRefine(const KeyFrame& keyFrame, StepDebugInfo& info, util::RigidPose& refinedPose);
  // Stores a loop-closure link from `keyFrame` to `other` when `saveLoopClosureLinksToMap` and
  // the key frame has a VIO constraint from its predecessor to take the uncertainty from.
  void saveLoopClosureLink(const KeyFrame& keyFrame,
                           const KeyFrame& other,
                           const util::RigidPose& relativePose);
  void fillResult(const KeyFrame& keyFrame, Slam::Result& result, bool tracked);
  bool resultStatus(const KeyFrame& keyFrame);
  bool isRedundant(const KeyFrame& previous);
  // Removes `previous`, the predecessor of `keyFrame`, joining its two VIO constraints into one.
  void removePredecessor(const KeyFrame& previous, const KeyFrame& keyFrame);
  bool lost() const;
  void onMapperOutput(std::shared_ptr<const quillmere::mapping::MapperOutput> output);

  // sync_slam_debug.cpp
  void publishDebug(const KeyFrame& keyFrame, const ICP::Result* vioIcp, const StepDebugInfo& info);
  void debugKeyFrame(const KeyFrame& keyFrame, std::uint64_t flags);
  // Publishes image `kind`, made by `make` from camera 0's image of the input, when there is a
  // sink that wants it and the input has that image.
  void publishImage(int kind, const std::function<cv::Mat(const cv::Mat&)>& make);

  const odometry::Parameters& parameters_;
  const odometry::SlamMapParameters& p_;
  const odometry::SlamIcpParameters& icpParameters_;
  const odometry::SlamLandmarkParameters& landmarks_;
  const odometry::SlamLoopClosureParameters& loopClosure_;
  const odometry::SlamLoopDetectionParameters& loopDetection_;
  const odometry::SlamOptimizerParameters& optimization_;
  const odometry::SlamReconstructionParameters& reconstruction_;
  DebugPublisher* debugPublisher_;
  std::int32_t nextMapPointId_ = 1;

  std::unique_ptr<KeyFrameCreator> keyFrameCreator_;
  std::unique_ptr<KeyFramePoseOptimizer> keyFramePoseOptimizer_;
  std::unique_ptr<BundleAdjuster> bundleAdjuster_;
  std::unique_ptr<MapPointMerger> mapPointMerger_;
  std::unique_ptr<LoopCloser> loopCloser_;
  std::unique_ptr<LoopClosureDetector> loopClosureDetector_;
  std::unique_ptr<MapPointCulling> mapPointCulling_;
  std::unique_ptr<MapSearch> mapSearch_;
  std::unique_ptr<denserec::AsyncReconstruction> denseReconstruction_;
  std::unique_ptr<Map> map_;
  std::unique_ptr<ICP> icp_;
  std::unique_ptr<MultiwayRegistration> multiwayRegistration_;
  std::unique_ptr<Mapper> mapper_;
  std::unique_ptr<Localization> localization_;
  std::unique_ptr<AprilTagLandmarks> aprilTagLandmarks_;
  std::unique_ptr<LandmarkMonitor> landmarkMonitor_;

  bool mapLoaded_ = false;
  std::int32_t largestLoadedKeyFrameId_ = 0;
  bool localized_ = true;
  bool everTracked_ = false;
  std::uint32_t fixedMapFailures_ = 0;
  std::uint32_t relocalizationFailures_ = 0;
  Eigen::Vector3d absolutePriorOrigin_ = Eigen::Vector3d::Zero();
  int absolutePriorState_ = 0;
  std::uint64_t candidateCount_ = 0;
  bool useLidar_ = false;
  Eigen::Matrix4d imuToOutput_ = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d primaryImuToCamera_ = Eigen::Matrix4d::Identity();
  LoopClosureCandidate candidate_;
  LoopClosureStats loopClosureStats_;
  // For `printLoopClosureStats`: loop candidates with matches, loops closed, and the input time
  // at which a session on a loaded map first localised in it.
  std::uint64_t loopCandidates_ = 0;
  std::uint64_t loopsClosed_ = 0;
  std::optional<double> localizedAt_;
  // Also for it: the thread CPU time of the steps that made a key frame, the worst of them, and
  // that of the steps that closed a loop, seconds.
  std::uint64_t steps_ = 0;
  double stepSeconds_ = 0.0;
  double worstStepSeconds_ = 0.0;
  std::uint64_t closingSteps_ = 0;
  double closingSeconds_ = 0.0;
  // Whether any key frame got a point cloud with points, which the mesh is made of, and whether
  // one without was warned about.
  bool keyFrameHadPointCloud_ = false;
  bool cloudlessKeyFrameWarned_ = false;
  IdSet debugLocalMapPoints_;
  std::vector<tracker::Frame*> framesToTrack_;
  // Camera 0's pixels of the input being processed; null when it has none, and between steps.
  const util::Bitmap* image_ = nullptr;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace slam
