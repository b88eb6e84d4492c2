/*
 * Describes each point by the spread of its neighbourhood and then thins the cloud where it is
 * dense. filter finds up to k neighbours within the radius, takes the eigenvalues and eigenvectors
 * of their covariance, and derives a normal, the eigenvalues, the tensor and a structure label.
 * The normals are always stored, the others as their flags say. Only after that does thinned
 * choose the columns to keep, so the descriptors rest on the full cloud.
 */
#include "slam/registration/spectral_decomposition_filter.hpp"

#include "slam/registration/kd_tree.hpp"
#include "slam/registration/modules.hpp"

#include <Eigen/Eigenvalues>

#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace registration {

namespace {

class SpectralDecompositionFilter final : public DataPointsFilter {
 public:
  explicit SpectralDecompositionFilter(const ParameterReader& reader)
      : k_(reader.integer("k")),
        radius_(reader.real("radius")),
        keepLabels_(reader.flag("keepLabels")),
        keepLambdas_(reader.flag("keepLambdas")),
        keepTensors_(reader.flag("keepTensors")) {
    if (k_ < 3) {
      throw std::invalid_argument(
          "SpectralDecompositionDataPointsFilter needs k of 3 or more, not " + std::to_string(k_));
    }
    // The radius also sets the thinning distance, by which coordinates are divided, so 0 cannot be
    // allowed. The negated test refuses NaN as well.
    if (!(radius_ > 0.0f)) {
      throw std::invalid_argument(
          "SpectralDecompositionDataPointsFilter needs a radius above 0, not " +
          parameterText(radius_));
    }
  }

  void filter(DataPoints& cloud) override {
    const Eigen::Index count = cloud.size();
    const Eigen::Matrix3Xf points = cloud.coordinates();
    const KdTree tree(points);
    // Points with fewer than 3 neighbours keep these starting values: a zero normal, zero
    // eigenvalues and tensor, and label 1.
    Eigen::MatrixXf normals = Eigen::MatrixXf::Zero(3, count);
    Eigen::MatrixXf lambdas = Eigen::MatrixXf::Zero(3, count);
    Eigen::MatrixXf tensors = Eigen::MatrixXf::Zero(9, count);
    Eigen::MatrixXf labels = Eigen::MatrixXf::Ones(1, count);
    std::vector<bool> dense(static_cast<std::size_t>(count), false);
    std::vector<std::uint32_t> neighbours;
    std::vector<float> distances;
    for (Eigen::Index i = 0; i < count; ++i) {
      tree.nearestK(
          points.col(i), static_cast<std::size_t>(k_), radius_ * radius_, neighbours, distances);
      // Dense means that all k neighbours, the point itself included, lie within the radius. Only
      // such points may be thinned out.
      dense[static_cast<std::size_t>(i)] = neighbours.size() == static_cast<std::size_t>(k_);
      if (neighbours.size() < 3) continue;
      Eigen::Matrix3f tensor = neighbourScatter(points, neighbours);
      tensor /= static_cast<float>(neighbours.size());
      Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver;
      // Eigenvalues come in increasing order, so column 0 of the eigenvectors is the direction of
      // least spread, used as the normal. Its sign is arbitrary.
      solver.computeDirect(tensor);
      const Eigen::Vector3f values = solver.eigenvalues();
      normals.col(i) = solver.eigenvectors().col(0);
      lambdas.col(i) << values[0], values[1], values[2];
      tensors.col(i) = Eigen::Map<const Eigen::Matrix<float, 9, 1>>(tensor.data());
      // The largest gap between eigenvalues names the structure.
      const float curve = values[2] - values[1];
      const float surface = values[1] - values[0];
      const float scattered = values[0];
      // Eigenvalues (0.01, 0.5, 0.6) give surface 0.49, curve 0.1 and scattered 0.01, hence 3;
      // (0.01, 0.02, 0.9) gives 2 and (0.3, 0.35, 0.4) gives 1. Ties go to the higher label.
      labels(0, i) = surface >= curve && surface >= scattered ? 3.0f
                     : curve >= scattered                     ? 2.0f
                                                              : 1.0f;
    }
    // The matrices have one column per original point, so they must be attached before keepColumns
    // shrinks the cloud.
    cloud.setDescriptor("normals", normals);
    if (keepLambdas_) cloud.setDescriptor("lambdas", lambdas);
    if (keepTensors_) cloud.setDescriptor("tensors", tensors);
    if (keepLabels_) cloud.setDescriptor("labels", labels);
    cloud.keepColumns(thinned(points, dense));
  }

 private:
  // Greedy spacing on a hash grid of the spacing's cell size.
  std::vector<Eigen::Index> thinned(const Eigen::Matrix3Xf& points,
                                    const std::vector<bool>& dense) const {
    // With the defaults, 0.2 / sqrt(20) is about 0.045.
    const float spacing = radius_ / std::sqrt(static_cast<float>(k_));
    auto cellOf = [&](const Eigen::Vector3f& point) {
      // floor keeps cells equally wide across zero; a bare cast would merge -0.5 and 0.5 into cell
      // 0.
      return Eigen::Vector3i((point / spacing).array().floor().cast<int>());
    };
    auto key = [](const Eigen::Vector3i& cell) {
      // Packs the low 21 bits of each index into 63 bits; -1 becomes 0x1fffff. Cells 2^21 apart
      // share a key, which only adds candidates, as the real distance decides below.
      return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(cell.x()) & 0x1fffff) << 42) |
             (static_cast<std::uint64_t>(static_cast<std::uint32_t>(cell.y()) & 0x1fffff) << 21) |
             (static_cast<std::uint64_t>(static_cast<std::uint32_t>(cell.z()) & 0x1fffff));
    };
    std::unordered_map<std::uint64_t, std::vector<Eigen::Index>> grid;
    std::vector<Eigen::Index> kept;
    for (Eigen::Index i = 0; i < points.cols(); ++i) {
      // Sparse points stay and are not entered in the grid, so they never crowd out a dense one.
      if (!dense[static_cast<std::size_t>(i)]) {
        kept.push_back(i);
        continue;
      }
      const Eigen::Vector3i cell = cellOf(points.col(i));
      bool crowded = false;
      // Cells are as wide as the spacing, so a point closer than that lies in this cell or one of
      // its 26 neighbours.
      for (int dx = -1; dx <= 1 && !crowded; ++dx) {
        for (int dy = -1; dy <= 1 && !crowded; ++dy) {
          for (int dz = -1; dz <= 1 && !crowded; ++dz) {
            const auto found = grid.find(key(cell + Eigen::Vector3i(dx, dy, dz)));
            if (found == grid.end()) continue;
            for (Eigen::Index other : found->second) {
              if ((points.col(other) - points.col(i)).squaredNorm() < spacing * spacing) {
                crowded = true;
                break;
              }
            }
          }
        }
      }
      if (crowded) continue;
      // Only kept points enter the grid, so the first of a close group in input order survives and
      // the result depends on that order.
      grid[key(cell)].push_back(i);
      kept.push_back(i);
    }
    return kept;
  }

  const std::int64_t k_;
  const float radius_;
  const bool keepLabels_;
  const bool keepLambdas_;
  const bool keepTensors_;
};

}  // namespace

std::unique_ptr<DataPointsFilter> buildSpectralDecompositionFilter(
    const ModuleParameters& parameters) {
  return std::make_unique<SpectralDecompositionFilter>(
      ParameterReader("SpectralDecompositionDataPointsFilter",
                      parameters,
                      {{"k", "20"},
                       {"radius", "0.2"},
                       {"keepLabels", "1"},
                       {"keepLambdas", "1"},
                       {"keepTensors", "1"}}));
}

}  // namespace registration
