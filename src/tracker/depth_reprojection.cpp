/*
 * Lifts pixels to 3-D with a depth frame, moves the points by one fixed 4x4 transform and projects
 * them again. Both outputs are filled with the fallback first, so an early return or a skipped
 * point still leaves a complete entry.
 */
#include "tracker/depth_reprojection.hpp"

#include "tracker/camera/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/rgbd_depth_frame_maker.hpp"
#include "tracker/tracker_image.hpp"

#include <Eigen/Geometry>

#include <memory>

namespace tracker {

void trackByDepthReprojection(const DepthFrameImage& source,
                              const std::vector<cv::Point2f>& points,
                              std::vector<cv::Point2f>& projected,
                              std::vector<Feature::Status>& status) {
  projected.assign(points.begin(), points.end());
  status.assign(points.size(), Feature::Status::FLOW);
  const std::shared_ptr<DepthFrame> depthFrame = source.getDepthFrame();
  if (!depthFrame->hasDepthBitmap()) {
    return;
  }
  const std::shared_ptr<const Camera> depthCamera = depthFrame->getDepthCamera();
  if (!depthCamera) {
    return;
  }
  const Eigen::Matrix4d& firstToSecond = source.getDepthFrameSource().getFirstToSecond();
  for (size_t i = 0; i < points.size(); ++i) {
    Eigen::Vector3d point;
    // The negated comparison skips a NaN depth as well as zero and negative ones.
    if (!(depthFrame->getPoint(points[i], point) > 0.0f)) {
      continue;
    }
    const Eigen::Vector4d moved = firstToSecond * point.homogeneous();
    Eigen::Vector2d pixel;
    // Dividing by the fourth coordinate turns the homogeneous result back into a 3-D point.
    if (depthCamera->rayToPixel(moved.head<3>() / moved(3), pixel)) {
      projected[i] = cv::Point2f(static_cast<float>(pixel.x()), static_cast<float>(pixel.y()));
      status[i] = Feature::Status::TRACKED;
    }
  }
}

}  // namespace tracker
