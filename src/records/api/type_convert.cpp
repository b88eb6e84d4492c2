/*
 * Copies values field by field between the public records and Eigen, so neither side depends on
 * the other's memory layout. The two sides differ in quaternion order and matrix storage, and both
 * differences are settled here by explicit indexing. poseToMatrix builds on these copies to turn a
 * position and a quaternion into one 4x4 transform.
 */
#include "api/type_convert.hpp"

#include "util/pose_math.hpp"

namespace api {

Eigen::Vector3d toEigen(const quillmere::Vector3d& v) {
  return {v.x, v.y, v.z};
}

quillmere::Vector3d toVector3d(const Eigen::Vector3d& v) {
  return {v.x(), v.y(), v.z()};
}

Eigen::Vector3f toEigen(const quillmere::Vector3f& v) {
  return {v.x, v.y, v.z};
}

quillmere::Vector3f toVector3f(const Eigen::Vector3f& v) {
  return {v.x(), v.y(), v.z()};
}

// The scalar moves from last to first: the identity rotation, stored publicly as (0, 0, 0, 1),
// becomes (1, 0, 0, 0).
Eigen::Vector4d toEigen(const quillmere::Quaternion& q) {
  return {q.w, q.x, q.y, q.z};
}

quillmere::Quaternion toQuaternion(const Eigen::Vector4d& wxyz) {
  return {wxyz(1), wxyz(2), wxyz(3), wxyz(0)};
}

Eigen::Matrix3d toEigen(const quillmere::Matrix3& m) {
  Eigen::Matrix3d result;
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) result(row, column) = m[row][column];
  }
  return result;
}

quillmere::Matrix3 toMatrix3(const Eigen::Matrix3d& m) {
  quillmere::Matrix3 result;
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) result[row][column] = m(row, column);
  }
  return result;
}

Eigen::Matrix4d toEigen(const quillmere::Matrix4& m) {
  Eigen::Matrix4d result;
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) result(row, column) = m[row][column];
  }
  return result;
}

quillmere::Matrix4 toMatrix4(const Eigen::Matrix4d& m) {
  quillmere::Matrix4 result;
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) result[row][column] = m(row, column);
  }
  return result;
}

Eigen::Matrix4d poseToMatrix(const quillmere::Pose& pose) {
  // The two block assignments below fill only rows 0 to 2, so the identity is what supplies the
  // bottom row (0, 0, 0, 1).
  Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
  matrix.topLeftCorner<3, 3>() = util::quaternionToRotationMatrix(toEigen(pose.orientation));
  matrix.topRightCorner<3, 1>() = toEigen(pose.position);
  return matrix;
}

}  // namespace api
