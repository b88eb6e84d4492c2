#include "tracker/two_point_ransac.hpp"

#include "codegen/tracker_ransac_parameters.hpp"
#include "tracker/camera/camera.hpp"

#include <Eigen/LU>
#include <Eigen/SVD>

#include <cmath>
#include <limits>

// The rotation that best maps rays a_i onto rays b_i (least Σ|R·a_i − b_i|²) is the orthogonal
// Procrustes solution: with M = Σ a_i·b_iᵀ = U·S·Vᵀ, R = V·Uᵀ, or V·diag(1, 1, −1)·Uᵀ when that has
// a negative determinant (a reflection). Two pairs whose rays enclose equal angles fix it exactly.

namespace tracker {
namespace {

constexpr double kPi = 3.141592653589793;

class TwoPointRansacImpl final : public TwoPointRansac {
 public:
  explicit TwoPointRansacImpl(const odometry::TrackerRansacParameters& parameters)
      : cosineThreshold_(std::cos(static_cast<float>(
            static_cast<double>(parameters.ransac2InlierThresholdDegrees) * kPi / 180.0))),
        iterations_(static_cast<std::uint64_t>(parameters.ransac2MaxIterations)) {}

  void estimate(const std::vector<cv::Point2f>& points1,
                const std::vector<cv::Point2f>& points2,
                const Camera& camera1,
                const Camera& camera2,
                std::vector<Feature::Status>& status,
                std::size_t& inlierCount,
                std::mt19937& rng) override {
    const std::size_t n = points1.size();
    inlierCount = 0;
    if (n < 2) {
      for (std::size_t i = 0; i < n; ++i) status.at(i) = Feature::Status::RANSAC;
      return;
    }
    firstRays_.clear();
    secondRays_.clear();
    firstRays_.reserve(n);
    secondRays_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      firstRays_.push_back(rayOf(camera1, points1[i]));
      secondRays_.push_back(rayOf(camera2, points2.at(i)));
    }

    bestSample_ = {0, 1};
    for (std::uint64_t iteration = 0; iteration < iterations_; ++iteration) {
      const std::size_t i1 = rng() % n;
      const std::size_t i2 = rng() % n;
      if (i1 == i2) continue;
      sample_ = {i1, i2};
      const std::size_t k = countInliersAbove(fitRotation(sample_), inlierCount);
      if (k > inlierCount) {
        inlierCount = k;
        bestSample_ = sample_;
      }
      if (k == n) break;
    }

    Eigen::Matrix3f rotation = fitRotation(bestSample_);
    inliers_.clear();
    for (std::size_t i = 0; i < n; ++i) {
      if (isInlier(rotation, i)) inliers_.push_back(i);
    }
    if (inliers_.size() >= 2) rotation = fitRotation(inliers_);

    inlierCount = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const bool inlier = isInlier(rotation, i);
      if (inlier) ++inlierCount;
      status.at(i) = inlier ? Feature::Status::TRACKED : Feature::Status::RANSAC;
    }
  }

 private:
  // A pixel the camera cannot unproject gets a NaN ray: it fails every inlier test, and a rotation
  // fitted to it is NaN and explains no track.
  static Eigen::Vector3f rayOf(const Camera& camera, const cv::Point2f& pixel) {
    Eigen::Vector3d ray;
    if (!camera.pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray)) {
      return Eigen::Vector3f::Constant(std::numeric_limits<float>::quiet_NaN());
    }
    return ray.cast<float>();
  }

  bool isInlier(const Eigen::Matrix3f& rotation, std::size_t i) const {
    return (rotation * firstRays_[i]).dot(secondRays_[i]) >= cosineThreshold_;
  }

  // The inlier count of `rotation` when it exceeds `best`; otherwise some count not above `best`:
  // counting stops once the tracks left could not lift it above `best`.
  std::size_t countInliersAbove(const Eigen::Matrix3f& rotation, std::size_t best) const {
    const std::size_t n = firstRays_.size();
    std::size_t count = 0;
    for (std::size_t i = 0; i < n && count + (n - i) > best; ++i) {
      if (isInlier(rotation, i)) ++count;
    }
    return count;
  }

  // NaN rotation (no inliers) when a listed ray is NaN.
  Eigen::Matrix3f fitRotation(const std::vector<std::size_t>& indices) const {
    Eigen::Matrix3f m = Eigen::Matrix3f::Zero();
    for (std::size_t i : indices) m += firstRays_[i] * secondRays_[i].transpose();
    if (!m.allFinite()) return Eigen::Matrix3f::Constant(std::numeric_limits<float>::quiet_NaN());
    const Eigen::JacobiSVD<Eigen::Matrix3f> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3f rotation = svd.matrixV() * svd.matrixU().transpose();
    if (rotation.determinant() < 0.0f) {
      Eigen::Matrix3f v = svd.matrixV();
      v.col(2) = -v.col(2);
      rotation = v * svd.matrixU().transpose();
    }
    return rotation;
  }

  const float cosineThreshold_;
  const std::uint64_t iterations_;
  std::vector<Eigen::Vector3f> firstRays_;
  std::vector<Eigen::Vector3f> secondRays_;
  std::vector<std::size_t> inliers_;
  std::vector<std::size_t> sample_;
  std::vector<std::size_t> bestSample_;
};

}  // namespace

std::unique_ptr<TwoPointRansac> TwoPointRansac::create(
    const odometry::TrackerRansacParameters& parameters) {
  return std::make_unique<TwoPointRansacImpl>(parameters);
}

}  // namespace tracker
