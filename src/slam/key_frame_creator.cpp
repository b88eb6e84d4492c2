/*
 * Turns each SLAM input into a key frame of the map: a pose, a VIO constraint to the predecessor,
 * and observations that tie feature tracks to map points. createKeyFrame takes the newest pose of
 * the input's trail, chains the motion onto the previous key frame, records cameras and tracks,
 * and hands over to the feature stage. Between inputs the object carries the motion summed since
 * reset, the alignment of odometry to map, and two tables linking tracks and map points.
 * vioPriorStep works on the raw pose of the latest createKeyFrame, so it belongs after it.
 */
#include "slam/key_frame_creator.hpp"

#include "codegen/slam_map_parameters.hpp"
#include "codegen/slam_optimizer_parameters.hpp"
#include "slam/camera_model.hpp"
#include "slam/key_frame_cameras.hpp"
#include "slam/key_frame_feature_stage.hpp"
#include "slam/key_frame_source.hpp"
#include "slam/key_frame_step.hpp"
#include "slam/map.hpp"
#include "tracker/binary_descriptor.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "util/diagnostics.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace slam {

namespace {

// Where setNextKeyFrameId reports a bad id.
constexpr const char* kSourcePath = "src/slam/key_frame_creator";
constexpr int kNonPositiveIdLine = 109;
constexpr int kIdGoingBackLine = 110;

// Trail poses map the world to the camera while key-frame poses map the camera to the map, hence
// the inverse.
util::RigidPose inverseOfPose(const Eigen::Matrix4d& worldToCamera) {
  return util::RigidPose::fromMatrix(worldToCamera).inverse();
}

// The 18 uncertainty values of a trail pose: orientation 3x3, then position 3x3, column-major.
PoseUncertainty uncertaintyOf(const SlamInput::TrailPose& item) {
  PoseUncertainty values;
  values.head<9>() =
      Eigen::Map<const Eigen::Matrix<double, 9, 1>>(item.orientationUncertainty.data())
          .cast<float>();
  values.tail<9>() =
      Eigen::Map<const Eigen::Matrix<double, 9, 1>>(item.positionUncertainty.data()).cast<float>();
  return values;
}

class KeyFrameCreatorImpl final : public KeyFrameCreator {
 public:
  KeyFrameCreatorImpl(std::int32_t& nextMapPointId,
                      const tracker::FrameSet& firstFrameSet,
                      const odometry::SlamMapParameters& slam,
                      const odometry::SlamOptimizerParameters& optimization,
                      const odometry::SlamFeatureParameters& features,
                      const tracker::TrackerSettings& tracker,
                      DebugPublisher* debugPublisher)
      : slam_(slam),
        optimization_(optimization),
        nextMapPointId_(nextMapPointId),
        featureStage_(KeyFrameFeatureStage::create(
            nextMapPointId, firstFrameSet, slam, features, tracker, debugPublisher)) {}

  // The order of the steps matters: cameras must be in the map before observations use them, and
  // the feature stage gets the track tables that addTrackObservations has just updated. Without
  // `useMapPoints` the work ends after the pose, constraint and cameras.
  void createKeyFrame(Map& map, const SlamInput& input, bool unlinked) override {
    const auto& trail = input.poseTrail;
    QUILLMERE_CHECK(!trail.empty());
    const odometry::SlamMapParameters& slam = slam_;

    const util::RigidPose rawVio = inverseOfPose(trail[0].pose);
    const std::int32_t id = nextKeyFrameId_++;
    KeyFrame& keyFrame = map.beginKeyFrame(id);
    keyFrame.frameNumber = input.frameNumber;
    keyFrame.time = trail[0].time;
    if (optimization_.useAbsolutePosePrior && input.absolutePosePrior.present) {
      keyFrame.absolutePosePrior = input.absolutePosePrior;
    }
    lastRawVioPose_ = rawVio;
    keyFrame.vioPose = alignment_ * rawVio;
    keyFrame.vioPrior = !slam.fixedMap;
    // Stands when there is no predecessor or no known motion from it; otherwise the chained pose
    // below replaces it.
    util::RigidPose workingPose = keyFrame.vioPose;

    // Motion since the previous input, whose features the feature stage triangulates against
    // with one camera; also when the key frame is not linked: a key frame that relocalizes in a
    // loaded map needs map points of its own.
    util::RigidPose relativePose = util::RigidPose::identity();
    if (map.keyFrameCount() > 0) {
      if (!unlinked) map.setPreviousKeyFrame(id, map.keyFramesReversed().begin()->first);
      if (const std::optional<std::size_t> k = previousInputInTrail(trail)) {
        // Maps the previous camera's frame to the current one's. Without rotation, a previous
        // camera at x = 1 and a current one at x = 3 give a motion of -2 along x: the old camera's
        // origin as seen from the new one.
        const util::RigidPose motion =
            util::RigidPose::fromMatrix(trail[0].pose * trail[*k].pose.inverse());
        // The newest step goes on the left because it applies last. The sum runs on until reset,
        // so it describes the motion from the predecessor only if reset was called between that
        // key frame's input and the next.
        accumulatedRelativePose_ = motion * accumulatedRelativePose_;
        accumulatedUncertainty_.setZero();
        // Item i holds the step from item i + 1 to item i; a candidate found at index 0 still
        // brings the newest step.
        for (std::size_t i = 0; i < std::max<std::size_t>(*k, 1); ++i) {
          accumulatedUncertainty_ += uncertaintyOf(trail[i]);
        }
        if (const KeyFrame* previous = keyFrame.previous) {
          // Builds on the predecessor's present pose instead of raw odometry, so a correction
          // already made to it carries over. Continuing the example, x = 1 and the inverse motion
          // of +2 give x = 3.
          workingPose = previous->pose * accumulatedRelativePose_.inverse();
          makeVioConstraint(map.addVioConstraint(previous->id, id),
                            accumulatedRelativePose_,
                            accumulatedUncertainty_);
        }
        relativePose = motion;
      } else if (previousFrameNumber_ && !unlinked) {
        // The first input after a map was loaded has no input before it, and a key frame that
        // relocalizes has no predecessor to constrain: only a previous input that has left the
        // trail loses a constraint.
        util::warn("missing key frame in pose trail, skipping VIO constraint\n");
      }
    }
    // Updated only after the lookup above; done earlier, the trail's newest item would match
    // itself and the motion would be identity.
    previousFrameNumber_ = trail[0].frameNumber;
    keyFrame.pose = workingPose;
    if (optimization_.force2d) keyFrame.pose.position.z() = 0.0;

    input.frameSet->getFramesToTrack(frames_);
    addNewCameras(map);
    if (!slam.useMapPoints) return;
    addTrackObservations(map, keyFrame, input, workingPose);
    featureStage_->process(
        map,
        keyFrame,
        {*input.frameSet, &input.tracks, trackToMapPoint_, mapPointToTrack_},
        {map.camera(0), static_cast<float>(frames_.at(0)->camera->getFocalLength()), 1},
        {!unlinked, relativePose});
    // Comes last, so the feature stage still receives the entries of tracks that this key frame
    // does not observe.
    forgetUnusedTracks();
  }

  // Starts a new sum of motion but keeps the previous frame number, so the next input can still
  // find its step in the trail.
  void reset() override {
    accumulatedRelativePose_ = util::RigidPose::identity();
    accumulatedUncertainty_.setZero();
  }

  // Ids may skip ahead but not go back, which could reuse one already given out: with 5 next, 5
  // and 9 pass and 4 fails.
  void setNextKeyFrameId(std::int32_t id) override {
    if (id <= 0) util::checkFailed(kSourcePath, kNonPositiveIdLine);
    if (id < nextKeyFrameId_) util::checkFailed(kSourcePath, kIdGoingBackLine);
    nextKeyFrameId_ = id;
  }

  // Moves the alignment towards what yawCorrection derives from the latest raw VIO pose and
  // `keyFramePose`, which must therefore be the pose of the latest key frame. Later key frames get
  // the new alignment; a `vioPose` already stored keeps the old one.
  void vioPriorStep(const util::RigidPose& keyFramePose, bool resetAlignment) override {
    const util::RigidPose target = yawCorrection(lastRawVioPose_, keyFramePose);
    if (resetAlignment) {
      alignment_ = target;
      return;
    }
    const double alpha = slam_.vioPriorDecayAlpha;
    // An exponential blend: with an alpha of 0.1 an offset of 0 nears a target of 10 as 1, then
    // 1.9. Slerp does the same for the rotation while keeping it a unit quaternion.
    alignment_.position = (1.0 - alpha) * alignment_.position + alpha * target.position;
    alignment_.orientation = alignment_.orientation.slerp(alpha, target.orientation);
  }

  std::int32_t trackOfMapPoint(std::int32_t mapPointId) const override {
    const auto found = mapPointToTrack_.find(mapPointId);
    return found != mapPointToTrack_.end() ? found->second : -1;
  }

 private:
  // Scans from the newest item, and the index found is also the number of trail steps since that
  // input. An empty result means either no earlier input or one that has left the trail;
  // createKeyFrame tells them apart by `previousFrameNumber_`.
  std::optional<std::size_t> previousInputInTrail(
      const decltype(SlamInput::poseTrail)& trail) const {
    if (!previousFrameNumber_) return std::nullopt;
    for (std::size_t k = 0; k < trail.size(); ++k) {
      if (trail[k].frameNumber == *previousFrameNumber_) return k;
    }
    return std::nullopt;
  }

  // Cameras seen for the first time get a model over their tracker camera and their pose
  // relative to camera 0.
  void addNewCameras(Map& map) {
    const Eigen::Matrix4d primaryToImu = frames_.at(0)->getImuToCamera().inverse();
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      const auto index = static_cast<std::int32_t>(i);
      // A camera already in the map keeps its model and pose, even if the frame's calibration
      // differs by now.
      if (map.hasCamera(index)) continue;
      Camera& camera = map.addCamera(index);
      camera.model = CameraModel::fromTrackerCamera(optimization_, frames_[i]->camera);
      // Goes from camera 0 to the IMU, then to this camera; for camera 0 itself the two cancel to
      // identity.
      camera.pose = util::RigidPose::fromMatrix(frames_[i]->getImuToCamera() * primaryToImu);
    }
  }

  // One observation per usable track: of the track's map point while the map still holds it,
  // else of a new pending map point placed at the track's depth.
  void addTrackObservations(Map& map,
                            const KeyFrame& keyFrame,
                            const SlamInput& input,
                            const util::RigidPose& workingPose) {
    const odometry::SlamMapParameters& slam = slam_;
    usedMapPoints_.clear();
    cameraToMap_.resize(frames_.size());
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      // Goes from camera i through camera 0 to the map, since camera poses are relative to camera
      // 0 and workingPose is that of camera 0.
      cameraToMap_[i] = workingPose * map.camera(static_cast<std::int32_t>(i)).pose.inverse();
    }
    // Descriptors are matched to tracks by index, so a list of another length is ignored as a
    // whole; when both fit, the 32 variant wins.
    const bool withDescriptors32 = input.descriptors32.size() == input.tracks.size();
    const bool withDescriptors64 = input.descriptors64.size() == input.tracks.size();

    for (std::size_t t = 0; t < input.tracks.size(); ++t) {
      const tracker::Feature& track = input.tracks[t];
      if (!tracker::Feature::isTracked(track.status[0])) continue;
      const bool stereo = tracker::Feature::isTracked(track.status[1]);
      Observation observation;
      observation.depth = track.depth;
      addKeyPoint(map, track, 0, observation);
      // Every observation has a key point of its primary view: what uses one reads it.
      if (observation.keyPoints.empty()) continue;
      if (slam.stereoObservations && stereo) addKeyPoint(map, track, 1, observation);
      std::optional<Eigen::Vector3d> position;
      if (track.depth > 0.0f) {
        const std::size_t camera = cameraIndex(track, 0);
        Eigen::Vector3d ray;
        if (frames_[camera]->camera->pixelToRay(pixelOf(track, 0), ray)) {
          const util::RigidPose& cameraToMap = cameraToMap_[camera];
          position = cameraToMap.orientation * (ray * track.depth) + cameraToMap.position;
        }
        // Stereo enters an observation in one way: as a second key point with
        // `stereoObservations`, else as this mark on the depth.
        if (stereo) observation.stereoDepth = !slam.stereoObservations;
      }

      const std::int32_t mapPointId = mapPointOfTrack(map, track.id);
      // If two tracks lead to one map point, the first keeps it, so these tracks give a key frame
      // at most one observation per point.
      if (!usedMapPoints_.insert(mapPointId).second) continue;
      if (!map.hasMapPoint(mapPointId, false)) {
        // Without a position no new point can be placed, so the track waits for a later key frame;
        // the id drawn for it is simply left unused.
        if (!position) continue;
        map.addPendingMapPoint(mapPointId).position = *position;
        trackToMapPoint_[track.id] = mapPointId;
        mapPointToTrack_[mapPointId] = track.id;
      }
      observation.mapPointId = mapPointId;
      map.addObservation(keyFrame.id, mapPointId) = observation;

      if (withDescriptors32) {
        addDescriptors(map, track, mapPointId, input.descriptors32[t]);
      } else if (withDescriptors64) {
        addDescriptors(map, track, mapPointId, input.descriptors64[t]);
      }
    }
  }

  // Of the track's earlier map point when the map still holds it committed, else a new id.
  std::int32_t mapPointOfTrack(const Map& map, std::int32_t trackId) {
    const auto found = trackToMapPoint_.find(trackId);
    if (found != trackToMapPoint_.end() && found->second != -1) {
      if (map.hasMapPoint(found->second, false)) return found->second;
      // The old point is gone, so its reverse entry goes too. The forward entry is overwritten
      // when a new point is placed, or else removed by forgetUnusedTracks.
      mapPointToTrack_.erase(found->second);
    }
    return nextMapPointId_++;
  }

  std::size_t cameraIndex(const tracker::Feature& track, int view) const {
    const auto index = static_cast<std::size_t>(track.cameras[view]);
    // A track names a camera of the frame set it came with.
    if (track.cameras[view] < 0 || index >= frames_.size()) {
      throw std::out_of_range("track camera outside the frames to track");
    }
    return index;
  }

  static Eigen::Vector2d pixelOf(const tracker::Feature& track, int view) {
    return Eigen::Vector2d(track.pixels[view][0], track.pixels[view][1]);
  }

  void addKeyPoint(const Map& map,
                   const tracker::Feature& track,
                   int view,
                   Observation& observation) const {
    const auto camera = static_cast<std::int32_t>(cameraIndex(track, view));
    Eigen::Vector2f slamPixel;
    if (map.camera(camera).model->fromImagePixel(pixelOf(track, view).cast<float>(), slamPixel)) {
      observation.keyPoints.push_back({camera, slamPixel.x(), slamPixel.y()});
    }
  }

  // Each tracked view's descriptor, with the direction from the view's camera to the map point,
  // the key point's size and the log of its scale-invariant distance.
  template <typename Descriptors>
  void addDescriptors(Map& map,
                      const tracker::Feature& track,
                      std::int32_t mapPointId,
                      const Descriptors& descriptors) {
    for (int view = 0; view < 2; ++view) {
      if (!tracker::Feature::isTracked(track.status[view]) || !descriptors.views[view]) continue;
      const std::size_t camera = cameraIndex(track, view);
      Eigen::Vector3f direction =
          (map.mapPoint(mapPointId, true).position - cameraToMap_[camera].position).cast<float>();
      const float distance = direction.norm();
      if (direction.squaredNorm() > 0.0f) direction /= distance;
      auto record = *descriptors.views[view];
      // Slot 3 of the incoming record holds the key point's size, so it must be read before the
      // assignment below replaces the values.
      const float size = record.values[3];
      const double focalLength = frames_[camera]->camera->getFocalLength();
      record.values = {direction.x(),
                       direction.y(),
                       direction.z(),
                       size,
                       static_cast<float>(std::log(distance / (size * focalLength)))};
      if constexpr (std::is_same_v<Descriptors, tracker::FeatureDescriptors32>) {
        map.addDescriptor32(mapPointId, record);
      } else {
        map.addDescriptor64(mapPointId, record);
      }
    }
  }

  // Tracks whose map point the new key frame does not observe start afresh next time.
  void forgetUnusedTracks() {
    // Track 7 tied to map point 42 loses both entries when 42 is not in usedMapPoints_; seen again
    // later, it gets a new map point. The post-increment moves the iterator on before its entry is
    // erased.
    for (auto it = trackToMapPoint_.begin(); it != trackToMapPoint_.end();) {
      if (usedMapPoints_.contains(it->second)) {
        ++it;
        continue;
      }
      mapPointToTrack_.erase(it->second);
      trackToMapPoint_.erase(it++);
    }
  }

  const odometry::SlamMapParameters& slam_;
  const odometry::SlamOptimizerParameters& optimization_;
  // The same counter is handed to the feature stage, so ids drawn on either side do not collide;
  // it must outlive this object.
  std::int32_t& nextMapPointId_;
  std::int32_t nextKeyFrameId_ = 1;
  const std::unique_ptr<KeyFrameFeatureStage> featureStage_;
  std::optional<std::int32_t> previousFrameNumber_;  // of the previous input
  util::RigidPose accumulatedRelativePose_;
  PoseUncertainty accumulatedUncertainty_ = PoseUncertainty::Zero();
  util::RigidPose alignment_;
  util::RigidPose lastRawVioPose_;
  IdMap trackToMapPoint_;
  IdMap mapPointToTrack_;
  absl::flat_hash_set<std::int32_t> usedMapPoints_;
  // Borrowed from the input's frame set and refilled by each createKeyFrame; nothing outside that
  // call reads them.
  std::vector<tracker::Frame*> frames_;
  std::vector<util::RigidPose> cameraToMap_;
};

}  // namespace

std::unique_ptr<KeyFrameCreator> KeyFrameCreator::create(
    std::int32_t& nextMapPointId,
    const tracker::FrameSet& firstFrameSet,
    const odometry::SlamMapParameters& slam,
    const odometry::SlamOptimizerParameters& optimization,
    const odometry::SlamFeatureParameters& features,
    const tracker::TrackerSettings& tracker,
    DebugPublisher* debugPublisher) {
  return std::make_unique<KeyFrameCreatorImpl>(
      nextMapPointId, firstFrameSet, slam, optimization, features, tracker, debugPublisher);
}

}  // namespace slam
