// Refinement of the camera pose T = [R(q) c] (camera to world, q unnormalised during a step) over
// x = (c, q_w, q_x, q_y, q_z).
//
// Ray residual of a landmark L with the current bearing b (unit, camera frame):
//   a = L − c,  v = R(q)ᵀ a,  h = |v|,  n = v / h,  r = n − b.
// With N = ∂n/∂v = (I − n nᵀ) / h:
//   ∂r/∂c   = −N R(q)ᵀ,
//   ∂r/∂q_k = N (∂R/∂q_k)ᵀ a   for k = w, x, y, z.
// Priors, each weighted by 0.3: r_c = 0.3 (c − c0) and r_q = 0.3 (q_xyz − q0_xyz); q_w has none, so
// the normal matrix may be singular along the quaternion's scale, which LDLT's zero pivots absorb.
// Gauss-Newton: H = Σ JᵀJ, g = −Σ Jᵀr, H δ = g, x += δ, then q is renormalised.

#include "odometry/jitter_optimizer.hpp"

#include "codegen/odometry_jump_filter_parameters.hpp"
#include "odometry/output.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/debug_visualizer.hpp"
#include "util/diagnostics.hpp"
#include "util/pose_math.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace odometry {

namespace {

constexpr std::size_t kMaxLandmarks = 30;
constexpr std::size_t kMinMatches = 5;
constexpr int kPasses = 2;
constexpr int kIterationsPerPass = 5;
constexpr double kPriorWeight = 0.3;
// (0.2°)² in radians: a ray that misses its landmark by more is an outlier.
constexpr double kOutlierSquaredResidual = 1.2184696791468344e-05;
// A landmark is kept while the camera stays within 0.5 m of where it was made.
constexpr double kMaxSquaredOriginDistance = 0.25;
// Landmarks hardly move once made: they anchor the pose instead of following it.
constexpr double kNewEstimateWeight = 1e-8;
constexpr double kStoredWeight = 0.99999999;

using Matrix7d = Eigen::Matrix<double, 7, 7>;
using Vector7d = Eigen::Matrix<double, 7, 1>;

class JitterOptimizerImpl final : public JitterOptimizer {
 public:
  JitterOptimizerImpl(const OdometryJumpFilterParameters& parameters, std::int32_t rngSeed)
      : parameters_(parameters), random_(static_cast<std::uint32_t>(rngSeed)) {}

  bool optimize(const Eigen::Vector3d& blendedPosition,
                const tracker::Camera& camera,
                const Output& output,
                const Eigen::Matrix4d& imuToCamera,
                JumpFilterPose& state) override {
    QUILLMERE_CHECK(output.points);
    const std::vector<VisualUpdatePoint>& points = *output.points;

    bearings_.clear();
    ids_.clear();
    for (const VisualUpdatePoint& point : points) {
      if (point.trackId <= 0) continue;
      Eigen::Vector3d ray;
      if (!camera.pixelToRay(point.pixel.cast<double>(), ray)) continue;
      if (landmarks_.contains(point.trackId)) ids_.push_back(point.trackId);
      bearings_[point.trackId] = ray;
    }

    const Eigen::Matrix4d initial =
        util::poseMatrixTimesInverse(blendedPosition, state.orientation, imuToCamera);
    Eigen::Matrix4d cameraToWorld = initial;
    if (ids_.size() >= kMinMatches) {
      if (!refine(initial, cameraToWorld)) {
        clearLandmarks();
        return false;
      }
    }
    const Eigen::Vector3d centre = cameraToWorld.topRightCorner<3, 1>();

    prune(centre);
    chooseNewLandmarks(points);
    updateLandmarks(points, output, imuToCamera, cameraToWorld, centre);
    if (debugVisualizer_) showLandmarks(points, output, imuToCamera, cameraToWorld, centre);

    util::inverseTimesMatrixToPose(Eigen::Matrix4d::Identity(),
                                   cameraToWorld * imuToCamera,
                                   state.position,
                                   state.orientation);
    return true;
  }

  void clearLandmarks() override {
    landmarks_.clear();
    origins_.clear();
  }

  void setDebugVisualizer(DebugVisualizer* visualizer) override { debugVisualizer_ = visualizer; }

 private:
  // Two passes of Gauss-Newton from `initial`; the rays that miss their landmarks at the end of the
  // first pass sit out the second. False when fewer than 5 rays remain or the camera moved farther
  // than `jumpFilterMaxDeviation`.
  bool refine(const Eigen::Matrix4d& initial, Eigen::Matrix4d& cameraToWorld) {
    outliers_.clear();
    const Eigen::Vector3d c0 = initial.topRightCorner<3, 1>();
    const Eigen::Vector4d q0 = util::rotationMatrixToQuaternion(initial.topLeftCorner<3, 3>());
    Eigen::Vector3d c = c0;
    Eigen::Vector4d q = q0;
    Eigen::Matrix3d rotation;
    std::array<Eigen::Matrix3d, 4> derivatives;
    for (int pass = 0; pass < kPasses; ++pass) {
      for (int iteration = 0; iteration < kIterationsPerPass; ++iteration) {
        const bool findOutliers = pass == 0 && iteration == kIterationsPerPass - 1;
        util::quaternionToRotationMatrixDerivative(q, rotation, derivatives);
        Matrix7d H = Matrix7d::Zero();
        Vector7d g = Vector7d::Zero();
        const double w2 = kPriorWeight * kPriorWeight;
        H.topLeftCorner<3, 3>().diagonal().array() += w2;
        g.head<3>() -= w2 * (c - c0);
        H.bottomRightCorner<3, 3>().diagonal().array() += w2;
        g.tail<3>() -= w2 * (q.tail<3>() - q0.tail<3>());
        for (const int id : ids_) {
          const Eigen::Vector3d& bearing = bearings_.at(id);
          const Eigen::Vector3d a = landmarks_.at(id) - c;
          const Eigen::Vector3d v = rotation.transpose() * a;
          const double h = v.norm();
          const Eigen::Vector3d n = v / h;
          const Eigen::Vector3d r = n - bearing;
          const Eigen::Matrix3d N = (Eigen::Matrix3d::Identity() - n * n.transpose()) / h;
          Eigen::Matrix<double, 3, 7> J;
          J.leftCols<3>() = -N * rotation.transpose();
          for (int k = 0; k < 4; ++k) J.col(3 + k) = N * derivatives[k].transpose() * a;
          H.noalias() += J.transpose() * J;
          g.noalias() -= J.transpose() * r;
          if (findOutliers && r.squaredNorm() > kOutlierSquaredResidual) outliers_.insert(id);
        }
        // Eigen's LDLT gives a zero step component for a pivot below the smallest normal double.
        const Vector7d step = H.ldlt().solve(g);
        c += step.head<3>();
        q += step.tail<4>();
        const double squaredNorm = q.squaredNorm();
        if (squaredNorm > 0.0) q /= std::sqrt(squaredNorm);
      }
      if (pass == 0) {
        std::size_t kept = 0;
        for (const int id : ids_) {
          if (!outliers_.contains(id)) ids_[kept++] = id;
        }
        ids_.resize(kept);
        if (ids_.size() < kMinMatches) return false;
      }
    }
    const double maxDeviation = parameters_.jumpFilterMaxDeviation;
    if ((c - c0).squaredNorm() > maxDeviation * maxDeviation) return false;
    cameraToWorld.setIdentity();
    cameraToWorld.topLeftCorner<3, 3>() = util::quaternionToRotationMatrix(q);
    cameraToWorld.topRightCorner<3, 1>() = c;
    return true;
  }

  // Keeps the landmarks seen in this frame, not found outlying, and made within 0.5 m of `centre`.
  void prune(const Eigen::Vector3d& centre) {
    dropped_.clear();
    for (const auto& [id, landmark] : landmarks_) {
      if (!bearings_.contains(id) || outliers_.contains(id) ||
          (origins_.at(id) - centre).squaredNorm() > kMaxSquaredOriginDistance) {
        dropped_.push_back(id);
      }
    }
    for (const int id : dropped_) {
      landmarks_.erase(id);
      origins_.erase(id);
    }
  }

  // Picks at random, among the features with a ray and without a landmark, as many as fit.
  void chooseNewLandmarks(const std::vector<VisualUpdatePoint>& points) {
    newLandmarks_.clear();
    if (landmarks_.size() >= kMaxLandmarks) return;
    ids_.clear();
    for (const VisualUpdatePoint& point : points) {
      if (bearings_.contains(point.trackId) && !landmarks_.contains(point.trackId)) {
        ids_.push_back(point.trackId);
      }
    }
    // One generator draw per swap, so a seed gives the same choice on every platform (the
    // standard distributions are not portable).
    for (std::size_t i = ids_.size(); i-- > 1;) {
      const std::uint32_t draw = random_();
      std::swap(ids_[i], ids_[draw % (i + 1)]);
    }
    const std::size_t room = kMaxLandmarks - landmarks_.size();
    if (ids_.size() > room) ids_.resize(room);
    newLandmarks_.insert(ids_.begin(), ids_.end());
  }

  // The point at the distance the back end's camera sees it, along the ray of the refined pose.
  static Eigen::Vector3d observedLandmark(const VisualUpdatePoint& point,
                                          const Eigen::Vector3d& bearing,
                                          const Eigen::Vector3d& rawCentre,
                                          const Eigen::Matrix4d& cameraToWorld) {
    const double distance = (point.point - rawCentre).norm();
    return (cameraToWorld * (distance * bearing).homogeneous()).hnormalized();
  }

  void updateLandmarks(const std::vector<VisualUpdatePoint>& points,
                       const Output& output,
                       const Eigen::Matrix4d& imuToCamera,
                       const Eigen::Matrix4d& cameraToWorld,
                       const Eigen::Vector3d& centre) {
    const Eigen::Vector3d rawCentre =
        util::poseMatrixTimesInverse(output.position, output.orientation, imuToCamera)
            .topRightCorner<3, 1>();
    for (const VisualUpdatePoint& point : points) {
      const auto bearing = bearings_.find(point.trackId);
      if (bearing == bearings_.end()) continue;
      const auto landmark = landmarks_.find(point.trackId);
      if (landmark == landmarks_.end() && !newLandmarks_.contains(point.trackId)) continue;
      const Eigen::Vector3d observed =
          observedLandmark(point, bearing->second, rawCentre, cameraToWorld);
      if (landmark != landmarks_.end()) {
        landmark->second = kNewEstimateWeight * observed + kStoredWeight * landmark->second;
      } else {
        landmarks_[point.trackId] = observed;
        origins_[point.trackId] = centre;
      }
    }
  }

  void showLandmarks(const std::vector<VisualUpdatePoint>& points,
                     const Output& output,
                     const Eigen::Matrix4d& imuToCamera,
                     const Eigen::Matrix4d& cameraToWorld,
                     const Eigen::Vector3d& centre) {
    const Eigen::Vector3d rawCentre =
        util::poseMatrixTimesInverse(output.position, output.orientation, imuToCamera)
            .topRightCorner<3, 1>();
    for (const VisualUpdatePoint& point : points) {
      const auto landmark = landmarks_.find(point.trackId);
      if (landmark == landmarks_.end()) continue;
      const Eigen::Vector3d observed =
          observedLandmark(point, bearings_.at(point.trackId), rawCentre, cameraToWorld);
      debugVisualizer_->addJitterLandmark(
          centre.cast<float>(), observed.cast<float>(), landmark->second.cast<float>());
    }
    debugVisualizer_->endJitterLandmarks();
  }

  const OdometryJumpFilterParameters& parameters_;
  DebugVisualizer* debugVisualizer_ = nullptr;
  std::mt19937 random_;
  // By track id: landmark (world), camera centre when it was made, current unit ray (camera).
  absl::flat_hash_map<int, Eigen::Vector3d> landmarks_;
  absl::flat_hash_map<int, Eigen::Vector3d> origins_;
  absl::flat_hash_map<int, Eigen::Vector3d> bearings_;
  // The matched ids during a refinement, then the candidates for new landmarks.
  std::vector<int> ids_;
  absl::flat_hash_set<int> newLandmarks_;
  // Found in the last refinement; kept by frames that skip the refinement.
  absl::flat_hash_set<int> outliers_;
  std::vector<int> dropped_;
};

}  // namespace

std::unique_ptr<JitterOptimizer> createJitterOptimizer(
    const OdometryJumpFilterParameters& parameters, std::int32_t rngSeed) {
  return std::make_unique<JitterOptimizerImpl>(parameters, rngSeed);
}

}  // namespace odometry
