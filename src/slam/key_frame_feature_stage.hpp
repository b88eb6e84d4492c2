#pragma once

#include <cstdint>
#include <memory>

namespace odometry {
struct SlamFeatureParameters;
struct SlamMapParameters;
}  // namespace odometry

namespace tracker {
struct FrameSet;
struct TrackerSettings;
}  // namespace tracker

namespace slam {

class DebugPublisher;
class Map;
struct KeyFrame;
struct KeyFrameCameras;
struct KeyFrameStep;
struct KeyFrameSource;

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

  // Runs the stage on `keyFrame`, the pending key frame of `map`, made from `source`. Returns
  // whether triangulation made map points; false at once, changing nothing, when the frame set
  // had descriptor frames or `maxKeypoints` was 0 when the stage was made.
  virtual bool process(Map& map,
                       KeyFrame& keyFrame,
                       const KeyFrameSource& source,
                       const KeyFrameCameras& cameras,
                       const KeyFrameStep& step) = 0;

  // `firstFrameSet` gives the image size and the stereo overlap; without descriptor frames and
  // with `maxKeypoints` above 0 the stage extracts and triangulates. `nextMapPointId` is the
  // counter shared by everything that makes map points; it, `slam`, `features` and the tracker
  // block of `tracker` must outlive the stage. `debugPublisher` may be null. Throws
  // std::out_of_range when the frame set has no frames to track.
  static std::unique_ptr<KeyFrameFeatureStage> create(
      std::int32_t& nextMapPointId,
      const tracker::FrameSet& firstFrameSet,
      const odometry::SlamMapParameters& slam,
      const odometry::SlamFeatureParameters& features,
      const tracker::TrackerSettings& tracker,
      DebugPublisher* debugPublisher);
};

}  // namespace slam
