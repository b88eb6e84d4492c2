#pragma once

#include "slam/slam.hpp"
#include "tracker/binary_descriptor.hpp"
#include "util/rigid_pose.hpp"

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace odometry {
struct TrackerParameters;
}

namespace tracker {
class Camera;
}

namespace tracker_frames {
class FrameSetSeries;
}

// A small exact world for the SLAM core: points on the walls of a box and a camera walking a loop
// inside it, turned into SLAM inputs as the odometry would hand them over, without images. Each
// wall point is an odometry track (track id = point id) with its exact pixel and depth; the pose
// trail holds the exact camera poses of the latest frames.
//
// Frames: world z points up; the box spans [0, size] on each axis. Cameras look along their z
// axis with x right and y down; camera 0 looks level, turned outwards from the walk's direction,
// and camera 1 (stereo only) sits `stereoBaseline` to its right.
namespace boxworld {

struct Settings {
  std::uint64_t seed = 1;
  std::size_t pointCount = 400;
  Eigen::Vector3d size = Eigen::Vector3d(10.0, 10.0, 3.0);  // metres
  double walkRadius = 2.5;       // metres, around the box's centre at the camera height
  double cameraHeight = 1.5;     // metres
  int framesPerLoop = 120;       // frames for one loop of the walk
  double frameInterval = 0.05;   // seconds between frames
  std::size_t trailLength = 12;  // poses in each input's trail
  bool stereo = false;
  double stereoBaseline = 0.1;  // metres
  // Each track carries a 32-byte descriptor of its point in view 0: random bytes drawn once per
  // point from `seed`, the same in every frame, so that places seen again can be recognised.
  bool pointDescriptors = false;
};

class BoxWorld {
 public:
  // `tracker` must outlive the world; the frame sets are configured with it.
  explicit BoxWorld(const odometry::TrackerParameters& tracker,
                    const Settings& settings = Settings());
  ~BoxWorld();

  // Point i (track id i + 1) in world coordinates, on a wall.
  const std::vector<Eigen::Vector3d>& points() const { return points_; }
  static std::int32_t trackId(std::size_t pointIndex) {
    return static_cast<std::int32_t>(pointIndex) + 1;
  }

  // Camera 0 to world at frame `frame` (any integer; the walk repeats every loop).
  util::RigidPose cameraToWorld(int frame) const;
  // Camera 0 to camera `index`.
  util::RigidPose cameraFromPrimary(int index) const;
  std::shared_ptr<const tracker::Camera> camera(int index) const { return cameras_.at(index); }

  // The SLAM input of frame `frame` (0 or more): its frame set (a new one per call, without
  // pixels), the tracks of every wall point camera 0 sees (with the second view when camera 1
  // sees it too) in point order, and the trail of frames `frame` down to `frame - trailLength + 1`
  // (not below 0), newest first. Trail item k carries a small made-up uncertainty of the step
  // from item k + 1 (`stepUncertainty`); the oldest carries zeros.
  slam::Slam::Input input(int frame);

  // The uncertainty that trail items of frame `frame` carry for the step from the frame before.
  static void stepUncertainty(int frame,
                              Eigen::Matrix3d& orientationUncertainty,
                              Eigen::Matrix3d& positionUncertainty);

  // Where camera `index` sees `point` (world), with its distance from the camera centre; false
  // when the point lies behind the camera or outside its image.
  bool project(int frame,
               int index,
               const Eigen::Vector3d& point,
               Eigen::Vector2d& pixel,
               double& distance) const;

 private:
  const odometry::TrackerParameters& tracker_;
  Settings settings_;
  std::vector<Eigen::Vector3d> points_;
  std::vector<tracker::BinaryDescriptor32> descriptors_;  // one per point with pointDescriptors
  std::vector<std::shared_ptr<const tracker::Camera>> cameras_;
  std::vector<Eigen::Matrix4d> imuToCameras_;
  std::unique_ptr<tracker_frames::FrameSetSeries> series_;
};

}  // namespace boxworld
