#pragma once

#include "slam/types.hpp"
#include "tracker/binary_descriptor.hpp"
#include "util/rigid_pose.hpp"

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace slam {
class KeyFramePointTriangulator;
class Map;
}  // namespace slam

namespace tracker {
struct FrameSet;
}

// Key frames of the simulated walk as the SLAM key-frame feature stage makes them from the rendered
// stereo pair: ORB points of camera 0's image followed into camera 1's and triangulated, each a
// map point with its stereo depth and ORB descriptors. Made once, then added to maps at any pose.
namespace sim {

class Simulator;

struct StereoKeyFrame {
  struct Point {
    Eigen::Vector3d position = Eigen::Vector3d::Zero();  // camera 0 coordinates, metres
    // Camera 0's key point with the depth; its map-point id is set when the point is added.
    slam::Observation observation;
    // View directions in camera 0 coordinates.
    std::vector<tracker::BinaryDescriptor32> descriptors;
  };

  std::size_t frame = 0;            // of the simulator
  double time = 0.0;                // seconds
  util::RigidPose worldFromCamera;  // camera 0, the truth
  // Metres camera 0 travelled from the first key frame, summed from key frame to key frame.
  double distance = 0.0;
  std::vector<Point> points;
};

// The key-frame point triangulator over `frameSet` with the SLAM block and the tracker settings of
// `parameters`, which must outlive it, as the key-frame feature stage makes it.
std::unique_ptr<slam::KeyFramePointTriangulator> makePointTriangulator(
    const tracker::FrameSet& frameSet,
    std::int32_t& nextMapPointId,
    const odometry::Parameters& parameters);

// Adds the simulator's cameras to `map` as the key-frame creator does: camera 0 is the key frame's
// own frame, camera 1 sits where the calibration puts it; both models wrap the tracker cameras.
void addStereoCameras(const Simulator& simulator,
                      const odometry::Parameters& parameters,
                      slam::Map& map);

// A key frame whenever camera 0 has moved `spacing` metres from the last one, at most `maxCount`
// of them, with the points of its rendered pair.
std::vector<StereoKeyFrame> makeStereoKeyFrames(const Simulator& simulator,
                                                const odometry::Parameters& parameters,
                                                double spacing,
                                                std::size_t maxCount);

// Adds `record` to `map` (which holds the stereo cameras) as committed key frame `id` at `pose`
// (camera 0 to map; the odometry pose too) with its map points, numbered from `nextMapPointId`.
slam::KeyFrame& addStereoKeyFrame(slam::Map& map,
                                  const StereoKeyFrame& record,
                                  std::int32_t id,
                                  const util::RigidPose& pose,
                                  std::int32_t& nextMapPointId);

}  // namespace sim
