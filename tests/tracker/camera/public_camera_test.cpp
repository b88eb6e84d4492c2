/*
 * Checks quillmere::Camera, the public wrapper around tracker::Camera, made either by buildPinhole
 * from an intrinsic matrix or by api::createCamera from a tracker camera. The tests cover the
 * intrinsics it reports, its OpenGL projection matrix with and without a rotation, and the mapping
 * between pixels and rays in both directions. The projection is checked first against written-out
 * numbers and then by sending points through it.
 */
#include "tracker/camera/public_camera.hpp"

#include "api/camera_model_parameters.hpp"
#include "api/type_convert.hpp"
#include "tracker/camera/camera.hpp"

#include "support/camera_round_trip.hpp"
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(CameraBuildPinhole, ReadsOnlyFocalLengthsAndPrincipalPoint) {
  // fx != fy catches a swap; the junk entries must not be read.
  const quillmere::Matrix3 intrinsics = {{{500, 7, 320}, {8, 510, 240}, {9, 10, 11}}};
  const std::unique_ptr<quillmere::Camera> camera =
      quillmere::Camera::buildPinhole(intrinsics, 640, 480);
  // The off-diagonal 7 and 8 become 0 and the last row becomes 0, 0, 1, whatever was passed in.
  const quillmere::Matrix3 expected = {{{500, 0, 320}, {0, 510, 240}, {0, 0, 1}}};
  EXPECT_EQ(camera->getIntrinsicMatrix(), expected);

  // No distortion: a ray a tenth off the axis lands a tenth of the focal length away.
  quillmere::PixelCoordinates pixel;
  // 320 + 500 * 0.1 = 370 across; y stays at the principal point's 240.
  ASSERT_TRUE(camera->rayToPixel({0.1, 0, 1}, pixel));
  EXPECT_NEAR(pixel.x, 370, 1e-3);
  EXPECT_NEAR(pixel.y, 240, 1e-3);
}

TEST(CameraProjectionMatrixOpenGL, MatchesTheTextbookMatrixWithoutRotation) {
  const quillmere::Matrix3 intrinsics = {{{500, 0, 320}, {0, 500, 240}, {0, 0, 1}}};
  const quillmere::Matrix4 projection =
      quillmere::Camera::buildPinhole(intrinsics, 640, 480)->getProjectionMatrixOpenGL(0.1, 100);
  // 2 * 500 / 640 = 1.5625 across. The y scale is negative because image rows run down while
  // device y runs up. The principal point is the image centre, so the third column has no offsets.
  // The last row makes w equal to z: the camera looks along +z. At z = 0.1 the depth is (10.01 -
  // 20) / 99.9 / 0.1 = -1, the near plane.
  const quillmere::Matrix4 expected = {{{1.5625, 0, 0, 0},
                                        {0, -500.0 / 240.0, 0, 0},
                                        {0, 0, 100.1 / 99.9, -20.0 / 99.9},
                                        {0, 0, 1, 0}}};
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      EXPECT_NEAR(projection[row][column], expected[row][column], 1e-12) << row << ", " << column;
    }
  }
}

// With a rectifying rotation the camera's rays are turned: a point seen at pixel (u, v) at depth
// d along the model's own axis must land at the normalised device coordinates of that pixel and
// depth. Taking R instead of its transpose fails this.
TEST(CameraProjectionMatrixOpenGL, MapsPixelsAndClipDepthsOfARotatedCamera) {
  constexpr int kWidth = 64;
  constexpr int kHeight = 48;
  constexpr double kNear = 0.5;
  constexpr double kFar = 20.0;
  const Eigen::Matrix3d rotation =
      Eigen::AngleAxisd(0.4, Eigen::Vector3d(0.3, 1.0, -0.2).normalized()).toRotationMatrix();
  api::CameraModelParameters parameters;
  // Unequal focal lengths and a principal point away from the centre (32, 24) bring the offset
  // terms into play: a point on the model's axis lands at x = 2 * 31.5 / 64 - 1 = -0.0156, not at
  // 0.
  parameters.focalLengthX = 40;
  parameters.focalLengthY = 42;
  parameters.principalPointX = 31.5;
  parameters.principalPointY = 22.0;
  const std::unique_ptr<quillmere::Camera> camera =
      api::createCamera(tracker::Camera::build(parameters, kWidth, kHeight, &rotation));
  const Eigen::Matrix4d projection = api::toEigen(camera->getProjectionMatrixOpenGL(kNear, kFar));
  const Eigen::Matrix3d k = api::toEigen(camera->getIntrinsicMatrix());

  struct Case {
    double u, v, depth;
    Eigen::Vector3d expected;  // normalised device coordinates
  };
  // Corners are the outer edges 0 and 64, not the last pixel's index 63. The top left maps to (-1,
  // 1), near to -1 and far to 1; the last case uses the image centre, not the principal point.
  const Case cases[] = {
      {0, 0, kNear, {-1, 1, -1}},
      {kWidth, kHeight, kFar, {1, -1, 1}},
      {kWidth, 0, kNear, {1, 1, -1}},
      {kWidth / 2.0, kHeight / 2.0, kFar, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.u << ", " << c.v << " at " << c.depth);
    // k.inverse() gives a point with z = 1, so scaling by the depth puts it at that distance along
    // the model's axis, not along the ray.
    const Eigen::Vector3d modelPoint = c.depth * (k.inverse() * Eigen::Vector3d(c.u, c.v, 1));
    // The rotation takes the point from the model's frame to that of the camera's rays, so the
    // projection has to undo it before applying the intrinsics.
    const Eigen::Vector4d clip = projection * (rotation * modelPoint).homogeneous();
    const Eigen::Vector3d ndc = clip.head<3>() / clip.w();
    EXPECT_LT((ndc - c.expected).norm(), 1e-9) << ndc.transpose();
  }
}

TEST(Camera, PixelToRayAndRayToPixelRoundTripForEveryModel) {
  for (const testsupport::NamedCamera& named : testsupport::camerasOfEveryModel()) {
    SCOPED_TRACE(named.name);
    const std::unique_ptr<quillmere::Camera> camera = api::createCamera(named.camera);
    int tested = 0;
    for (float y = 0.5f; y < testsupport::kTestImageHeight; y += 4.0f) {
      for (float x = 0.5f; x < testsupport::kTestImageWidth; x += 4.0f) {
        quillmere::Vector3d ray;
        // Some models refuse part of the image, so such pixels are skipped; the count below makes
        // sure that at least one was tested.
        if (!camera->pixelToRay({x, y}, ray)) continue;
        ++tested;
        quillmere::PixelCoordinates back;
        ASSERT_TRUE(camera->rayToPixel(ray, back)) << x << ", " << y;
        EXPECT_NEAR(back.x, x, 1e-3);
        EXPECT_NEAR(back.y, y, 1e-3);
      }
    }
    EXPECT_GT(tested, 0);
  }
}

TEST(Camera, RayToPixelLeavesThePixelAloneWhenItCannotProject) {
  const quillmere::Matrix3 intrinsics = {{{500, 0, 320}, {0, 500, 240}, {0, 0, 1}}};
  const std::unique_ptr<quillmere::Camera> camera =
      quillmere::Camera::buildPinhole(intrinsics, 640, 480);
  // Values that no successful projection here would produce by chance, so that any write shows.
  quillmere::PixelCoordinates pixel = {-3, -4};
  EXPECT_FALSE(camera->rayToPixel({0, 0, -1}, pixel));
  EXPECT_EQ(pixel.x, -3);
  EXPECT_EQ(pixel.y, -4);
}

}  // namespace
