#include "tracker/camera/stereo_rectifier.hpp"

#include "api/camera_model_parameters.hpp"
#include "codegen/tracker_rectification_parameters.hpp"
#include "codegen/tracker_stereo_parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "util/diagnostics.hpp"

#include <Eigen/LU>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/matx.hpp>

#include <cmath>
#include <stdexcept>

namespace tracker {

namespace {

// The input camera matrix of one source: its intrinsics with both focal lengths scaled by the
// zoom, which stereoRectify then passes on to the rectified cameras.
// The transpose of a 3x3 OpenCV matrix, as Eigen.
Eigen::Matrix3d transposed(const cv::Matx33d& matrix) {
  Eigen::Matrix3d result;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      result(r, c) = matrix(c, r);
    }
  }
  return result;
}

cv::Matx33d zoomedCameraMatrix(const api::CameraModelParameters& camera, float zoom) {
  return cv::Matx33d(zoom * camera.focalLengthX,
                     0.0,
                     camera.principalPointX,
                     0.0,
                     zoom * camera.focalLengthY,
                     camera.principalPointY,
                     0.0,
                     0.0,
                     1.0);
}

class StereoRectifierImpl final : public StereoRectifier {
 public:
  StereoRectifierImpl(int width,
                      int height,
                      const api::CameraModelParameters& first,
                      const api::CameraModelParameters& second,
                      const std::vector<Eigen::Matrix4d>& imuToCameras,
                      const odometry::TrackerRectificationParameters& parameters) {
    const Eigen::Matrix4d firstToSecond = imuToCameras.at(1) * imuToCameras.at(0).inverse();
    const Eigen::Vector3d translation = firstToSecond.topRightCorner<3, 1>();
    if (translation.norm() == 0.0) {
      throw std::runtime_error("Stereo rectifier requires non-zero translation between cameras.");
    }
    const Eigen::Matrix3d firstToSecondRotation = firstToSecond.topLeftCorner<3, 3>();
    cv::Matx33d rotation;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        rotation(r, c) = firstToSecondRotation(r, c);
      }
    }
    // The sources' distortion is removed by the undistorters through the camera models.
    const std::vector<double> noDistortion(5, 0.0);
    cv::Matx33d rectification[2];
    cv::Matx34d projection[2];
    cv::Matx44d q;
    cv::stereoRectify(zoomedCameraMatrix(first, parameters.rectificationZoom),
                      noDistortion,
                      zoomedCameraMatrix(second, parameters.rectificationZoom),
                      noDistortion,
                      cv::Size(width, height),
                      rotation,
                      cv::Vec3d(translation.x(), translation.y(), translation.z()),
                      rectification[0],
                      rectification[1],
                      projection[0],
                      projection[1],
                      q,
                      cv::CALIB_ZERO_DISPARITY,
                      -1.0,
                      cv::Size());
    const double inverseBaseline = q(3, 2);

    float scale = 1.0f;
    int targetWidth = width;
    int targetHeight = height;
    if (parameters.rectificationTargetWidth >= 1) {
      scale = static_cast<float>(parameters.rectificationTargetWidth) / static_cast<float>(width);
      targetWidth = parameters.rectificationTargetWidth;
      targetHeight = static_cast<int>(std::floor(static_cast<float>(height) * scale + 0.5f));
    }

    Eigen::Matrix4d rectifiedQ = Eigen::Matrix4d::Zero();
    double principalPointX[2];
    for (int i = 0; i < 2; ++i) {
      const cv::Matx34d& p = projection[i];
      api::CameraModelParameters record;
      api::initCameraModelParameters(record);
      record.focalLengthX = scale * p(0, 0);
      record.focalLengthY = scale * p(1, 1);
      // The two images move apart (or together) by the horizontal shift.
      const double direction = i == 0 ? 1.0 : -1.0;
      record.principalPointX = scale * p(0, 2) + direction *
                                                     parameters.rectificationShiftHorizontal *
                                                     record.focalLengthX;
      record.principalPointY =
          scale * p(1, 2) + parameters.rectificationShiftVertical * record.focalLengthY;
      record.model = static_cast<int>(parameters.rectificationCylindrical ? CameraModel::CYLINDRICAL
                                                                          : CameraModel::PINHOLE);
      // stereoRectify's R turns unrectified rays into rectified ones; the camera turns its own
      // rays back with the transpose.
      const Eigen::Matrix3d unrectify = transposed(rectification[i]);
      cameras_[i] = Camera::build(record, targetWidth, targetHeight, &unrectify);
      principalPointX[i] = record.principalPointX;
      if (i == 0) {
        rectifiedQ(0, 0) = 1.0;
        rectifiedQ(1, 1) = 1.0;
        rectifiedQ(0, 3) = -record.principalPointX;
        rectifiedQ(1, 3) = -record.principalPointY;
        rectifiedQ(2, 3) = record.focalLengthX;
        rectifiedQ(3, 2) = inverseBaseline;
      }
    }
    // The disparity of a point at infinity is the principal points' horizontal offset.
    rectifiedQ(3, 3) = (principalPointX[0] - principalPointX[1]) * -inverseBaseline;

    // Rotate the points from rectified camera 0 back into its unrectified frame.
    Eigen::Matrix4d unrectifyFirst = Eigen::Matrix4d::Identity();
    unrectifyFirst.topLeftCorner<3, 3>() = transposed(rectification[0]);
    disparityToDepth_ = unrectifyFirst * rectifiedQ;
  }

  std::pair<std::shared_ptr<const Camera>, std::shared_ptr<const Camera>> getRectifiedCameras()
      const override {
    return {cameras_[0], cameras_[1]};
  }

  Eigen::Matrix4d getDisparityToDepthMatrix() const override { return disparityToDepth_; }

 private:
  Eigen::Matrix4d disparityToDepth_;
  std::shared_ptr<const Camera> cameras_[2];
};

}  // namespace

std::unique_ptr<StereoRectifier> StereoRectifier::create(
    int width,
    int height,
    const api::CameraModelParameters& first,
    const api::CameraModelParameters& second,
    const std::vector<Eigen::Matrix4d>& imuToCameras,
    const odometry::TrackerStereoParameters& stereo,
    const odometry::TrackerRectificationParameters& parameters) {
  if (!stereo.useStereo) {
    return nullptr;
  }
  return std::make_unique<StereoRectifierImpl>(
      width, height, first, second, imuToCameras, parameters);
}

}  // namespace tracker
