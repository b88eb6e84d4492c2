#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

namespace denserec {
struct Mesh;
}

namespace slam {

// What SLAM learned from one input. It crosses between the odometry and the SLAM worker as
// `Slam::Result`.
//
// Transforms are 4x4 double matrices, column-major. A world-to-camera transform maps world
// coordinates to those of the frame set's primary camera (the first frame to track); the world is
// the SLAM map frame. Frame numbers are the odometry's, times seconds of the filter's clock.
struct SlamResult {
  struct MapPoint {
    struct Observation {
      std::uint64_t keyFrameIndex = 0;  // into `keyFrames`
      std::uint64_t entryIndex = 0;     // into that key frame's `observations`
    };

    std::int32_t mapPointId = 0;
    std::int32_t trackId = -1;  // the odometry track seen as this map point; -1: none
    Eigen::Vector3d position = Eigen::Vector3d::Zero();  // map coordinates, metres
    std::vector<Observation> observations;
  };

  struct KeyFrame {
    struct Observation {
      std::uint64_t mapPointIndex = 0;  // into `mapPoints`
      // The observation's first key point unprojected by its camera model: normalized image
      // coordinates; NaN when it does not unproject (then no map-point item refers to it).
      float x = 0.0f;
      float y = 0.0f;
    };

    double time = 0.0;
    std::int32_t frameNumber = 0;
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();  // world to camera, map coordinates
    std::vector<Observation> observations;

    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  };

  // The SLAM step's own tracking verdict.
  bool status = false;
  std::vector<MapPoint> mapPoints;
  // The newest key frame and up to four predecessors, newest first; or one entry for the input
  // frame when the step made no key frame.
  std::vector<KeyFrame, Eigen::aligned_allocator<KeyFrame>> keyFrames;
  // The latest dense mesh; null without dense reconstruction.
  std::shared_ptr<const denserec::Mesh> mesh;
  // The step's VIO constraint was refined by lidar ICP.
  bool icpRefined = false;
};

}  // namespace slam
