#pragma once

#include "slam/map.hpp"
#include "util/rigid_pose.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>

// A SLAM map made without images, with its ground truth: a ring of key frames in a square room
// looking out at points on the walls, the observations they make, the VIO constraints between
// consecutive key frames, and an initial estimate made worse on purpose. For tests and benchmarks
// of everything that works on a map (optimisation, loop closure, culling, map files).
//
// Frames: world z points up; the room spans [−roomHalfWidth, roomHalfWidth] in x and y and
// [0, roomHeight] in z. Key frame i (ids from 1, in ring order) sits on a horizontal circle
// around the room's vertical axis and looks outwards; a key frame's own frame is camera 0's, with
// z forward, x right and y down. Camera 1 (with `twoCameras`) sits `baseline` to camera 0's right.
namespace synthetic {

struct MapSettings {
  std::uint64_t seed = 1;
  int keyFrameCount = 50;
  int pointCount = 3000;  // map point ids 1 to pointCount; a point no key frame sees is left out

  double roomHalfWidth = 5.0;  // metres
  double roomHeight = 3.0;     // metres
  double ringRadius = 1.0;     // metres
  double cameraHeight = 1.5;   // metres
  // Turns of the ring the key frames span (1: once around, the last key frame next to the first).
  double ringTurns = 1.0;

  // Camera 0, and camera 1 with `twoCameras`: the same pinhole geometry. Key points are stored in
  // the coordinates of `cameraModel`: normalized image points for the plain model (kNone, as key
  // frames made from tracked frames store them), pixels for kPinhole (then
  // pixelNoiseNormalizedSigma is in pixels too).
  bool twoCameras = true;
  double baseline = 0.1;         // metres
  double focalLength = 300.0;    // pixels
  int imageWidth = 640;          // pixels
  int imageHeight = 480;         // pixels
  std::int32_t cameraModel = 0;  // slam::CameraModel::kNone or kPinhole
  double maxDistance = 12.0;     // metres; farther points are not seen

  // How each observation is made (fractions of the observations; the rest are mono): with a
  // measured stereo depth on camera 0's key point, or with key points in both cameras where camera
  // 1 sees the point too (`twoCameras` only).
  double stereoDepthFraction = 0.0;
  double twoCameraFraction = 0.0;
  double pixelNoise = 0.0;  // pixels, standard deviation of each key-point coordinate
  // Gross outliers: this fraction of the observations has camera 0's key point moved by a
  // uniformly drawn distance in pixels, in a random direction.
  double outlierFraction = 0.0;
  double outlierMinPixels = 20.0;
  double outlierMaxPixels = 40.0;

  // VIO constraints between consecutive key frames: the true relative pose with noise of these
  // standard deviations, which the constraint's uncertainty block states. Key frames carry their
  // true pose as `vioPose`, and `vioPrior` as set here.
  bool vioConstraints = true;
  double vioPositionSigma = 0.01;      // metres
  double vioOrientationSigma = 0.005;  // radians
  bool vioPrior = false;

  // The initial estimate: every key-frame pose but the first moved by exactly this much in a random
  // direction and turned by exactly this angle about a random axis, every point moved by exactly
  // `pointError` in a random direction. Mono observations store their depth from this estimate.
  double keyFramePositionError = 0.0;  // metres
  double keyFrameRotationErrorDegrees = 0.0;
  double pointError = 0.0;  // metres
};

struct SyntheticMap {
  std::unique_ptr<slam::Map> map;
  // Ground truth by id: key frame to world, and point positions.
  std::map<std::int32_t, util::RigidPose> trueKeyFramePoses;
  std::map<std::int32_t, Eigen::Vector3d> truePoints;
  // The (key frame, map point) pairs made gross outliers.
  std::set<std::pair<std::int32_t, std::int32_t>> outliers;
  // Pixels per unit of the key points' coordinates.
  double pixelsPerKeyPointUnit = 1.0;
};

SyntheticMap makeSyntheticMap(const MapSettings& settings);

// Begins a pending key frame after the last one, at the true pose of committed key frame `like`
// (recorded as its truth) with `like` as predecessor, seeing the first `pointCount` map points of
// `like` that another key frame sees too, with `like`'s observations of them; each of those points
// gets an all-zero descriptor when it has none. Fewer when `like` sees fewer such points.
slam::KeyFrame& beginKeyFrameLike(SyntheticMap& map, std::int32_t like, int pointCount);

// Root-mean-square position error (metres) and rotation error (degrees) of the map's committed
// key frames against the truth.
double keyFramePositionRms(const SyntheticMap& map);
double keyFrameRotationRmsDegrees(const SyntheticMap& map);
// Root-mean-square position error (metres) of the map's points against the truth.
double pointPositionRms(const SyntheticMap& map);
// Root-mean-square error, in pixels per coordinate, of every key point of the map's observations
// against its point projected with the map's poses, leaving out the gross outliers.
double reprojectionRmsPixels(const SyntheticMap& map);

}  // namespace synthetic
