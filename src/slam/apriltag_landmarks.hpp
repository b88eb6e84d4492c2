#pragma once

#include "util/rigid_pose.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace odometry {
struct SlamLandmarkParameters;
struct SlamMapParameters;
struct SlamOptimizerParameters;
}  // namespace odometry

namespace tracker {
struct FrameSet;
}

namespace slam {

class Map;
struct NoiseParameters;

// Where one AprilTag is placed, as the AprilTag description file gives it.
struct AprilTagDescription {
  std::int32_t id = 0;
  float size = 0.0f;  // edge length of the tag's outer black square, metres
  std::string family;
  util::RigidPose tagToWorld;  // tag coordinates to map coordinates
};

// Corner `index` (0 to 3) of the tag in its own frame, in the library's corner order: (-s/2, s/2,
// 0), (s/2, s/2, 0), (s/2, -s/2, 0), (-s/2, -s/2, 0) for s = `size` (s/2 in single precision).
// Seen from the front, x points right, y down and z into the tag. Another index is a bug (fatal).
Eigen::Vector3d aprilTagCornerInTagFrame(const AprilTagDescription& description, int index);

// Checks the AprilTag keys of `parameters` against `descriptions` (those read from
// `aprilTagPath`, none without a file) and returns the family to detect: the descriptions', else
// `aprilTagFamily`. Throws std::runtime_error "AprilTag: 0 markers defined in PATH!" for a file
// without tags, "All AprilTags must have the same family!", "Unrecognized tag family name:
// NAME." (for the descriptions' family and for `aprilTagFamily`, also when the descriptions name
// one) and, without descriptions, "Invalid aprilTagSize: SIZE" for a size that is not positive.
std::string checkAprilTagConfiguration(const odometry::SlamLandmarkParameters& parameters,
                                       const std::vector<AprilTagDescription>& descriptions);

// Turns AprilTags seen in a new key frame into map landmarks: detects the described tags in the
// key frame's image (and in the second image of a stereo pair), refines each tag's pose relative
// to the camera with the map optimizer on a one-key-frame map whose four tag corners are fixed,
// accepts a tag whose four corners reproject within `aprilTagMaxReprojectionError` (normalized
// image units) and, with `useLandmarks`, writes it as a `Landmark` (when the map has none of its
// id yet) with a `LandmarkObservation` of the pending key frame. Without a description file the
// first tag seen becomes the only one, placed by `aprilTagId` and `aprilTagSize`, upright on a
// wall at the map origin. Runs on the SLAM thread only; the detector uses one thread.
class AprilTagLandmarks {
 public:
  virtual ~AprilTagLandmarks() = default;

  // `frameSet` is the key frame's; `map` holds it as its pending key frame, with every camera of
  // the frame set installed (pose and model). A tag id seen twice in one image is warned about
  // and its first detection kept.
  virtual void process(const tracker::FrameSet& frameSet, Map& map) = 0;

  // `descriptions` as checkAprilTagConfiguration takes them, which runs first (and throws) when
  // `aprilTagEnabled` is set; without it nothing is made but the optimizer, and `process` must not
  // be called. The parameter parts must outlive the object (`map` and `optimization` are its
  // optimizer's); `useStereo` is the tracker's key.
  static std::unique_ptr<AprilTagLandmarks> create(
      const odometry::SlamLandmarkParameters& parameters,
      const odometry::SlamMapParameters& map,
      const odometry::SlamOptimizerParameters& optimization,
      const NoiseParameters& noise,
      bool useStereo,
      std::vector<AprilTagDescription> descriptions);
};

}  // namespace slam
