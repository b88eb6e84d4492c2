/*
 * Checks how camera poses are derived from a fused pose, first through OutputCameras alone and
 * then through the GnssVioOutput that createGnssVioOutput builds around it. The fixture gives a
 * WGS converter its origin and shares one OutputCameras with the outputs it creates. An output
 * looks into that shared object when a camera pose is asked for, so later changes to it show in
 * the result, and the request fails once the owner has let go.
 */
#include "api/gnss_vio_output.hpp"

#include "api/type_convert.hpp"
#include "util/wgs_to_local_converter.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

constexpr double kHalfSqrt2 = 0.70710678118654752;

// The matrix is written row by row with the offset in the last column, so it acts on column
// vectors.
quillmere::Matrix4 translation(double x, double y, double z) {
  return {{{1, 0, 0, x}, {0, 1, 0, y}, {0, 0, 1, z}, {0, 0, 0, 1}}};
}

// The tests compare cameras only by pointer, so the intrinsics merely have to be plausible: the
// principal point (32, 24) is the middle of a 64 x 48 image.
std::shared_ptr<const quillmere::Camera> anyCamera() {
  return quillmere::Camera::buildPinhole({{{100, 0, 32}, {0, 100, 24}, {0, 0, 1}}}, 64, 48);
}

// A quarter turn about z at (1, 2, 3): a camera 1 m along the output frame's x axis sits 1 m
// along world y.
TEST(OutputCameras, AttachesTheCameraToThePoseOnTheRight) {
  api::OutputCameras cameras;
  cameras.cameraToOutput = {translation(0, 0, 0), translation(1, 0, 0)};
  cameras.cameras = {anyCamera(), anyCamera()};
  quillmere::Pose pose;
  pose.time = 2.5;
  pose.position = {1, 2, 3};
  // Components are in x, y, z, w order. The turn takes the offset (1, 0, 0) to (0, 1, 0), which
  // gives (1, 2 + 1, 3).
  pose.orientation = {0, 0, kHalfSqrt2, kHalfSqrt2};

  const quillmere::CameraPose cameraPose = cameras.cameraPose(1, pose);
  EXPECT_EQ(cameraPose.pose.time, 2.5);
  EXPECT_NEAR(cameraPose.pose.position.x, 1, 1e-12);
  EXPECT_NEAR(cameraPose.pose.position.y, 3, 1e-12);
  EXPECT_NEAR(cameraPose.pose.position.z, 3, 1e-12);
  // A quaternion and its negative are the same rotation, so the sign is left open.
  EXPECT_NEAR(std::abs(cameraPose.pose.orientation.z), kHalfSqrt2, 1e-12);
  // The two cameras are equal in content but separate objects, so the pointer shows that index 1
  // was used.
  EXPECT_EQ(cameraPose.camera, cameras.cameras[1]);
}

TEST(OutputCameras, CameraIndexOutsideEitherListThrows) {
  api::OutputCameras cameras;
  cameras.cameraToOutput = {translation(0, 0, 0), translation(1, 0, 0)};
  cameras.cameras = {anyCamera()};  // camera 1 has a transform but no model yet
  // -1 lies below both lists, 1 is inside the transforms only, and 2 is beyond both.
  for (const int cameraId : {-1, 1, 2}) {
    SCOPED_TRACE(cameraId);
    EXPECT_THROW(cameras.cameraPose(cameraId, quillmere::Pose()), std::out_of_range);
  }
}

class GnssVioOutputTest : public ::testing::Test {
 protected:
  GnssVioOutputTest() : converter_(util::WgsToLocalConverter::create()) {
    quillmere::WgsCoordinates origin;
    origin.latitude = 60.0;
    origin.longitude = 25.0;
    origin.altitude = 10.0;
    // The returned position is dropped: the call is made for the origin it leaves in the
    // converter, which create() needs to turn the fused position back into WGS.
    converter_->toLocal(origin, 1.0, -1.0);
    carrier_->cameraToOutput = {translation(0, 0, 0)};
    carrier_->cameras = {anyCamera()};
    fusedPose_.time = 12.0;
    fusedPose_.position = {100, 200, 5};
    fusedPose_.orientation = {0, 0, 0, 1};
  }

  std::shared_ptr<quillmere::GnssVioOutput> create(const Eigen::Matrix3d& positionCovariance,
                                                   const Eigen::Matrix3d& velocityCovariance) {
    return api::createGnssVioOutput(carrier_,
                                    fusedPose_,
                                    Eigen::Vector3d(0.5, -0.25, 0.125),
                                    positionCovariance,
                                    velocityCovariance,
                                    *converter_);
  }

  std::unique_ptr<util::WgsToLocalConverter> converter_;
  std::shared_ptr<api::OutputCameras> carrier_ = std::make_shared<api::OutputCameras>();
  quillmere::Pose fusedPose_;
};

TEST_F(GnssVioOutputTest, TakesCoordinatesFromTheConverterAndCopiesMatricesRowByRow) {
  Eigen::Matrix3d positionCovariance;
  // The values fill the matrix by rows although Eigen stores it by columns by default. With no
  // symmetry in them, a transposed copy shows: [0][2] must be 3, not 7.
  positionCovariance << 1, 2, 3, 4, 5, 6, 7, 8, 9;
  const Eigen::Matrix3d velocityCovariance = 10.0 * positionCovariance;
  const auto output = create(positionCovariance, velocityCovariance);

  const quillmere::WgsCoordinates expected = converter_->toWgs(Eigen::Vector3d(100, 200, 5));
  EXPECT_EQ(output->coordinates.latitude, expected.latitude);
  EXPECT_EQ(output->coordinates.longitude, expected.longitude);
  EXPECT_EQ(output->coordinates.altitude, expected.altitude);
  EXPECT_EQ(output->orientation.w, 1.0);
  EXPECT_EQ(output->velocity.y, -0.25);
  EXPECT_EQ(output->enuPositionCovariance[0][2], 3.0);
  EXPECT_EQ(output->enuPositionCovariance[2][0], 7.0);
  EXPECT_EQ(output->velocityCovariance[1][2], 60.0);
}

TEST_F(GnssVioOutputTest, EnuCameraPoseIsRelativeToTheGivenOrigin) {
  const auto output = create(Eigen::Matrix3d::Identity(), Eigen::Matrix3d::Identity());
  // The output already exists here, so the 1 m in the expected heights proves that it reads the
  // shared transforms at call time.
  carrier_->cameraToOutput[0] = translation(0, 0, 1);

  struct Case {
    const char* name;
    double northDegrees, eastDegrees, up;  // origin offset from the output's coordinates
    quillmere::Vector3d expected;
  };
  // Moving the origin south, west and down moves the camera north, east and up relative to it. The
  // height is 4 m from the origin plus 1 m from the camera offset, so 5.
  const Case cases[] = {
      {"origin at the output", 0, 0, 0, {0, 0, 1}},
      {"origin south-west and below",
       -0.001,
       -0.002,
       -4,
       {0.002 * converter_->metresPerDegreeLongitude(),
        0.001 * converter_->metresPerDegreeLatitude(),
        5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quillmere::WgsCoordinates origin = output->coordinates;
    origin.latitude += c.northDegrees;
    origin.longitude += c.eastDegrees;
    origin.altitude += c.up;
    const quillmere::CameraPose pose = output->getEnuCameraPose(0, origin);
    EXPECT_EQ(pose.pose.time, 12.0);
    EXPECT_NEAR(pose.pose.position.x, c.expected.x, 1e-6);
    EXPECT_NEAR(pose.pose.position.y, c.expected.y, 1e-6);
    EXPECT_NEAR(pose.pose.position.z, c.expected.z, 1e-6);
  }
  EXPECT_THROW(output->getEnuCameraPose(1, output->coordinates), std::out_of_range);
}

// A GNSS output kept after its output was released (for example after the session has gone)
// answers with an error rather than reading freed camera data.
TEST_F(GnssVioOutputTest, EnuCameraPoseThrowsOnceTheCarrierIsGone) {
  const auto output = create(Eigen::Matrix3d::Identity(), Eigen::Matrix3d::Identity());
  // The fixture held the last owning pointer, so the output itself must not keep the cameras
  // alive. The error differs from the std::out_of_range of a bad index, which is not a
  // std::runtime_error.
  carrier_.reset();
  EXPECT_THROW(output->getEnuCameraPose(0, output->coordinates), std::runtime_error);
}

}  // namespace
