/*
 * Thins a point cloud and attaches per-point normals and viewing directions, each filter editing
 * the cloud it is handed in place. The octree filter removes columns, the normal filter searches
 * neighbours through a k-d tree, and the orienting filter reads the two descriptors the normal and
 * direction filters write, so it has to run after both. The build functions pair the caller's
 * parameters with default texts in a ParameterReader, from which the constructors take their
 * settings.
 */
#include "slam/registration/data_points_filters.hpp"

#include "slam/registration/kd_tree.hpp"
#include "slam/registration/modules.hpp"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <array>
#include <limits>
#include <numeric>

namespace registration {

namespace {

// The index vectors are members so that their storage is reused from one cloud to the next, which
// also means one instance can work on only one cloud at a time.
class OctreeGridFilter final : public DataPointsFilter {
 public:
  explicit OctreeGridFilter(const ParameterReader& reader)
      : maxSize_(reader.real("maxSizeByNode")) {
    reader.flag("buildParallel");
    // Written as a negated comparison so that NaN is rejected too; `maxSize_ <= 0.0f` would let it
    // through.
    if (!(maxSize_ > 0.0f)) {
      throw std::invalid_argument("OctreeGridDataPointsFilter needs maxSizeByNode above 0, not " +
                                  parameterText(maxSize_));
    }
  }

  void filter(DataPoints& cloud) override {
    const Eigen::Index count = cloud.size();
    if (count == 0) return;
    // This is a view into the cloud's features, not a copy, so the columns may be dropped only
    // after the split has finished reading them.
    const auto coordinates = cloud.coordinates();
    const Eigen::Vector3f low = coordinates.rowwise().minCoeff();
    const Eigen::Vector3f high = coordinates.rowwise().maxCoeff();
    order_.resize(static_cast<std::size_t>(count));
    std::iota(order_.begin(), order_.end(), Eigen::Index{0});
    scratch_.resize(order_.size());
    kept_.clear();
    // The longest side sets the half-edge, which makes the root a cube around the box's middle:
    // extents of 4, 2 and 1 give a half-edge of 2.
    split(coordinates, 0, order_.size(), (low + high) / 2, (high - low).maxCoeff() / 2);
    // Leaves are reached in octant order, so the kept columns need sorting to come back to cloud
    // order.
    std::sort(kept_.begin(), kept_.end());
    cloud.keepColumns(kept_);
  }

 private:
  // Node [begin, end) of `order_`, its points in ascending column order, inside the cube of
  // half-edge `half` around `centre`.
  template <typename Coordinates>
  void split(const Coordinates& coordinates,
             std::size_t begin,
             std::size_t end,
             const Eigen::Vector3f& centre,
             float half) {
    // Coincident points never separate, so for them only the edge test ends the descent. With
    // maxSize_ 1.5 and half 2, edges 4 and 2 are split and edge 1 becomes a leaf.
    if (end - begin <= 1 || !(2.0f * half > maxSize_)) {  // NaN ends the split too
      kept_.push_back(order_[begin]);
      return;
    }
    // A stable counting sort by octant keeps each child's points in column order.
    std::array<std::size_t, 9> start{};
    // Bit 1 stands for x, 2 for y and 4 for z, so a point above the centre in x and z only gets 5.
    // A point exactly on a centre plane goes to the lower side.
    auto octant = [&](Eigen::Index column) {
      const auto point = coordinates.col(column);
      return (point.x() > centre.x() ? 1 : 0) | (point.y() > centre.y() ? 2 : 0) |
             (point.z() > centre.z() ? 4 : 0);
    };
    // Counting one slot higher lets the running sum turn counts into offsets: 2, 0 and 3 points in
    // the first three octants give 0, 2, 2, 5, and child c spans start[c] to start[c + 1].
    for (std::size_t i = begin; i < end; ++i) ++start[octant(order_[i]) + 1];
    for (std::size_t child = 1; child < start.size(); ++child) start[child] += start[child - 1];
    // These are the write cursors; `start` itself must stay unchanged because it bounds the
    // recursion below.
    std::array<std::size_t, 8> next;
    std::copy(start.begin(), start.begin() + 8, next.begin());
    for (std::size_t i = begin; i < end; ++i) {
      scratch_[begin + next[octant(order_[i])]++] = order_[i];
    }
    // Copy back before recursing: the children read `order_` and overwrite this same range of
    // `scratch_`.
    std::copy(scratch_.begin() + begin, scratch_.begin() + end, order_.begin() + begin);
    const float quarter = half / 2;
    for (int child = 0; child < 8; ++child) {
      // Skipping empty children keeps begin below end, which the leaf case relies on when it reads
      // order_[begin].
      if (start[child] == start[child + 1]) continue;
      const Eigen::Vector3f offset((child & 1) ? quarter : -quarter,
                                   (child & 2) ? quarter : -quarter,
                                   (child & 4) ? quarter : -quarter);
      split(coordinates, begin + start[child], begin + start[child + 1], centre + offset, quarter);
    }
  }

  const float maxSize_;
  std::vector<Eigen::Index> order_;
  std::vector<Eigen::Index> scratch_;
  std::vector<Eigen::Index> kept_;
};

class SurfaceNormalFilter final : public DataPointsFilter {
 public:
  explicit SurfaceNormalFilter(const ParameterReader& reader)
      : knn_(reader.integer("knn")), maxDistance_(reader.real("maxDist")) {
    // Three points are the fewest that can span a plane.
    if (knn_ < 3) {
      throw std::invalid_argument("SurfaceNormalDataPointsFilter needs knn of 3 or more, not " +
                                  std::to_string(knn_));
    }
    if (!(maxDistance_ > 0.0f)) {
      throw std::invalid_argument("SurfaceNormalDataPointsFilter needs maxDist above 0, not " +
                                  parameterText(maxDistance_));
    }
  }

  void filter(DataPoints& cloud) override {
    const Eigen::Matrix3Xf points = cloud.coordinates();
    const KdTree tree(points);
    // Points skipped in the loop keep this zero vector as their normal.
    Eigen::MatrixXf normals = Eigen::MatrixXf::Zero(3, cloud.size());
    // The tree compares squared distances. The default 1e+30 overflows to infinity when squared,
    // which leaves the search practically unbounded.
    const float maxSquared = maxDistance_ * maxDistance_;
    std::vector<std::uint32_t> neighbours;
    std::vector<float> distances;
    for (Eigen::Index i = 0; i < cloud.size(); ++i) {
      tree.nearestK(
          points.col(i), static_cast<std::size_t>(knn_), maxSquared, neighbours, distances);
      if (neighbours.size() < 3) continue;
      const Eigen::Matrix3f scatter = neighbourScatter(points, neighbours);
      Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver;
      solver.computeDirect(scatter);
      // Eigenvalues come in increasing order, so column 0 is the direction of least spread. Its
      // sign is arbitrary until the normals are oriented.
      normals.col(i) = solver.eigenvectors().col(0);
    }
    cloud.setDescriptor("normals", normals);
  }

 private:
  const std::int64_t knn_;
  const float maxDistance_;
};

class ObservationDirectionFilter final : public DataPointsFilter {
 public:
  explicit ObservationDirectionFilter(const ParameterReader& reader)
      : sensor_(reader.real("x"), reader.real("y"), reader.real("z")) {}

  void filter(DataPoints& cloud) override {
    // Sensor minus point, not normalised: a sensor at (0, 0, 2) and a point at (1, 0, 0) give (-1,
    // 0, 2). The sensor position must be in the cloud's own frame.
    const Eigen::MatrixXf directions = (-cloud.coordinates()).colwise() + sensor_;
    cloud.setDescriptor("observationDirections", directions);
  }

 private:
  const Eigen::Vector3f sensor_;
};

class OrientNormalsFilter final : public DataPointsFilter {
 public:
  explicit OrientNormalsFilter(const ParameterReader& reader)
      : toward_(reader.flag("towardCenter")) {}

  void filter(DataPoints& cloud) override {
    const Eigen::MatrixXf directions = cloud.descriptor("observationDirections");
    // Unlike the copied directions, this is a block of the cloud's descriptors, so the sign flips
    // below write straight into the cloud.
    auto normals = cloud.descriptor("normals");
    for (Eigen::Index i = 0; i < cloud.size(); ++i) {
      const float facing = normals.col(i).dot(directions.col(i));
      // Only the sign of the product counts, so the directions need no unit length. Normal (0, 0,
      // -1) with direction (-1, 0, 2) gives -2 and is flipped when `toward_` is set; a product of
      // 0, as for a zero normal, changes nothing.
      if (toward_ ? facing < 0.0f : facing > 0.0f) normals.col(i) *= -1.0f;
    }
  }

 private:
  const bool toward_;
};

}  // namespace

std::unique_ptr<DataPointsFilter> buildOctreeGridFilter(const ModuleParameters& parameters) {
  return std::make_unique<OctreeGridFilter>(
      ParameterReader("OctreeGridDataPointsFilter",
                      parameters,
                      {{"maxSizeByNode", "0.1"}, {"buildParallel", "0"}}));
}

std::unique_ptr<DataPointsFilter> buildSurfaceNormalFilter(const ModuleParameters& parameters) {
  return std::make_unique<SurfaceNormalFilter>(ParameterReader(
      "SurfaceNormalDataPointsFilter", parameters, {{"knn", "5"}, {"maxDist", "1e+30"}}));
}

std::unique_ptr<DataPointsFilter> buildObservationDirectionFilter(
    const ModuleParameters& parameters) {
  return std::make_unique<ObservationDirectionFilter>(ParameterReader(
      "ObservationDirectionDataPointsFilter", parameters, {{"x", "0"}, {"y", "0"}, {"z", "0"}}));
}

std::unique_ptr<DataPointsFilter> buildOrientNormalsFilter(const ModuleParameters& parameters) {
  return std::make_unique<OrientNormalsFilter>(
      ParameterReader("OrientNormalsDataPointsFilter", parameters, {{"towardCenter", "1"}}));
}

}  // namespace registration
