#pragma once

#include "slam/slam_input.hpp"
#include "util/rigid_pose.hpp"

#include <cstdint>
#include <memory>

namespace odometry {
struct SlamFeatureParameters;
struct SlamMapParameters;
struct SlamOptimizerParameters;
}  // namespace odometry

namespace tracker {
struct FrameSet;
struct TrackerSettings;
}  // namespace tracker

namespace slam {

class DebugPublisher;
class Map;

// Turns each SLAM input into the map's pending key frame: its id, odometry and map poses, the
// VIO constraint to the previous key frame with the odometry uncertainty accumulated since, an
// optional absolute pose prior, the cameras of the frame set and, with `useMapPoints`,
// observations of existing or new map points made from the odometry tracks and their
// descriptors, then the key-frame feature stage. Keeps the alignment that maps odometry poses
// into the map frame and pulls it slowly towards the optimised map. One per SLAM step, used on
// the SLAM thread only.
class KeyFrameCreator {
 public:
  virtual ~KeyFrameCreator() = default;

  // Begins the pending key frame of `map` from `input` (whose pose trail must not be empty).
  // `unlinked`: the SLAM step is not localized in a loaded map; the key frame then gets no
  // predecessor and no VIO constraint. A trail without the previous input's frame is warned about
  // and gives no constraint either. Throws std::out_of_range when a track names a camera the
  // frame set lacks.
  virtual void createKeyFrame(Map& map, const SlamInput& input, bool unlinked) = 0;

  // Forgets the motion accumulated since the last call; the SLAM step calls it after each input,
  // whether its key frame was committed or discarded.
  virtual void reset() = 0;

  // Key frames made from now on count from `id`, which must be positive and not below the next
  // id already due (a bug otherwise: the process stops). Used after loading a map.
  virtual void setNextKeyFrameId(std::int32_t id) = 0;

  // Pulls the odometry-to-map alignment towards the yaw-and-translation correction that maps the
  // latest input's odometry pose onto `keyFramePose` (its committed map pose): all the way with
  // `resetAlignment`, else by the fraction `vioPriorDecayAlpha`.
  virtual void vioPriorStep(const util::RigidPose& keyFramePose, bool resetAlignment) = 0;

  // The odometry track seen as this map point in the latest key frame; -1 when none.
  virtual std::int32_t trackOfMapPoint(std::int32_t mapPointId) const = 0;

  // `nextMapPointId` is the counter shared by everything that makes map points; it, `slam`,
  // `optimization` (for the cameras' models), `features` and the tracker block of `tracker` must
  // outlive the creator. `firstFrameSet` sets up
  // the feature stage; `debugPublisher` may be null. Throws std::out_of_range when the frame set
  // has no frames to track.
  static std::unique_ptr<KeyFrameCreator> create(
      std::int32_t& nextMapPointId,
      const tracker::FrameSet& firstFrameSet,
      const odometry::SlamMapParameters& slam,
      const odometry::SlamOptimizerParameters& optimization,
      const odometry::SlamFeatureParameters& features,
      const tracker::TrackerSettings& tracker,
      DebugPublisher* debugPublisher);
};

}  // namespace slam
