// Method choice and the linear triangulation. Linear method: world rays r_i = Rc_iᵀ (u_i, v_i, 1),
// h_i = r_i / |r_i|, P_i = I − h_i h_iᵀ; the point nearest all rays in the sum of squared
// perpendicular distances solves A X = b with A = Σ P_i, b = Σ P_i c_i.
// Derivatives, from A dX = db − dA X:
//   ∂X/∂c_i = A⁻¹ P_i,
//   ∂X/∂h_i = A⁻¹ ((h_i · w) I + h_i wᵀ),  w = X − c_i,
//   ∂X/∂r_i = ∂X/∂h_i (I − h_i h_iᵀ) / |r_i|,
//   ∂X/∂q_m = ∂X/∂r_i D_mᵀ (u_i, v_i, 1)  (the ray turns with the orientation; the centre's
//             motion through the IMU-to-camera translation is left out),
//   ∂X/∂τ  += ∂X/∂r_i Rc_iᵀ (g_i, 0)  (the observation moves along its image velocity g_i).
#include "odometry/track_triangulator.hpp"

#include "codegen/odometry_triangulation_parameters.hpp"
#include "odometry/camera_poses.hpp"
#include "odometry/ekf_state_layout.hpp"
#include "odometry/gauss_newton_triangulation.hpp"
#include "odometry/stereo_triangulation.hpp"
#include "odometry/track_jacobian.hpp"
#include "tracker/debug_visualizer.hpp"

#include <Eigen/Dense>

#include <cmath>

namespace odometry {

namespace {

// A determinant of A = Σ P_i below this share of (trace / 3)³, a condition number beyond about
// 1e12, means the rays are (nearly) parallel: the point along them is not determined.
constexpr double kSingularDeterminantRatio = 1e-12;

class TrackTriangulatorImpl final : public TrackTriangulator {
 public:
  TrackTriangulatorImpl(const OdometryTriangulationParameters& parameters,
                        const EkfStateLayout& layout)
      : parameters_(parameters),
        withTimeShift_(layout.index(EkfVariable::SFT) >= 0),
        gaussNewton_(static_cast<int>(layout.cameraTrailLength)) {}

  int triangulate(const TriangulationInput& input,
                  TriangulatedPoint& out,
                  DebugVisualizer* visualizer) override {
    const auto& p = parameters_;
    if (input.useStereoPoints && p.useIndependentStereoTriangulation) {
      return triangulateStereo(input, out, stereo_, withTimeShift_, visualizer);
    }
    if (!p.useLinearTriangulation) {
      return triangulateGaussNewton(input, out, gaussNewton_, parameters_, visualizer);
    }
    bool placed = false;
    const int code = triangulateLinear(input, out, placed);
    if (visualizer != nullptr && placed) visualizer->addTriangulatedPoint(out.point.cast<float>());
    return code;
  }

 private:
  // Code 0, or 2 behind a camera (the point is written in both cases), or 3 for rays that leave
  // the point undetermined or give a non-finite one (nothing written). `placed` tells whether the
  // point was written.
  int triangulateLinear(const TriangulationInput& input, TriangulatedPoint& out, bool& placed) {
    const std::vector<CameraPoseRecord>& records = *input.cameraPoses;
    const std::vector<Eigen::Vector2d>& observations = *input.observations;
    const std::size_t n = records.size();
    placed = false;
    directions_.clear();
    rayNorms_.clear();
    Eigen::Matrix3d A = Eigen::Matrix3d::Zero();
    Eigen::Vector3d b = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < n; ++i) {
      const Eigen::Vector2d& z = observations.at(i);
      const Eigen::Vector3d ray =
          records[i].rotation.transpose() * Eigen::Vector3d(z.x(), z.y(), 1.0);
      const double squaredNorm = ray.squaredNorm();
      const double norm = squaredNorm > 0.0 ? std::sqrt(squaredNorm) : 1.0;
      const Eigen::Vector3d h = ray / norm;
      directions_.push_back(h);
      rayNorms_.push_back(norm);
      const Eigen::Matrix3d P = Eigen::Matrix3d::Identity() - h * h.transpose();
      A += P;
      b += P * records[i].centre;
    }
    const double scale = A.trace() / 3.0;
    if (!(std::abs(A.determinant()) > kSingularDeterminantRatio * scale * scale * scale)) {
      return kTriangulationIllConditioned;
    }
    const Eigen::Matrix3d inverse = A.inverse();
    const Eigen::Vector3d X = inverse * b;
    if (!X.allFinite()) return kTriangulationIllConditioned;
    out.point = X;
    placed = true;

    if (input.computeJacobian) {
      out.positionJacobians.clear();
      out.orientationJacobians.clear();
      out.timeShiftJacobian.setZero();
      for (std::size_t i = 0; i < n; ++i) {
        const CameraPoseRecord& record = records[i];
        const Eigen::Vector3d& h = directions_[i];
        const Eigen::Matrix3d P = Eigen::Matrix3d::Identity() - h * h.transpose();
        out.positionJacobians.push_back(inverse * P);
        const Eigen::Vector3d w = X - record.centre;
        const Eigen::Matrix3d byDirection =
            inverse * (h.dot(w) * Eigen::Matrix3d::Identity() + h * w.transpose());
        const Eigen::Matrix3d byRay = byDirection * P / rayNorms_[i];
        const Eigen::Vector2d& z = observations[i];
        const Eigen::Vector3d cameraRay(z.x(), z.y(), 1.0);
        Eigen::Matrix<double, 3, 4> orientation;
        for (int m = 0; m < 4; ++m) {
          orientation.col(m) = byRay * (record.rotationDerivatives[m].transpose() * cameraRay);
        }
        out.orientationJacobians.push_back(orientation);
        if (input.withTimeShift) {
          const Eigen::Vector2d& g = input.velocities->at(i);
          out.timeShiftJacobian +=
              byRay * (record.rotation.transpose() * Eigen::Vector3d(g.x(), g.y(), 0.0));
        }
      }
    }
    return isPointBehindAnyCamera(X, records) ? kTriangulationBehindCamera : kTriangulationOk;
  }

  const OdometryTriangulationParameters& parameters_;
  const bool withTimeShift_;
  GaussNewtonWork gaussNewton_;
  StereoTriangulationWork stereo_;
  // Linear method: unit world ray and its length per observation.
  std::vector<Eigen::Vector3d> directions_;
  std::vector<double> rayNorms_;
};

}  // namespace

std::unique_ptr<TrackTriangulator> createTrackTriangulator(
    const OdometryTriangulationParameters& parameters, const EkfStateLayout& layout) {
  return std::make_unique<TrackTriangulatorImpl>(parameters, layout);
}

}  // namespace odometry
