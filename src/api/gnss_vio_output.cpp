/*
 * Builds the GNSS view of a fused pose and answers camera pose queries relative to an origin
 * chosen by the caller. The factory converts the local position to WGS coordinates once; a query
 * turns them back into east-north-up metres and lets the shared camera data attach the camera.
 * Queries work only while the carrying output is alive.
 */
#include "api/gnss_vio_output.hpp"

#include "api/type_convert.hpp"
#include "util/wgs_to_local_converter.hpp"

#include <stdexcept>
#include <utility>

namespace api {

namespace {

class GnssVioOutputImpl final : public quillmere::GnssVioOutput {
 public:
  // Only the time of the pose is taken here. The factory fills the inherited public fields
  // afterwards, and getEnuCameraPose depends on them.
  GnssVioOutputImpl(std::weak_ptr<const OutputCameras> carrier,
                    const quillmere::Pose& fusedPose,
                    double metresPerDegreeLatitude,
                    double metresPerDegreeLongitude)
      : carrier_(std::move(carrier)),
        time_(fusedPose.time),
        metresPerDegreeLatitude_(metresPerDegreeLatitude),
        metresPerDegreeLongitude_(metresPerDegreeLongitude) {}

  quillmere::CameraPose getEnuCameraPose(
      std::int32_t cameraId, const quillmere::WgsCoordinates& enuOrigin) const override {
    // The locked pointer keeps the camera data alive until the call returns, even if the output is
    // released meanwhile.
    const std::shared_ptr<const OutputCameras> carrier = carrier_.lock();
    if (!carrier) {
      throw std::runtime_error(
          "getEnuCameraPose: the output that carried this GNSS output has been released");
    }
    // The scales of the session's converter (fixed at its first fix), not recomputed for
    // `enuOrigin`, so that the result agrees with the session's own local frame.
    quillmere::Pose enuPose;
    enuPose.time = time_;
    // Degree differences are scaled linearly. With 111000 metres per degree of latitude, a point
    // 0.001 degrees north of the origin gets y = 111.
    enuPose.position.x = (coordinates.longitude - enuOrigin.longitude) * metresPerDegreeLongitude_;
    enuPose.position.y = (coordinates.latitude - enuOrigin.latitude) * metresPerDegreeLatitude_;
    enuPose.position.z = coordinates.altitude - enuOrigin.altitude;
    enuPose.orientation = orientation;
    return carrier->cameraPose(cameraId, enuPose);
  }

 private:
  const std::weak_ptr<const OutputCameras> carrier_;
  const double time_;  // of the carrying output's pose
  const double metresPerDegreeLatitude_;
  const double metresPerDegreeLongitude_;
};

}  // namespace

quillmere::CameraPose OutputCameras::cameraPose(std::int32_t cameraId,
                                                const quillmere::Pose& pose) const {
  // A negative index turns into a huge size_t and fails the check as well.
  const quillmere::Matrix4& cameraToOutputMatrix = cameraToOutput.at(cameraId);
  const std::shared_ptr<const quillmere::Camera>& camera = cameras.at(cameraId);
  // The product applies right to left: camera to output frame, then output frame to world. Without
  // rotation, a camera offset of 0.1 along x and a pose at x = 10 give 10.1.
  const Eigen::Matrix4d cameraToWorld = poseToMatrix(pose) * toEigen(cameraToOutputMatrix);
  return {quillmere::Pose::fromMatrix(pose.time, toMatrix4(cameraToWorld)), camera};
}

std::shared_ptr<quillmere::GnssVioOutput> createGnssVioOutput(
    std::weak_ptr<const OutputCameras> carrier,
    const quillmere::Pose& fusedPose,
    const Eigen::Vector3d& velocity,
    const Eigen::Matrix3d& positionCovariance,
    const Eigen::Matrix3d& velocityCovariance,
    const util::WgsToLocalConverter& converter) {
  // The scales are copied as numbers, so the result does not need the converter after this call.
  auto output = std::make_shared<GnssVioOutputImpl>(std::move(carrier),
                                                    fusedPose,
                                                    converter.metresPerDegreeLatitude(),
                                                    converter.metresPerDegreeLongitude());
  output->coordinates = converter.toWgs(toEigen(fusedPose.position));
  output->orientation = fusedPose.orientation;
  output->velocity = toVector3d(velocity);
  output->enuPositionCovariance = toMatrix3(positionCovariance);
  output->velocityCovariance = toMatrix3(velocityCovariance);
  return output;
}

}  // namespace api
