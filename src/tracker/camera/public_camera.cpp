#include "tracker/camera/public_camera.hpp"

#include "api/camera_model_parameters.hpp"
#include "api/type_convert.hpp"
#include "tracker/camera/camera.hpp"
#include "util/diagnostics.hpp"

#include <utility>

namespace api {

namespace {

class CameraImpl final : public quillmere::Camera {
 public:
  explicit CameraImpl(std::shared_ptr<const tracker::Camera> model) : model_(std::move(model)) {
    QUILLMERE_CHECK(model_);
  }

  bool pixelToRay(const quillmere::PixelCoordinates& pixel,
                  quillmere::Vector3d& ray) const override {
    // Models that fail may leave their output untouched: start from zeros, not garbage.
    Eigen::Vector3d modelRay = Eigen::Vector3d::Zero();
    const bool valid = model_->pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), modelRay);
    ray = toVector3d(modelRay);
    return valid;
  }

  bool rayToPixel(const quillmere::Vector3d& ray,
                  quillmere::PixelCoordinates& pixel) const override {
    Eigen::Vector2d modelPixel;
    if (!model_->rayToPixel(toEigen(ray), modelPixel)) return false;
    pixel.x = static_cast<float>(modelPixel.x());
    pixel.y = static_cast<float>(modelPixel.y());
    return true;
  }

  quillmere::Matrix3 getIntrinsicMatrix() const override { return toMatrix3(intrinsics()); }

  // With B = K·Rᵀ (K the intrinsics, R the model's rotation) a camera point p has the pixel
  // (B0·p, B1·p) / (B2·p). Row 0 gives clip x = 2u/w − 1 and row 1 clip y = 1 − 2v/h after the
  // division by w_clip = B2·p; row 2 maps the depth B2·p = n to −1 and f to +1.
  quillmere::Matrix4 getProjectionMatrixOpenGL(double nearClip, double farClip) const override {
    int width = 0;
    int height = 0;
    model_->getImageSize(width, height);
    const Eigen::Matrix3d b = intrinsics() * model_->getRotation().transpose();
    Eigen::Matrix4d projection = Eigen::Matrix4d::Zero();
    projection.block<1, 3>(0, 0) = (2.0 / width) * b.row(0) - b.row(2);
    projection.block<1, 3>(1, 0) = -(2.0 / height) * b.row(1) + b.row(2);
    projection.block<1, 3>(2, 0) = ((nearClip + farClip) / (farClip - nearClip)) * b.row(2);
    projection(2, 3) = -2.0 * farClip * nearClip / (farClip - nearClip);
    projection.block<1, 3>(3, 0) = b.row(2);
    return toMatrix4(projection);
  }

 private:
  Eigen::Matrix3d intrinsics() const {
    const CameraModelParameters parameters = model_->getParameters();
    Eigen::Matrix3d k;
    k << parameters.focalLengthX, 0.0, parameters.principalPointX,  //
        0.0, parameters.focalLengthY, parameters.principalPointY,   //
        0.0, 0.0, 1.0;
    return k;
  }

  const std::shared_ptr<const tracker::Camera> model_;
};

}  // namespace

std::unique_ptr<quillmere::Camera> createCamera(std::shared_ptr<const tracker::Camera> model) {
  return std::make_unique<CameraImpl>(std::move(model));
}

}  // namespace api

namespace quillmere {

std::unique_ptr<Camera> Camera::buildPinhole(const Matrix3& intrinsics, int width, int height) {
  api::CameraModelParameters parameters;
  parameters.focalLengthX = intrinsics[0][0];
  parameters.focalLengthY = intrinsics[1][1];
  parameters.principalPointX = intrinsics[0][2];
  parameters.principalPointY = intrinsics[1][2];
  parameters.model = static_cast<int>(tracker::CameraModel::PINHOLE);
  return api::createCamera(tracker::Camera::build(parameters, width, height));
}

}  // namespace quillmere
