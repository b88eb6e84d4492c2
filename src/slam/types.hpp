#pragma once

#include "util/rigid_pose.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cstdint>
#include <memory>
#include <vector>

namespace tracker {
struct PointCloud;
}

namespace slam {

class CameraModel;
class Map;

// The records the SLAM map stores. Poses map the frame named first into the one named second:
// p_B = R(q) p_A + t. A key frame's own frame is its primary camera (camera 0 of the frame set);
// the map frame is the SLAM world. Ids are 32-bit signed; key-frame ids start at 1. The map owns
// the records and hands out references; they are plain values and copy as such, except where a
// record says otherwise.

// Odometry uncertainty of a relative pose: a 3x3 orientation covariance (column-major), then a
// 3x3 position covariance. Two blocks combine by element-wise addition.
using PoseUncertainty = Eigen::Matrix<float, 18, 1>;

// An absolute pose prior of a key frame, copied field by field from the SLAM input.
struct AbsolutePosePrior {
  bool present = false;
  double time = 0.0;  // seconds; carried and saved, not used by the optimisation
  Eigen::Vector3d position = Eigen::Vector3d::Zero();  // map coordinates
  Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
  bool hasOrientation = false;
  Eigen::Quaterniond orientation = Eigen::Quaterniond(0.0, 0.0, 0.0, 0.0);
  Eigen::Matrix3d orientationCovariance = Eigen::Matrix3d::Zero();
  // The prior's sensor relative to the key frame; its translation is the position prior's lever
  // arm.
  Eigen::Matrix4f transform = Eigen::Matrix4f::Zero();
};

struct KeyFrame {
  std::int32_t id = 0;
  std::int32_t frameNumber = 0;  // odometry frame the key frame was made from
  double time = 0.0;             // seconds
  // Primary camera to map as the odometry sees it; optimisation leaves it alone.
  util::RigidPose vioPose;
  // Primary camera to map: what the optimisers change and what exports use.
  util::RigidPose pose;
  // The optimisation pulls `pose` towards `vioPose`.
  bool vioPrior = false;
  // Not owned: the predecessor in the chain of VIO constraints, in the map the record came from
  // (a copy still points there); null for the first key frame of a chain.
  KeyFrame* previous = nullptr;
  // Shared by every copy of the record; null when none.
  std::shared_ptr<const tracker::PointCloud> pointCloud;
  AbsolutePosePrior absolutePosePrior;

  void assign(const KeyFrame& other) { *this = other; }

  // Drops the VIO prior, both absolute-prior flags, the predecessor and the point cloud; id, time
  // and poses stay.
  void clear();
};

struct MapPoint {
  std::int32_t id = 0;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();  // map coordinates, metres

  void assign(const MapPoint& other) { *this = other; }
};

// Where a map point was seen in one camera image: a pixel in that camera's SLAM model
// coordinates.
struct KeyPoint {
  std::int32_t cameraId = 0;
  float x = 0.0f;
  float y = 0.0f;
};

// One key frame observing one map point.
struct Observation {
  std::int32_t mapPointId = 0;
  // Metres from the first key point's camera centre to the point along its unit bearing;
  // negative: unknown.
  float depth = -1.0f;
  // The depth comes from a stereo pair whose second view is not stored as a key point.
  bool stereoDepth = false;
  // One per camera image that saw the point; the first is the reference of `depth`.
  std::vector<KeyPoint> keyPoints;

  void assign(const Observation& other) { *this = other; }

  // Where this observation puts its map point, in map coordinates: the first key point's bearing
  // scaled by `depth`, moved through its camera's `pose` into key-frame coordinates and then by
  // `keyFramePose` (the key frame's `pose`). False, `position` untouched, when the depth is
  // negative or the key point does not unproject. Throws std::out_of_range when the map has no
  // camera of the key point's id. Defined in map.cpp, which the records sit below.
  bool updateMapPoint(const util::RigidPose& keyFramePose,
                      const Map& map,
                      Eigen::Vector3d& position) const;
};

// Odometry motion between two consecutive key frames, stored under (previous id, current id).
struct VioConstraint {
  std::int32_t valid = 0;  // 1 once filled by makeVioConstraint
  // Current-from-previous: maps the previous key frame's coordinates into the current one's.
  util::RigidPose relativePose;
  PoseUncertainty uncertainty = PoseUncertainty::Zero();
};

// A loop-closure or registration link, stored under `keyFrameA` and keyed by `keyFrameB`.
struct KeyFrameLink {
  std::int32_t keyFrameA = 0;
  std::int32_t keyFrameB = 0;
  util::RigidPose relativePose;  // B-from-A
  PoseUncertainty uncertainty = PoseUncertainty::Zero();
  // Switch variable of the robust pose-graph term, kept in [0, 1] by the optimiser.
  double weight = 1.0;
};

// A fiducial tag.
struct Landmark {
  std::int32_t id = 0;   // tag id
  util::RigidPose pose;  // tag to map
  // For a tag of side s, the tag-frame points (-s/2, s/2, 0), (s/2, s/2, 0), (s/2, -s/2, 0),
  // (-s/2, -s/2, 0) mapped by `pose`.
  std::vector<Eigen::Vector3d> corners;

  void assign(const Landmark& other) { *this = other; }
};

// A tag seen in a key frame.
struct LandmarkObservation {
  std::int32_t landmarkId = -1;
  std::int32_t cameraId = -1;            // the camera whose image showed the tag
  util::RigidPose tagPose;               // camera to tag, estimated from the detection
  std::vector<Eigen::Vector2f> corners;  // detected corner pixels
  bool hasDepth = false;
  std::vector<float> cornerDepths;  // one per corner when `hasDepth`

  void assign(const LandmarkObservation& other) { *this = other; }
};

// One camera of the rig, by its index in the frame set (0 = primary).
struct Camera {
  std::int32_t id = 0;
  util::RigidPose pose;  // primary camera to this camera
  // Null until the key-frame creator installs one.
  std::unique_ptr<CameraModel> model;

  Camera();
  ~Camera();
  // A copy gets a model of its own: a plain model of the same type and parameter values (one that
  // wrapped a tracker camera does not any more); a camera without model copies without one.
  Camera(const Camera& other);
  Camera& operator=(const Camera& other);
  Camera(Camera&& other) noexcept;
  Camera& operator=(Camera&& other) noexcept;

  static void clone(const Camera& source, Camera& destination);
};

// Fills `constraint` (valid = 1) with the relative pose and its uncertainty.
void makeVioConstraint(VioConstraint& constraint,
                       const util::RigidPose& relativePose,
                       const PoseUncertainty& uncertainty);

inline util::RigidPose constraintPose(const VioConstraint& constraint) {
  return constraint.relativePose;
}
inline util::RigidPose constraintPose(const KeyFrameLink& link) {
  return link.relativePose;
}
inline PoseUncertainty constraintUncertainty(const VioConstraint& constraint) {
  return constraint.uncertainty;
}
inline PoseUncertainty constraintUncertainty(const KeyFrameLink& link) {
  return link.uncertainty;
}

// The map's vertical axis in the coordinates of a key frame of this orientation. The odometry
// sees gravity, so its orientation fixes this axis to a fraction of a degree.
Eigen::Vector3f verticalInKeyFrame(const Eigen::Quaterniond& orientation);

// The angle, in degrees, between two vertical axes of verticalInKeyFrame whose dot product is
// `cosine`.
double verticalChangeDegrees(float cosine);

// The turn about the map's vertical and the shift that take `from` to `to`: the yaw of their
// rotation change, and the translation that puts `from`'s position exactly on `to`'s. Corrections
// of odometry poses keep to these: the odometry sees gravity, so its tilt is left alone.
util::RigidPose yawCorrection(const util::RigidPose& from, const util::RigidPose& to);

}  // namespace slam
