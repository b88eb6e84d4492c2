#pragma once

#include "slam/orb_descriptor.hpp"
#include "util/rigid_pose.hpp"

#include <Eigen/Core>
#include <opencv2/core/types.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace cv {
class Mat;
}

namespace odometry {
struct SlamFeatureParameters;
struct SlamMapParameters;
}  // namespace odometry

namespace tracker {
struct FrameSet;
struct TrackerSettings;
}  // namespace tracker

namespace slam {

class Map;
struct Camera;
struct KeyFrame;
struct Observation;

// Makes the new map points of a key frame under construction from its ORB points: by matching
// them with the previous key frame's (one camera), or by following them into the second camera
// of a stereo pair or reading their depth (stereo or depth camera). Each new point gets one
// observation of the key frame and one descriptor record per ORB descriptor. Used by one thread
// at a time (the SLAM thread); every working list is reused from call to call.
class KeyFramePointTriangulator {
 public:
  virtual ~KeyFramePointTriangulator() = default;

  // One camera: `matches` pair current points (queryIdx, into `currentFeatures`) with previous
  // ones (trainIdx, into `previousFeatures`); `currentFromPrevious` maps the previous key frame's
  // camera coordinates into the current one's. A match becomes a point when its two rays meet in
  // front of both cameras (at any distance) and both reprojection errors on the normalised image
  // plane stay within `maxTriangulationReprojectionError`. Of the matches that share a previous
  // or a current point only the one with the smallest error makes a point. `matches` is left
  // with the matches that made points, by increasing error (in `distance`); returns their number.
  // An index outside its feature list throws std::out_of_range.
  virtual std::size_t triangulateMatchedFeatures(Map& map,
                                                 const Camera& camera,
                                                 std::vector<cv::DMatch>& matches,
                                                 const std::vector<OrbPoint>& previousFeatures,
                                                 const std::vector<OrbPoint>& currentFeatures,
                                                 float focalLength,
                                                 const util::RigidPose& currentFromPrevious,
                                                 KeyFrame& keyFrame) = 0;

  // Stereo or depth: `features` are ORB points of the image of `cameraA` (the frame set's first
  // image). With a depth image on that frame (and `stereoObservations` off) each point takes its
  // depth from it; otherwise it is followed by optical flow into the image of `cameraB` and the
  // two rays are triangulated, within `triangulationMinDist` and `triangulationMaxDist` of camera
  // A either way. With `matchNonStereoOverlapKeyPoints` points outside the stereo overlap are
  // copied to `nonOverlapFeatures` instead. `features` keeps the points that made map points, in
  // order, and `newMapPointIds` their ids, index by index; returns their number. Throws
  // std::out_of_range when optical flow needs the frames' images and the frame set has fewer
  // than two tracked frames, std::invalid_argument when those frames have no images.
  virtual std::size_t triangulateTrackedFeatures(Map& map,
                                                 const tracker::FrameSet& frameSet,
                                                 const Camera& cameraA,
                                                 const Camera& cameraB,
                                                 std::vector<OrbPoint>& features,
                                                 float focalLength,
                                                 std::vector<OrbPoint>& nonOverlapFeatures,
                                                 std::vector<std::int32_t>& newMapPointIds,
                                                 KeyFrame& keyFrame) = 0;

  // A debug rendering: `image` itself (sharing its pixels), nothing drawn; `secondImage` (may be
  // null) is not used.
  virtual cv::Mat debugImage(const cv::Mat& image, const cv::Mat* secondImage) const = 0;

  // Makes a map point of `point` (metres, coordinates of the camera whose extrinsic pose is
  // `cameraPose`) seen by `keyFrame`: a pending one when the key frame is the map's pending key
  // frame, with the next id of the shared counter, a descriptor record per descriptor of
  // `feature` (view direction, log scale from `focalLength` in pixels) and the key frame's
  // observation of it, which is returned for the caller to fill.
  virtual Observation& addPoint(Map& map,
                                KeyFrame& keyFrame,
                                const util::RigidPose& cameraPose,
                                const Eigen::Vector3d& point,
                                const OrbPoint& feature,
                                float focalLength) = 0;

  // `frameSet` (configured) tells the stereo overlap: the rectangle of camera 0's image that
  // camera 1 sees. `nextMapPointId` is the counter shared by everything that makes map points;
  // it, `slam`, `features` and the tracker block of `tracker` must outlive the triangulator.
  static std::unique_ptr<KeyFramePointTriangulator> create(
      const tracker::FrameSet& frameSet,
      std::int32_t& nextMapPointId,
      const odometry::SlamMapParameters& slam,
      const odometry::SlamFeatureParameters& features,
      const tracker::TrackerSettings& tracker);
};

// Where two viewing rays meet: `firstBearing` and `secondBearing` are unit bearings in their
// cameras, `firstFromSecond` maps second-camera coordinates into the first camera's (its
// translation is the second camera's centre there). Of the four sign combinations of the depths
// along the rays, the closest approach must be the one with both depths positive; the point is
// then the depth-weighted mean of the closest points of the two rays, in first-camera
// coordinates, and is kept when its distance d from the first camera has
// minDistance < d <= maxDistance. False for parallel rays, rays that meet behind a camera and
// points outside the distance limits (`point` is then unspecified). Pure; any thread.
bool triangulateRays(const Eigen::Vector3d& firstBearing,
                     const Eigen::Vector3d& secondBearing,
                     const Eigen::Matrix4d& firstFromSecond,
                     double minDistance,
                     double maxDistance,
                     Eigen::Vector3d& point);

}  // namespace slam
