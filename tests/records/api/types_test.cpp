/*
 * Checks the public pose, camera and matrix types through round trips and through matrices written
 * out by hand. One table of poses feeds both the pose round trip and the camera inverse test, so a
 * pose added there runs through both. The ray tests share a fixture with one pinhole camera at a
 * fixed pose, and the last tests cover conversion to and from Eigen types. Round trips alone would
 * miss a convention error made the same way in both directions, so fixed expected values stand
 * beside them.
 */
#include "api/types.hpp"

#include "api/type_convert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

constexpr double kHalfSqrt2 = 0.70710678118654752;  // cos and sin of 45 degrees

quillmere::Pose makePose(double time, quillmere::Vector3d position, quillmere::Quaternion q) {
  quillmere::Pose pose;
  pose.time = time;
  pose.position = position;
  pose.orientation = q;
  return pose;
}

// A quaternion and its negative are the same rotation.
double quaternionDistance(const quillmere::Quaternion& a, const quillmere::Quaternion& b) {
  // Largest component difference between a and sign * b, so a sign of -1 compares a with the
  // negated quaternion.
  const auto distance = [&](double sign) {
    return std::max({std::abs(a.x - sign * b.x),
                     std::abs(a.y - sign * b.y),
                     std::abs(a.z - sign * b.z),
                     std::abs(a.w - sign * b.w)});
  };
  return std::min(distance(1.0), distance(-1.0));
}

struct PoseCase {
  const char* name;
  quillmere::Pose pose;
};

// Rotations that take every branch of the matrix-to-quaternion conversion (positive trace, and
// each largest diagonal element), and a negative w, which comes back negated.
std::vector<PoseCase> poseCases() {
  // Length of the "general" quaternion, the square root of 0.99. Dividing by it makes a unit
  // quaternion, without which the matrix would not be a pure rotation and the round trip would not
  // return the same values.
  const double n = std::sqrt(0.3 * 0.3 + 0.5 * 0.5 + 0.7 * 0.7 + 0.4 * 0.4);
  // The rotation part of a unit quaternion has trace 4 w^2 - 1: 3 for the identity, -1 for the
  // half turns and about -0.35 for "general", whose largest component is z, so there the third
  // diagonal element is the largest.
  return {
      {"identity at the origin", makePose(0.0, {0, 0, 0}, {0, 0, 0, 1})},
      {"quarter turn about z", makePose(1.5, {1, 2, 3}, {0, 0, kHalfSqrt2, kHalfSqrt2})},
      {"half turn about x", makePose(2.0, {-4, 0.5, 9}, {1, 0, 0, 0})},
      {"half turn about y", makePose(2.0, {0, 0, 0}, {0, 1, 0, 0})},
      {"half turn about z", makePose(2.0, {0, 0, 0}, {0, 0, 1, 0})},
      {"general", makePose(-3.25, {0.1, -0.2, 0.3}, {0.3 / n, -0.5 / n, 0.7 / n, 0.4 / n})},
      {"negative w", makePose(7.0, {5, 6, 7}, {0.5, 0.5, -0.5, -0.5})},
  };
}

TEST(Pose, FromMatrixOfAsMatrixGivesThePoseBack) {
  for (const PoseCase& c : poseCases()) {
    SCOPED_TRACE(c.name);
    const quillmere::Matrix4 matrix = c.pose.asMatrix();
    // Exact, because the bottom row of a rigid transform is constant and carries no rounding.
    EXPECT_EQ(matrix[3], (std::array<double, 4>{0, 0, 0, 1}));
    // The matrix holds no time, so it has to be handed over separately.
    const quillmere::Pose back = quillmere::Pose::fromMatrix(c.pose.time, matrix);
    EXPECT_EQ(back.time, c.pose.time);
    EXPECT_NEAR(back.position.x, c.pose.position.x, 1e-12);
    EXPECT_NEAR(back.position.y, c.pose.position.y, 1e-12);
    EXPECT_NEAR(back.position.z, c.pose.position.z, 1e-12);
    EXPECT_LT(quaternionDistance(back.orientation, c.pose.orientation), 1e-12);
  }
}

// The identity case catches a misplaced translation; the quarter turn catches a transposed
// (world-to-local) rotation and an orientation read in w-first order.
TEST(Pose, AsMatrixIsLocalToWorld) {
  struct Case {
    const char* name;
    quillmere::Pose pose;
    quillmere::Matrix4 expected;
  };
  const Case cases[] = {
      {"identity orientation",
       makePose(0, {1, 2, 3}, {0, 0, 0, 1}),
       {{{1, 0, 0, 1}, {0, 1, 0, 2}, {0, 0, 1, 3}, {0, 0, 0, 1}}}},
      {"quarter turn about z takes local x to world y",
       makePose(0, {0, 0, 0}, {0, 0, kHalfSqrt2, kHalfSqrt2}),
       {{{0, -1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const quillmere::Matrix4 matrix = c.pose.asMatrix();
    for (int row = 0; row < 4; ++row) {
      for (int column = 0; column < 4; ++column) {
        // The tolerance covers rounding only: the square of kHalfSqrt2 is not exactly one half, so
        // the zeros and ones of the quarter turn may be off in the last digits.
        EXPECT_NEAR(matrix[row][column], c.expected[row][column], 1e-15) << row << ", " << column;
      }
    }
  }
}

TEST(CameraPose, WorldToCameraInvertsCameraToWorld) {
  for (const PoseCase& c : poseCases()) {
    SCOPED_TRACE(c.name);
    quillmere::CameraPose cameraPose;
    cameraPose.pose = c.pose;
    // Read from right to left, this goes from camera to world and back to camera, so it must be
    // the identity.
    const Eigen::Matrix4d product = api::toEigen(cameraPose.getWorldToCameraMatrix()) *
                                    api::toEigen(cameraPose.getCameraToWorldMatrix());
    EXPECT_TRUE(product.isIdentity(1e-12)) << product;
  }
}

class CameraPoseRays : public ::testing::Test {
 protected:
  CameraPoseRays() {
    const quillmere::Matrix3 intrinsics = {{{400, 0, 32}, {0, 420, 24}, {0, 0, 1}}};
    cameraPose_.camera = quillmere::Camera::buildPinhole(intrinsics, 64, 48);
    // Looks along world x: camera z is world x, camera x is world -y, camera y is world -z.
    const quillmere::Matrix4 cameraToWorld = {
        {{0, 0, 1, 10}, {-1, 0, 0, 20}, {0, -1, 0, 30}, {0, 0, 0, 1}}};
    // The columns of the rotation are the camera axes in world coordinates, and the last column
    // puts the camera at (10, 20, 30), three different values so that swapped axes show.
    cameraPose_.pose = quillmere::Pose::fromMatrix(4.0, cameraToWorld);
  }

  quillmere::CameraPose cameraPose_;
};

TEST_F(CameraPoseRays, PixelToWorldRotatesTheRayIntoTheWorld) {
  quillmere::Vector3d origin;
  quillmere::Vector3d direction;
  ASSERT_TRUE(cameraPose_.pixelToWorld({32, 24}, origin, direction));
  EXPECT_NEAR(origin.x, 10, 1e-12);
  EXPECT_NEAR(origin.y, 20, 1e-12);
  EXPECT_NEAR(origin.z, 30, 1e-12);
  // The principal point looks along the optical axis, world x.
  EXPECT_NEAR(direction.x, 1.0, 1e-12);
  // A ray left in camera coordinates would be (0, 0, 1) and fail here.
  EXPECT_NEAR(direction.y, 0.0, 1e-12);
  EXPECT_NEAR(direction.z, 0.0, 1e-12);
}

TEST_F(CameraPoseRays, WorldToPixelUndoesPixelToWorld) {
  const quillmere::PixelCoordinates pixels[] = {{32, 24}, {0, 0}, {63, 47}, {5.25f, 40.5f}};
  for (const quillmere::PixelCoordinates& pixel : pixels) {
    SCOPED_TRACE(testing::Message() << pixel.x << ", " << pixel.y);
    quillmere::Vector3d origin;
    quillmere::Vector3d direction;
    ASSERT_TRUE(cameraPose_.pixelToWorld(pixel, origin, direction));
    // Any positive distance along the ray projects to the same pixel; 3 is arbitrary. For pixel
    // (0, 0) the direction is proportional to (1, 32/400, 24/420).
    const quillmere::Vector3d point = {
        origin.x + 3.0 * direction.x, origin.y + 3.0 * direction.y, origin.z + 3.0 * direction.z};
    quillmere::PixelCoordinates back;
    ASSERT_TRUE(cameraPose_.worldToPixel(point, back));
    EXPECT_NEAR(back.x, pixel.x, 1e-4);
    EXPECT_NEAR(back.y, pixel.y, 1e-4);
  }
}

TEST_F(CameraPoseRays, WorldToPixelRejectsAPointBehindTheCamera) {
  // Marker values that must survive, since a failed projection leaves its output untouched.
  quillmere::PixelCoordinates pixel = {-7, -7};
  // The camera sits at x = 10 looking along +x, so this point has depth -10. It lies on the
  // optical axis, and dividing without a depth check would give the plausible pixel (32, 24).
  EXPECT_FALSE(cameraPose_.worldToPixel({0, 20, 30}, pixel));
  EXPECT_EQ(pixel.x, -7);
  EXPECT_EQ(pixel.y, -7);
}

// Public matrices are row-major and Eigen's column-major: a missing transposition shows on a
// matrix that is not symmetric.
TEST(TypeConvert, MatricesCrossByRowAndColumn) {
  quillmere::Matrix3 matrix3;
  quillmere::Matrix4 matrix4;
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      // Each value spells its own position: 12 is row 1, column 2, and would read 21 after a
      // transposition.
      matrix4[row][column] = 10 * row + column;
      if (row < 3 && column < 3) matrix3[row][column] = 10 * row + column;
    }
  }
  const Eigen::Matrix3d eigen3 = api::toEigen(matrix3);
  const Eigen::Matrix4d eigen4 = api::toEigen(matrix4);
  EXPECT_EQ(eigen3(1, 2), 12);
  EXPECT_EQ(eigen3(2, 1), 21);
  EXPECT_EQ(eigen4(0, 3), 3);
  EXPECT_EQ(eigen4(3, 0), 30);
  EXPECT_EQ(api::toMatrix3(eigen3), matrix3);
  EXPECT_EQ(api::toMatrix4(eigen4), matrix4);
}

TEST(TypeConvert, QuaternionsCrossBetweenScalarLastAndScalarFirst) {
  // Four different components make any reordering visible. They are not of unit length, so the
  // conversion must not normalise either.
  const quillmere::Quaternion q = {1, 2, 3, 4};  // x, y, z, w
  EXPECT_EQ(api::toEigen(q), Eigen::Vector4d(4, 1, 2, 3));
  const quillmere::Quaternion back = api::toQuaternion(Eigen::Vector4d(4, 1, 2, 3));
  EXPECT_EQ(back.x, 1);
  EXPECT_EQ(back.y, 2);
  EXPECT_EQ(back.z, 3);
  EXPECT_EQ(back.w, 4);
}

}  // namespace
