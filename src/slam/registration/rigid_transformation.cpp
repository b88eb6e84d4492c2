/*
 * Checks, repairs and applies rigid transforms. compute refuses a matrix that fails
 * checkParameters and does not repair it, so a caller whose matrix has drifted must pass it
 * through correctParameters first. The class holds no state.
 */
#include "slam/registration/rigid_transformation.hpp"

#include "slam/registration/modules.hpp"

#include <Eigen/LU>
#include <Eigen/SVD>

namespace registration {

namespace {

// Single-precision rotations made from double poses are orthonormal to about 1e-7.
constexpr float kOrthonormalTolerance = 1e-4f;

class RigidTransformation final : public Transformation {
 public:
  bool checkParameters(const Transform& transform) const override {
    if (!transform.allFinite()) return false;
    // Compared exactly, without a tolerance; correctParameters meets this because its last row
    // comes from Identity.
    if (transform.row(3) != Eigen::RowVector4f(0.0f, 0.0f, 0.0f, 1.0f)) return false;
    const Eigen::Matrix3f rotation = transform.topLeftCorner<3, 3>();
    // A scale of 1.001 puts about 1.002 on the diagonal of the product and fails. The mirror
    // diag(1, 1, -1) passes that test, so the determinant's sign is needed to refuse it.
    return (rotation.transpose() * rotation - Eigen::Matrix3f::Identity()).cwiseAbs().maxCoeff() <=
               kOrthonormalTolerance &&
           rotation.determinant() > 0.0f;
  }

  Transform correctParameters(const Transform& transform) const override {
    const Eigen::JacobiSVD<Eigen::Matrix3f> svd(transform.topLeftCorner<3, 3>(),
                                                Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3f sign = Eigen::Matrix3f::Identity();
    // Where U * V^T would be a reflection, the third axis is flipped. Eigen sorts singular values
    // in decreasing order, so this is the axis with the smallest one and the change is least.
    sign(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0.0f ? -1.0f : 1.0f;
    Transform corrected = Transform::Identity();
    corrected.topLeftCorner<3, 3>() = svd.matrixU() * sign * svd.matrixV().transpose();
    corrected.topRightCorner<3, 1>() = transform.topRightCorner<3, 1>();
    return corrected;
  }

  DataPoints compute(const DataPoints& cloud, const Transform& transform) const override {
    if (!checkParameters(transform)) {
      throw TransformationError("RigidTransformation: the matrix is not a rigid transformation");
    }
    DataPoints moved = cloud;
    if (cloud.size() == 0) return moved;
    // The translation acts through the points' homogeneous fourth row. The descriptors below are
    // directions, so they get the rotation block alone.
    moved.features = transform * cloud.features;
    const Eigen::Matrix3f rotation = transform.topLeftCorner<3, 3>();
    for (const char* name : {"normals", "observationDirections"}) {
      if (moved.hasDescriptor(name)) moved.descriptor(name) = rotation * cloud.descriptor(name);
    }
    return moved;
  }
};

}  // namespace

std::unique_ptr<Transformation> buildRigidTransformation(const ModuleParameters& parameters) {
  ParameterReader("RigidTransformation", parameters, {});
  return std::make_unique<RigidTransformation>();
}

}  // namespace registration
