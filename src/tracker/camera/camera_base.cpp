/*
 * Holds the intrinsic matrix and image size common to the camera models, and converts between
 * pixels and normalised points with them. The constructor rejects focal lengths that would spoil
 * the divisions in pixelToNormalized, so the conversions need no checks of their own.
 */
#include "tracker/camera/camera_base.hpp"

#include "util/text.hpp"

#include <cmath>
#include <stdexcept>

namespace tracker {

CameraBase::CameraBase(const api::CameraModelParameters& parameters,
                       int width,
                       int height,
                       double skew,
                       const char* modelName)
    : width_(width), height_(height) {
  const double fx = parameters.focalLengthX;
  const double fy = parameters.focalLengthY;
  // Written to be false for NaN as well.
  if (!(fx > 0.0 && fy > 0.0 && std::isfinite(fx) && std::isfinite(fy))) {
    throw std::runtime_error(util::format(
        "%s camera needs positive focal lengths, calibration has fx %g, fy %g", modelName, fx, fy));
  }
  k_ << fx, skew, parameters.principalPointX, 0.0, fy, parameters.principalPointY, 0.0, 0.0, 1.0;
}

double CameraBase::getFocalLength() const {
  return (k_(0, 0) + k_(1, 1)) / 2.0;
}

void CameraBase::getImageSize(int& width, int& height) const {
  width = width_;
  height = height_;
}

bool CameraBase::isInsideImage(const Eigen::Vector2d& pixel) const {
  // std::round rounds halves away from zero, so -0.5 counts as column -1.
  const double x = std::round(pixel.x());
  const double y = std::round(pixel.y());
  // For width 640, x = 639.4 rounds to 639 and is inside, while 639.5 rounds to 640 and is
  // outside. NaN fails the comparisons and gives false.
  return x >= 0.0 && x < width_ && y >= 0.0 && y < height_;
}

Eigen::Vector2d CameraBase::pixelToNormalized(const Eigen::Vector2d& pixel) const {
  // y comes first because the skew term of x needs it. With fx 500, fy 400, skew 2 and principal
  // point (320, 240), pixel (421, 440) gives y = 0.5, then x = (101 - 1) / 500 = 0.2.
  const double y = (pixel.y() - k_(1, 2)) / k_(1, 1);
  const double x = (pixel.x() - k_(0, 2) - k_(0, 1) * y) / k_(0, 0);
  return Eigen::Vector2d(x, y);
}

Eigen::Vector2d CameraBase::normalizedToPixel(const Eigen::Vector2d& point) const {
  return Eigen::Vector2d(k_(0, 0) * point.x() + k_(0, 1) * point.y() + k_(0, 2),
                         k_(1, 1) * point.y() + k_(1, 2));
}

api::CameraModelParameters CameraBase::intrinsicsRecord(CameraModel model) const {
  api::CameraModelParameters parameters;
  // Must precede the assignments: fields not set below keep these defaults. The skew is not
  // copied, so a model that has one must record it itself.
  api::initCameraModelParameters(parameters);
  parameters.focalLengthX = k_(0, 0);
  parameters.focalLengthY = k_(1, 1);
  parameters.principalPointX = k_(0, 2);
  parameters.principalPointY = k_(1, 2);
  parameters.model = static_cast<int>(model);
  return parameters;
}

}  // namespace tracker
