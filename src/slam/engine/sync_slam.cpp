/*
 * Runs SLAM one key-frame candidate at a time: `process` takes an input through key-frame
 * creation, alignment with the map, commit, adjustment, upkeep and output. The new key frame stays
 * pending in the map until the commit, so a failed alignment or an exception can drop it. Whether
 * the pipeline is localized, and how often tracking has failed, carries over from step to step and
 * decides between tracking and relocalization. Parameters are checked before a pipeline is built,
 * and its destructor does the final refinement, saving and output. A session that got no candidate
 * uses `finishWithoutInput` for its closing outputs instead.
 */
#include "slam/engine/sync_slam.hpp"

#include "api/output_processor.hpp"
#include "codegen/parameters.hpp"
#include "dense-rec/async_reconstruction.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/engine/sync_slam_pipeline.hpp"
#include "slam/frame_set_access.hpp"
#include "slam/key_frame_matcher.hpp"
#include "slam/optimizer/noise_parameters.hpp"
#include "slam/serialization/apriltag_json.hpp"
#include "slam/serialization/binary_map.hpp"
#include "slam/serialization/map_export.hpp"
#include "slam/serialization/poses_json.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/point_cloud.hpp"
#include "tracker/tracker_settings.hpp"
#include "util/diagnostics.hpp"
#include "util/file_system.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"
#include "util/timing_stats.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace slam {
namespace {

// The statistics object is shared, hence the atomic load of its pointer. Callers keep the timer in
// a local, so that it covers the enclosing block.
std::unique_ptr<util::Timer> startSlamTimer(const char* label) {
  return util::startTimer(std::atomic_load(&util::slamTimingStats), label);
}

// Frame numbers are 32-bit signed: a larger interval never comes round.
constexpr std::uint64_t kMaxKeyframeCandidateInterval = std::numeric_limits<std::int32_t>::max();

// Reads the map of `mapLoadPath` into `map`. A map to localise in needs key frames and the map
// points they observe: one with only one of the two is refused, naming the file.
void loadMap(const odometry::SlamMapParameters& p, Map& map) {
  readBinaryMap(map, p.mapLoadPath);
  // Zero of both passes: an empty map is accepted here. Five key frames with no map points, or the
  // reverse, is refused.
  if ((map.keyFrameCount() > 0) != (map.mapPointCount() > 0)) {
    const std::string error = util::format(
        "mapLoadPath: the map in %s has %zu key frames and %zu map points; a map to localise in "
        "needs both",
        p.mapLoadPath.c_str(),
        map.keyFrameCount(),
        map.mapPointCount());
    // The message is formatted before this, while the counts are still there. Clearing leaves the
    // caller an empty map instead of half of one.
    map.clear();
    throw std::runtime_error(error);
  }
}

// The line of `printLoopClosureStats`, when the pipeline ends.
// `stepTimes` follows the map's size.
void printStatistics(std::uint64_t loopsClosed,
                     std::uint64_t loopCandidates,
                     const Map& map,
                     bool mapLoaded,
                     const std::optional<double>& localizedAt,
                     bool started,
                     const std::string& stepTimes) {
  // Written in pieces that form a single line; the newline comes with the last one.
  std::fprintf(stderr,
               "Quillmere SLAM: %llu loops closed of %llu candidates; %zu key frames, %zu map "
               "points%s",
               static_cast<unsigned long long>(loopsClosed),
               static_cast<unsigned long long>(loopCandidates),
               map.keyFrameCount(),
               map.mapPointCount(),
               stepTimes.c_str());
  // `localizedAt` has a meaning only for a loaded map; without one neither phrase is printed.
  if (mapLoaded) {
    if (localizedAt) {
      std::fprintf(stderr, "; localised in the loaded map at %.3f s", *localizedAt);
    } else {
      std::fprintf(stderr, "; never localised in the loaded map");
    }
  }
  // SLAM takes candidates only while the odometry tracks and moves.
  std::fprintf(stderr, started ? "\n" : "; no key-frame candidate came\n");
}

// The mesh is made of the key frames' point clouds.
void warnAboutMeshWithoutDepth(const odometry::SlamReconstructionParameters& p) {
  // Checks only that a mesh was asked for. Whether depth came is for the caller to know.
  if (p.recMeshSavePath.empty()) return;
  util::warn(
      "recMeshSavePath: no key frame had depth to mesh (stereo depth needs rectified images and "
      "computeDenseStereoDepthKeyFramesOnly or computeDenseStereoDepth; or depth frames or a "
      "lidar), so the mesh of %s has no vertices\n",
      p.recMeshSavePath.c_str());
}

// Null means that the pipeline runs without a mapper. Dense reconstruction takes precedence and
// gets the pipeline's callback; if only the application listens, the mapper is made with an empty
// one.
std::unique_ptr<Mapper> makeMapper(const odometry::SlamReconstructionParameters& p,
                                   api::OutputProcessor* outputProcessor,
                                   Mapper::Callback callback,
                                   const tracker::FrameSet& firstFrameSet) {
  if (outputProcessor == nullptr) return nullptr;
  if (p.recEnabled) return Mapper::create(*outputProcessor, std::move(callback), firstFrameSet);
  if (outputProcessor->hasMapperCallback()) {
    return Mapper::create(*outputProcessor, {}, firstFrameSet);
  }
  return nullptr;
}

}  // namespace

// Throws at the first setting that cannot work. It runs when the session is built and again in
// `create` at the first input, so it must leave nothing behind: what it loads or constructs is
// local and dropped.
void SyncSlam::checkParameters(const odometry::Parameters& parameters,
                               const api::OutputProcessor* outputProcessor) {
  const odometry::SlamParameters& p = parameters.slam;
  if (p.useNextGen) {
    throw std::runtime_error("useNextGen is set, but this build has no support for it");
  }
  // The limit itself, 2147483647, is still allowed.
  if (p.keyframeCandidateInterval > kMaxKeyframeCandidateInterval) {
    throw std::runtime_error(util::format(
        "keyframeCandidateInterval is %u; it must be at most %llu (0 makes every frame a "
        "candidate)",
        p.keyframeCandidateInterval,
        static_cast<unsigned long long>(kMaxKeyframeCandidateInterval)));
  }
  if (!p.mapLoadPath.empty()) {
    if (!p.fixedMap) throw std::runtime_error("mapLoadPath requires: -fixedMap");
    if (util::directoryExists(p.mapLoadPath)) {
      throw std::runtime_error("mapLoadPath `" + p.mapLoadPath +
                               "` is a directory; it must name a map file that mapSavePath wrote");
    }
    // Read once here, so that a missing or broken file is reported when the session is built.
    std::unique_ptr<Map> probe = Map::create();
    // The probe map is thrown away; the pipeline's constructor reads the file again into its own
    // map.
    loadMap(p, *probe);
  }
  // Normals can come from any of these three settings. Only when all are off do the two ICP
  // options below lack them, and each is refused with its own message.
  if (p.icpEnabled && !p.icpComputeNormals && !p.icpSpectralDecompositionEnabled &&
      !parameters.tracker.pointCloudNormalsEnabled) {
    if (p.icpPointToPlane) {
      throw std::runtime_error(
          "Point to plane error minimizer requires normals: -pointCloudNormalsEnabled");
    }
    if (p.icpMaxCorrespondenceAngle > 0) {
      throw std::runtime_error(
          "Using icpMaxCorrespondenceAngle > 0 requires normals: -pointCloudNormalsEnabled");
    }
  }
  // `makeMapper` returns no mapper without an output processor, so reconstruction would have
  // nowhere to send its key frames.
  if (p.recEnabled && outputProcessor == nullptr) {
    throw std::runtime_error("recEnabled: dense reconstruction needs the session's output");
  }
  if (p.aprilTagEnabled) {
    checkAprilTagConfiguration(p, loadAprilTagDescriptions(parameters.slam, parameters.slam));
  }
  // The components that check their own keys.
  std::unique_ptr<MapSearch> search = MapSearch::create();
  // Only the checks inside the `create` calls matter, and the objects are dropped at once. The ICP
  // takes the search as a raw pointer, so `search` is a named local that outlives it.
  ICP::create(parameters.slam, parameters.slam, parameters.slam, search.get());
  MapPointCulling::create(p);
  KeyFrameMatcher::create(p);
}

// Meant for a session in which no pipeline was ever made. It goes through the same closing outputs
// as `shutdown`, with a map that is either empty or exactly as loaded.
void SyncSlam::finishWithoutInput(const odometry::Parameters& parameters,
                                  api::OutputProcessor* outputProcessor) {
  const odometry::SlamParameters& p = parameters.slam;
  std::unique_ptr<Map> map = Map::create();
  try {
    if (!p.mapLoadPath.empty()) loadMap(p, *map);
  } catch (const std::exception& error) {
    // Read at build, the file has changed since: saving an empty map over it would lose it.
    util::warn("SLAM ended without input and without the map of %s: %s\n",
               p.mapLoadPath.c_str(),
               error.what());
    // Leaves out the later outputs too, not only the save.
    return;
  }
  const bool mapLoaded = map->keyFrameCount() > 0;
  // No candidate means no loops and no step times, hence the zeros and the empty text; `false`
  // adds the note that none came.
  if (p.printLoopClosureStats) printStatistics(0, 0, *map, mapLoaded, std::nullopt, false, "");
  // The saver reports its own failures.
  if (!p.mapSavePath.empty()) saveMap(*map, p.mapSavePath);
  if (outputProcessor != nullptr && outputProcessor->hasMapperCallback()) {
    // A loaded map's key frames stay out of the outputs: the final one is empty either way, and
    // the mapper needs no cameras for it.
    tracker::FrameSet noFrames;
    noFrames.config = std::make_shared<const tracker::FrameSetConfig>();
    const std::unique_ptr<Mapper> mapper = Mapper::create(*outputProcessor, {}, noFrames);
    mapper->produceOutput(true);
    // The mapper lives only in this block, so its output is waited for before it is destroyed.
    mapper->waitForCompletion();
  }
  if (p.recEnabled) warnAboutMeshWithoutDepth(p);
  // Without an input there is no camera to place the key frames' poses with.
  if (!p.mapPosesPath.empty() && !mapLoaded) {
    // The map has no key frames in this branch, so the identity given in place of the camera
    // transform affects no pose.
    writePosesJson(*map, parameters.imuToOutput, Eigen::Matrix4d::Identity(), p.mapPosesPath);
  }
}

std::unique_ptr<SyncSlam> SyncSlam::create(const odometry::Parameters& parameters,
                                           const Slam::Input& firstInput,
                                           api::OutputProcessor* outputProcessor,
                                           DebugPublisher* debugPublisher) {
  checkParameters(parameters, outputProcessor);
  // The pipeline's constructor dereferences the frame set at once, so this has to be settled
  // first.
  if (firstInput.frameSet == nullptr) {
    throw std::invalid_argument("SLAM input without frame set");
  }
  return std::make_unique<SyncSlamPipeline>(
      parameters, firstInput, outputProcessor, debugPublisher);
}

// The order of construction matters, because several components are handed others made earlier:
// the loop closer needs the merger, the ICP the map search, the localization the loop-closure
// detector, and the landmark monitor the loop closer. The first input supplies the frame set from
// which the cameras are set up.
SyncSlamPipeline::SyncSlamPipeline(const odometry::Parameters& parameters,
                                   const Slam::Input& firstInput,
                                   api::OutputProcessor* outputProcessor,
                                   DebugPublisher* debugPublisher)
    : parameters_(parameters),
      p_(parameters.slam),
      icpParameters_(parameters.slam),
      landmarks_(parameters.slam),
      loopClosure_(parameters.slam),
      loopDetection_(parameters.slam),
      optimization_(parameters.slam),
      reconstruction_(parameters.slam),
      debugPublisher_(debugPublisher) {
  const tracker::FrameSet& frameSet = *firstInput.frameSet;
  // The optimisers' weights from the odometry's noise keys, derived once for all of them.
  const NoiseParameters noise =
      NoiseParameters::fromParameters(parameters.odometry, parameters.slam);
  keyFrameCreator_ = KeyFrameCreator::create(
      nextMapPointId_, frameSet, p_, optimization_, parameters.slam, parameters, debugPublisher);
  keyFramePoseOptimizer_ = KeyFramePoseOptimizer::create(p_, optimization_, landmarks_, noise);
  bundleAdjuster_ = BundleAdjuster::create(
      p_, optimization_, landmarks_, parameters.odometry.triangulationMaxDist, noise);
  mapPointMerger_ = MapPointMerger::create(p_);
  loopCloser_ = LoopCloser::create(
      *mapPointMerger_, p_, loopClosure_, optimization_, landmarks_, noise, debugPublisher);
  loopClosureDetector_ = LoopClosureDetector::create(
      loopClosure_, loopDetection_, parameters.slam, parameters, debugPublisher);
  mapPointCulling_ = MapPointCulling::create(p_);
  mapSearch_ = MapSearch::create();
  denseReconstruction_ = denserec::AsyncReconstruction::create(reconstruction_);
  map_ = Map::create();
  icp_ = ICP::create(icpParameters_, loopClosure_, p_, mapSearch_.get());
  multiwayRegistration_ = MultiwayRegistration::create(
      p_, icpParameters_, loopClosure_, optimization_, landmarks_, noise);
  // The callback captures `this`, so the mapper must not outlive the pipeline's members;
  // `shutdown` waits for its last output.
  mapper_ = makeMapper(
      reconstruction_,
      outputProcessor,
      [this](std::shared_ptr<const quillmere::mapping::MapperOutput> output) {
        onMapperOutput(std::move(output));
      },
      frameSet);
  localization_ = Localization::create(*loopClosureDetector_, loopClosure_);
  aprilTagLandmarks_ = AprilTagLandmarks::create(landmarks_,
                                                 p_,
                                                 optimization_,
                                                 noise,
                                                 parameters.tracker.useStereo,
                                                 loadAprilTagDescriptions(p_, landmarks_));
  landmarkMonitor_ = LandmarkMonitor::create(landmarks_, *loopCloser_);

  imuToOutput_ = parameters.imuToOutput;
  useLidar_ = parameters.odometry.useLidar;

  if (!p_.mapLoadPath.empty()) {
    // The reader refuses ids that leave no room for a next one.
    loadMap(p_, *map_);
    if (map_->mapPointCount() > 0) {
      // Takes the last entry as the one with the highest id, which needs the map points ordered by
      // id. If that is 120, new points start at 121.
      nextMapPointId_ = std::prev(map_->mapPoints().end())->first + 1;
    }
    if (map_->keyFrameCount() > 0) {
      // Kept for `shutdown`, which uses it to tell loaded key frames from those of this run. With
      // 40 as the newest loaded id, the first new key frame gets 41.
      largestLoadedKeyFrameId_ = map_->keyFramesReversed().begin()->first;
      keyFrameCreator_->setNextKeyFrameId(largestLoadedKeyFrameId_ + 1);
    }
  }

  frameSet.getFramesToTrack(framesToTrack_);
  // The transform of the first input's primary camera is kept for the pose file written at the
  // end. `at` throws if there is no frame to track.
  primaryImuToCamera_ = framesToTrack_.at(0)->getImuToCamera();
  mapLoaded_ = map_->keyFrameCount() > 0;
  // An empty map needs no localization, since the first key frames define it. In a loaded one the
  // pipeline starts unlocalized until tracking or relocalization succeeds.
  localized_ = !mapLoaded_;
}

SyncSlamPipeline::~SyncSlamPipeline() {
  // An exception that leaves a destructor ends the program, so a failed shutdown becomes a
  // warning.
  try {
    shutdown();
  } catch (const std::exception& error) {
    util::warn("SLAM shutdown failed: %s\n", error.what());
  }
}

// The order is refinement, statistics, trimming of a fixed map, then the outputs, so that the
// saved map, the mapper and the pose file all see the same final key frames.
void SyncSlamPipeline::shutdown() {
  // A fixed map is not adjusted: it is saved and handed on as it was loaded.
  if ((!p_.mapSavePath.empty() || mapper_) && !p_.fixedMap) {
    // Refinement is worth its time only if the map is saved or a mapper takes it. The registration
    // comes first, so the global adjustment starts from its poses.
    if (icpParameters_.multiwayRegistrationBeforeSave) multiwayRegistration_->run(*map_);
    if (optimization_.globalBABeforeSave) bundleAdjuster_->globalBundleAdjustment(*map_);
  }
  // Comes before the trimming below, so the count still includes a key frame that is about to be
  // removed.
  if (loopClosure_.printLoopClosureStats) {
    printStatistics(
        loopsClosed_, loopCandidates_, *map_, mapLoaded_, localizedAt_, true, stepTimes());
  }
  // A fixed map stays as it was loaded: the key frame that last replaced its predecessor goes.
  if (mapLoaded_ && p_.fixedMap) {
    map_->discardPendingKeyFrame();
    // Removes from the newest end until a loaded id is reached. With 40 as the largest loaded id
    // and 57 left from this run, 57 goes and the loop stops at 40.
    while (map_->keyFrameCount() > 0 &&
           map_->keyFramesReversed().begin()->first > largestLoadedKeyFrameId_) {
      map_->removeKeyFrame(map_->keyFramesReversed().begin()->first, false);
    }
  }
  // The saver reports its own failures.
  if (!p_.mapSavePath.empty()) saveMap(*map_, p_.mapSavePath);
  if (mapper_) {
    // The poses have to be refreshed first, because the final output is made from what the mapper
    // holds.
    mapper_->updateKeyFramePoses(*map_);
    mapper_->produceOutput(true);
    mapper_->waitForCompletion();
  }
  if (denseReconstruction_ && !keyFrameHadPointCloud_) warnAboutMeshWithoutDepth(reconstruction_);
  if (!p_.mapPosesPath.empty()) {
    writePosesJson(*map_, imuToOutput_, primaryImuToCamera_, p_.mapPosesPath);
  }
}

// Returns true when the candidate went through a full step, even if its key frame was dropped, and
// false when it was skipped as one of the first candidates.
bool SyncSlamPipeline::process(const Slam::Input& input, Slam::Result& result) {
  if (input.frameSet == nullptr) throw std::invalid_argument("SLAM input without frame set");
  if (input.poseTrail.empty()) throw std::invalid_argument("SLAM input without pose trail");
  try {
    const double started = util::threadCpuSeconds();
    const std::uint64_t loopsBefore = loopsClosed_;
    while (true) {
      // A restart means that the step has cleared the map; the same input then runs again on the
      // empty one.
      const StepEnd end = step(input, result);
      if (end != StepEnd::kRestart) {
        image_ = nullptr;
        // Skipped candidates stay out of the averages. The clock started before the loop, so a
        // restarted step includes the time of its first run.
        if (end == StepEnd::kProcessed) countStep(util::threadCpuSeconds() - started, loopsBefore);
        // `localizedAt_` is empty only until the first success, so the message appears once, and
        // later losses do not change the time.
        if (mapLoaded_ && localized_ && !localizedAt_) {
          localizedAt_ = input.poseTrail.front().time;
          // The session said when it was built that outputs wait for this.
          std::fprintf(stderr,
                       "Quillmere SLAM: localised in the map of %s at %.3f s\n",
                       p_.mapLoadPath.c_str(),
                       *localizedAt_);
        }
        return end == StepEnd::kProcessed;
      }
    }
  } catch (...) {
    // The next input starts from the committed map.
    image_ = nullptr;
    // Undoes the unfinished step, so that neither the map nor the creator keeps a half-made key
    // frame, and then passes the exception on to the caller.
    map_->discardPendingKeyFrame();
    keyFrameCreator_->reset();
    throw;
  }
}

// One pass over a candidate. Up to the commit it works on the pending key frame and may leave
// early by skipping, restarting or discarding; after the commit come adjustment, map upkeep and
// output.
SyncSlamPipeline::StepEnd SyncSlamPipeline::step(const Slam::Input& input, Slam::Result& result) {
  if (auto stats = std::atomic_load(&util::slamTimingStats)) stats->nextFrame();
  // Result objects come from a pool and may still hold an earlier step's data.
  result.mapPoints.clear();
  result.keyFrames.clear();
  result.mesh.reset();
  result.status = false;
  result.icpRefined = false;
  // The first entry carries the odometry's own pose and is there even when the candidate is
  // skipped. The reference is used only here, since later additions to the vector may move the
  // entry.
  Slam::Result::KeyFrame& odometryItem = result.keyFrames.emplace_back();
  odometryItem.time = input.poseTrail.front().time;
  odometryItem.frameNumber = input.frameNumber;
  odometryItem.pose = input.poseTrail.front().pose;

  ++candidateCount_;
  // With a setting of 3, candidates 1 to 3 stop here and the fourth is the first to make a key
  // frame.
  if (candidateCount_ <= loopClosure_.skipFirstNCandidates) return StepEnd::kSkipped;

  if (input.externalPosesActive) bundleAdjuster_->disableGaugeFix();
  {
    auto timer = startSlamTimer("createKeyFrame");
    keyFrameCreator_->createKeyFrame(*map_, input, !localized_);
  }
  KeyFrame* keyFrame = map_->pendingKeyFrame();
  QUILLMERE_CHECK(keyFrame != nullptr);
  const KeyFrame* previous = keyFrame->previous;
  // Has to come before the ICP tests below, which look at the key frame's point cloud.
  setKeyFramePointCloud(input, *keyFrame);
  if (landmarks_.aprilTagEnabled) aprilTagLandmarks_->process(*input.frameSet, *map_);

  // Lidar ICP of the odometry motion since the predecessor, when the creator made a constraint
  // for it.
  const bool icpUsable = icpParameters_.icpEnabled && keyFrame->pointCloud != nullptr;
  const bool vioIcpAttempted = icpUsable && previous != nullptr && previous->pointCloud &&
                               icpParameters_.icpVioRefineEnabled &&
                               map_->hasVioConstraint(previous->id, keyFrame->id);
  ICP::Result vioIcp;
  if (vioIcpAttempted) {
    auto timer = startSlamTimer("icpVio");
    vioIcp = icp_->refineVioTransform(*map_, *previous, *keyFrame);
    if (vioIcp.success) {
      VioConstraint& constraint = map_->vioConstraint(previous->id, keyFrame->id);
      // Copied out first because the constraint is rebuilt in place: the refined motion replaces
      // the old one while the uncertainty stays the same.
      const PoseUncertainty uncertainty = constraint.uncertainty;
      makeVioConstraint(constraint, vioIcp.relativePose.inverse(), uncertainty);
      // `relativePose` maps the new key frame into its predecessor, while the constraint takes the
      // inverse. Without rotation, a predecessor at x = 2 and a relative x of 0.5 put the key
      // frame at 2.5, and the constraint gets -0.5.
      keyFrame->pose = previous->pose * vioIcp.relativePose;
      result.icpRefined = true;
    }
  }
  // Null tells the debug output that no refinement was tried, as opposed to one that failed.
  const ICP::Result* vioIcpResult = vioIcpAttempted ? &vioIcp : nullptr;

  const std::vector<std::int32_t> cameraIds = map_->cameraIds();
  QUILLMERE_CHECK(!cameraIds.empty());
  const Camera& camera = map_->camera(cameraIds.front());
  image_ = getImageData(*input.frameSet, framesToTrack_, 0);
  StepDebugInfo info;
  bool keyFrameFlag = false;
  bool landmarkOk = false;
  bool tracked = true;
  bool discard = false;
  std::optional<util::RigidPose> poseBeforeRelocalization;

  if (lost()) {
    // With landmarks in use, a lost key frame is only shown to the landmark monitor and then
    // committed. Without them it either finds its place in the map or is discarded.
    if (landmarks_.useLandmarks) {
      landmarkOk = landmarkMonitor_->checkKeyFrame(*map_, candidate_, loopClosureStats_);
    } else {
      // The attempt may move the key frame. If it fails, this pose is put back before the result
      // is filled.
      poseBeforeRelocalization = keyFrame->pose;
      auto timer = startSlamTimer("relocalization");
      if (relocalize(*keyFrame, camera, icpUsable, info)) {
        keyFrameFlag = true;
      } else {
        discard = true;
      }
    }
  } else {
    // Loops are not closed while external poses drive the map, before localization, or in a loaded
    // fixed map, whose key frames must not move.
    if (!input.externalPosesActive && localized_ && !(mapLoaded_ && p_.fixedMap) &&
        loopClosure_.applyLoopClosures) {
      if (!landmarks_.useLandmarks) {
        auto timer = startSlamTimer("loopClosure");
        loopClosure(*keyFrame, camera, icpUsable, keyFrameFlag, info);
      } else {
        landmarkOk = landmarkMonitor_->checkKeyFrame(*map_, candidate_, loopClosureStats_);
        if (!landmarkOk && landmarkMonitor_->shouldResetMap(*map_)) {
          map_->clear();
          return StepEnd::kRestart;
        }
      }
    }
    // A closed loop, a proximity closure or an accepted landmark has already placed the key frame,
    // so local tracking would be a second alignment.
    if (!(info.loopClosed || info.proximityClosed || landmarkOk || !p_.localMapTrackingEnabled)) {
      bool ok;
      if (vioIcpAttempted && vioIcp.success) {
        // After a successful ICP the pose is only optimised, without a new search for local map
        // points through `localMapTracking`.
        ok = keyFramePoseOptimizer_->optimize(*map_, *keyFrame, true);
      } else {
        ok = localMapTracking(*keyFrame, false);
        publishImage(DebugPublisher::kLocalMapTrackingImage, [&](const cv::Mat& image) {
          return keyFramePoseOptimizer_->debugImage(*map_, image, *keyFrame);
        });
      }
      if (ok) {
        // One success clears both counters, so the limits below apply to failures in a row.
        localized_ = true;
        everTracked_ = true;
        fixedMapFailures_ = 0;
        relocalizationFailures_ = 0;
      } else if (mapLoaded_ && p_.fixedMap &&
                 ++fixedMapFailures_ >= p_.localMapTrackingFailuresToLost) {
        // Lost on the loaded map: the next inputs relocalize.
        localized_ = false;
        // With `localMapTrackingFailuresToLost` at 3, two failures in a row only mark the result
        // as untracked and the third comes here. The predecessor goes together with the pending
        // key frame, which is discarded below.
        if (previous != nullptr) removePredecessor(*previous, *keyFrame);
        discard = true;
      } else {
        // The key frame is still committed; only the result is told that it was not tracked.
        tracked = false;
      }
    }
  }

  if (discard) {
    if (poseBeforeRelocalization) keyFrame->pose = *poseBeforeRelocalization;
    // The result and the debug output read the key frame, so both have to come before it is
    // discarded.
    fillResult(*keyFrame, result, false);
    keyFrameCreator_->reset();
    publishDebug(*keyFrame, vioIcpResult, info);
    map_->discardPendingKeyFrame();
    finish(result);
    return StepEnd::kProcessed;
  }

  // Commit.
  keyFrame = &map_->commitPendingKeyFrame();
  // Read again from the committed key frame; the pointers taken while it was pending are not used
  // from here on.
  KeyFrame* committedPrevious = keyFrame->previous;
  if (optimization_.useVioAbsolutePriorLastOnly && keyFrame->vioPrior &&
      committedPrevious != nullptr) {
    // The prior moves on to the newest key frame, but only if that one has a prior itself;
    // otherwise the predecessor keeps its own.
    committedPrevious->vioPrior = false;
  }
  if (!p_.fixedMap) {
    auto timer = startSlamTimer("bundleAdjustment");
    // After a closed loop the correction reaches far back, so the whole map may be registered and
    // adjusted. In other steps the cheaper local adjustment is enough.
    if (icpParameters_.multiwayRegistrationAfterLoopClosure && info.loopClosed) {
      multiwayRegistration_->run(*map_);
    }
    if (optimization_.globalBAAfterLoopClosure && info.loopClosed) {
      bundleAdjuster_->globalBundleAdjustment(*map_);
    } else {
      bundleAdjuster_->localBundleAdjustment(*map_);
    }
  }
  // Placed after the adjustment, to report adjusted poses, and before the upkeep, which may remove
  // points or the predecessor.
  fillResult(*keyFrame, result, tracked);

  if (committedPrevious != nullptr) {
    auto timer = startSlamTimer("mapMaintenance");
    mapPointCulling_->removeWeakMapPoints(*map_, *committedPrevious);
    if (p_.fixedMap) {
      // A loaded map does not grow.
      // The VIO prior's alignment re-anchors on the key frame that stays: left to drift towards
      // it slowly, it holds the next key frames where the map stood some steps ago.
      keyFrameFlag = true;
      removePredecessor(*committedPrevious, *keyFrame);
    } else if (map_->keyFrameLinks(committedPrevious->id).empty() &&
               isRedundant(*committedPrevious)) {
      // The VIO prior's alignment re-anchors on the key frame that stays: left to drift towards
      // it slowly, it holds the next key frames where the map stood some steps ago.
      keyFrameFlag = true;
      // Only a predecessor without key-frame links gets here, so no loop-closure link is lost with
      // it.
      removePredecessor(*committedPrevious, *keyFrame);
    } else {
      // The general culling runs only in steps that keep the predecessor of a growing map.
      mapPointCulling_->cull(*map_);
    }
  }

  if (!p_.fixedMap && !landmarks_.useLandmarks && !optimization_.useAbsolutePosePrior &&
      candidateCount_ <= std::uint64_t{loopClosure_.skipFirstNCandidates} +
                             loopClosure_.rotateMapOnFirstNCandidates) {
    // Limited to the start of a run: with 2 candidates skipped and 5 to rotate on, it applies to
    // candidates 3 to 7. The sum above is formed in 64 bits, so large settings do not wrap. A
    // rotation moves the map, so the prior has to re-anchor.
    if (rotateMapToOdometry(*map_)) keyFrameFlag = true;
  }

  // Comes after the last change to the key frame's pose in this step, and takes the flag that the
  // relocalization, loop-closure and upkeep branches may have set.
  if (!input.externalPosesActive) keyFrameCreator_->vioPriorStep(keyFrame->pose, keyFrameFlag);
  if (mapper_) {
    auto timer = startSlamTimer("mapper");
    mapper_->addKeyFrame(*keyFrame, *input.frameSet);
  }
  keyFrameCreator_->reset();
  publishDebug(*keyFrame, vioIcpResult, info);
  finish(result);
  return StepEnd::kProcessed;
}

void SyncSlamPipeline::setKeyFramePointCloud(const Slam::Input& input, KeyFrame& keyFrame) {
  // A lidar run does not fall back to depth frames. With an empty scan the key frame keeps no
  // cloud, and the ICP steps pass it by.
  if (useLidar_) {
    if (!input.lidarCloud.points.empty()) {
      keyFrame.pointCloud = std::make_shared<tracker::PointCloud>(input.lidarCloud);
    }
  } else if (queryPrimaryFrame(*input.frameSet, framesToTrack_)) {
    if (std::shared_ptr<tracker::DepthFrame> depth =
            getPrimaryFrameExtra(*input.frameSet, framesToTrack_)) {
      keyFrame.pointCloud = std::make_shared<tracker::PointCloud>(depth->getPointCloud());
    }
  }
  // A cloud without points does not count as depth, which decides whether the mesh warning appears
  // at shutdown.
  if (keyFrame.pointCloud && !keyFrame.pointCloud->points.empty()) {
    keyFrameHadPointCloud_ = true;
  } else if (parameters_.tracker.computeStereoPointCloud && !useLidar_ &&
             !cloudlessKeyFrameWarned_) {
    // Set once and never cleared here, so the warning comes at most once per pipeline.
    cloudlessKeyFrameWarned_ = true;
    util::warn(
        "computeStereoPointCloud: key frame %d has no depth for a point cloud (stereo depth needs "
        "rectified images and computeDenseStereoDepthKeyFramesOnly or computeDenseStereoDepth; "
        "else depth frames)\n",
        keyFrame.id);
  }
}

// Tries up to two searches: the loop-closure detector, if this run has tracked before in a map of
// its own, then the localization. Returns true only when the tracking after a search has confirmed
// the place.
bool SyncSlamPipeline::relocalize(KeyFrame& keyFrame,
                                  const Camera& camera,
                                  bool icpUsable,
                                  StepDebugInfo& info) {
  // The detector looks only at key frames older than the key frame, and a loaded map's key frames
  // carry the clock of the recording that made them: relocalising in one, it may not see a single
  // key frame, each try only delaying the localization, which searches the whole map.
  if (everTracked_ && !mapLoaded_) {
    loopClosureDetector_->detect(*map_, keyFrame, camera, false, true, candidate_);
    if (candidate_.matches.empty()) {
      // With the limit at 3, the first two empty searches return false below, and the third goes
      // on to the localization within the same step.
      ++relocalizationFailures_;
    } else {
      // A candidate resets the count even if tracking then rejects it, so only searches that find
      // nothing lead to the localization.
      relocalizationFailures_ = 0;
      publishImage(DebugPublisher::kLoopClosureImage,
                   [&](const cv::Mat& image) { return loopClosureDetector_->debugImage(image); });
      mapPointMerger_->merge(*map_, keyFrame, candidate_.matches);
      if (relocalizingTracking(keyFrame, icpUsable, info)) return true;
    }
    // The detector gets a few tries before the localization takes over again.
    if (relocalizationFailures_ < p_.localMapTrackingFailuresToLost) return false;
  }
  // Writes to the same `candidate_` as the detector, so the merge and tracking below work on the
  // localization's matches.
  if (!localization_->localize(*map_, camera, candidate_)) return false;
  mapPointMerger_->merge(*map_, keyFrame, candidate_.matches);
  publishImage(DebugPublisher::kLocalizationImage,
               [&](const cv::Mat& image) { return localization_->debugImage(image); });
  return relocalizingTracking(keyFrame, icpUsable, info);
}

bool SyncSlamPipeline::relocalizingTracking(KeyFrame& keyFrame,
                                            bool icpUsable,
                                            StepDebugInfo& info) {
  bool ok;
  std::optional<util::RigidPose> refinedPose;
  // ICP needs a cloud in the new key frame and a known key frame to register against; without
  // either, local map tracking does the confirming.
  if (icpUsable && icpParameters_.icpLoopClosureRefineEnabled &&
      candidate_.loopKeyFrame != nullptr) {
    info.loopIcpAttempted = true;
    // ICP refines a copy, which is written back only on success.
    util::RigidPose pose = keyFrame.pose;
    ok = icpRefine(keyFrame, info, pose);
    if (ok) refinedPose = pose;
  } else {
    ok = localMapTracking(keyFrame, true);
  }
  if (!ok) return false;
  // The state changes only after a confirmed place, so a failed try leaves the pipeline lost and
  // its counters as the search set them.
  localized_ = true;
  everTracked_ = true;
  fixedMapFailures_ = 0;
  relocalizationFailures_ = 0;
  if (refinedPose) keyFrame.pose = *refinedPose;
  return true;
}

// A step in which a loop was closed counts in both sums, with its whole time. The loop count from
// before the step tells whether that happened.
void SyncSlamPipeline::countStep(double seconds, std::uint64_t loopsBefore) {
  ++steps_;
  stepSeconds_ += seconds;
  worstStepSeconds_ = std::max(worstStepSeconds_, seconds);
  if (loopsClosed_ == loopsBefore) return;
  ++closingSteps_;
  closingSeconds_ += seconds;
}

std::string SyncSlamPipeline::stepTimes() const {
  // Avoids a division by zero when each candidate was skipped or failed. Four steps of 0.2 s in
  // total, the slowest 0.08 s, print as 50.0 ms per key frame, worst 80 ms.
  if (steps_ == 0) return "";
  std::string text = util::format("; step CPU %.1f ms per key frame (worst %.0f ms)",
                                  1e3 * stepSeconds_ / static_cast<double>(steps_),
                                  1e3 * worstStepSeconds_);
  if (closingSteps_ > 0) {
    text += util::format(", %.0f ms per loop closed",
                         1e3 * closingSeconds_ / static_cast<double>(closingSteps_));
  }
  return text;
}

// Ends committed and discarded steps alike, so mesh and mapper output keep coming while the
// pipeline is lost. Skipped candidates do not reach it.
void SyncSlamPipeline::finish(Slam::Result& result) {
  result.mesh = denseReconstruction_ ? denseReconstruction_->getMesh() : nullptr;
  if (mapper_) {
    auto timer = startSlamTimer("mapper");
    // Poses and mesh are handed over before the output is asked for, so that it shows this step's
    // map. `false` marks it as not the final one, which `shutdown` requests.
    mapper_->updateKeyFramePoses(*map_);
    mapper_->setMesh(result.mesh);
    mapper_->produceOutput(false);
  }
}

}  // namespace slam
