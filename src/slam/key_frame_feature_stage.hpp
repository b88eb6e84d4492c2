#pragma once

#include "util/rigid_pose.hpp"

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace tracker {
struct Feature;
struct FrameSet;
}  // namespace tracker

namespace slam {

class DebugPublisher;
class Map;
struct Camera;
struct KeyFrame;

// Odometry track id to map-point id, or map-point id to track id.
using IdMap = absl::flat_hash_map<std::int32_t, std::int32_t>;

// Gives the key frame under construction image features of its own, independent of the odometry
// tracks: ORB features of its primary image become new map points (triangulated between the two
// cameras of a stereo pair, or against the previous key frame's features with one camera), the
// odometry tracks' map points take over the descriptors of the features they sit on, and the key
// frame's features are matched against its local map, adding observations of existing map
// points and moving observations that duplicate one onto it. Owned by the key-frame creator and
// used on the SLAM thread only; keeps the previous key frame's features between calls (one
// camera) and reuses its scratch lists.
class KeyFrameFeatureStage {
 public:
  virtual ~KeyFrameFeatureStage() = default;

  // Runs the stage on `keyFrame`, the pending key frame of `map`, made from `frameSet`. `tracks`
  // (may be null) are the input's odometry tracks; `camera` is the map's camera 0 and
  // `focalLength` (pixels) its tracker camera's mean focal length; `secondCameraId` names the
  // map's second camera of a stereo pair. `trackToMapPoint` and `mapPointToTrack` are the
  // creator's track bookkeeping (read only). `linked`: the key frame continues the previous one;
  // `relativePose` maps the camera coordinates of the previous call's frame set into this one's
  // (identity when there was none), also when not `linked`. Returns
  // whether triangulation made map points; false at once, changing nothing, when the frame set
  // had descriptor frames or `maxKeypoints` was 0 when the stage was made.
  virtual bool process(Map& map,
                       KeyFrame& keyFrame,
                       const tracker::FrameSet& frameSet,
                       const std::vector<tracker::Feature>* tracks,
                       const Camera& camera,
                       float focalLength,
                       std::int32_t secondCameraId,
                       const IdMap& trackToMapPoint,
                       const IdMap& mapPointToTrack,
                       bool linked,
                       const util::RigidPose& relativePose) = 0;

  // `firstFrameSet` gives the image size and the stereo overlap; without descriptor frames and
  // with `maxKeypoints` above 0 the stage extracts and triangulates. `nextMapPointId` is the
  // counter shared by everything that makes map points; it and `parameters` must outlive the
  // stage. `debugPublisher` may be null. Throws std::out_of_range when the frame set has no
  // frames to track.
  static std::unique_ptr<KeyFrameFeatureStage> create(std::int32_t& nextMapPointId,
                                                      const tracker::FrameSet& firstFrameSet,
                                                      const odometry::Parameters& parameters,
                                                      DebugPublisher* debugPublisher);
};

}  // namespace slam
