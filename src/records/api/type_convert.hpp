#pragma once

#include "api/types.hpp"

#include <Eigen/Core>

// Plain copies between the public records and the engine's Eigen types. Public matrices are
// row-major nested arrays and Eigen's are column-major, so matrices cross by transposing copy;
// quaternions are stored (x, y, z, w) publicly and (w, x, y, z) in the engine.

namespace api {

Eigen::Vector3d toEigen(const quillmere::Vector3d& v);
quillmere::Vector3d toVector3d(const Eigen::Vector3d& v);

Eigen::Vector3f toEigen(const quillmere::Vector3f& v);
quillmere::Vector3f toVector3f(const Eigen::Vector3f& v);

// (w, x, y, z).
Eigen::Vector4d toEigen(const quillmere::Quaternion& q);
quillmere::Quaternion toQuaternion(const Eigen::Vector4d& wxyz);

Eigen::Matrix3d toEigen(const quillmere::Matrix3& m);
quillmere::Matrix3 toMatrix3(const Eigen::Matrix3d& m);

Eigen::Matrix4d toEigen(const quillmere::Matrix4& m);
quillmere::Matrix4 toMatrix4(const Eigen::Matrix4d& m);

// The local-to-world transform of a public pose, [R(orientation) position; 0 0 0 1], R being the
// Hamilton rotation matrix of the quaternion as util::quaternionToRotationMatrix computes it.
Eigen::Matrix4d poseToMatrix(const quillmere::Pose& pose);

}  // namespace api
