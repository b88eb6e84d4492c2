/*
 * Answers nearest-neighbour queries over a fixed set of 3D points by driving a nanoflann tree with
 * its own result collectors. The tree offers candidates to a collector and prunes with the worst
 * distance the collector reports, which is how the caller's bound limits the search. Distances are
 * squared throughout, on the way in and out. The scatter function at the end turns the indices
 * found by such a query into a matrix whose eigenvectors describe the local surface.
 */
#include "slam/registration/kd_tree.hpp"

#include <nanoflann.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace registration {

namespace {

// nanoflann calls these members by name, so their names and signatures must stay as they are. The
// points are held by value, which frees the caller's matrix after construction.
struct PointSource {
  Eigen::Matrix3Xf points;

  std::size_t kdtree_get_point_count() const { return static_cast<std::size_t>(points.cols()); }
  float kdtree_get_pt(std::size_t index, std::size_t dimension) const {
    return points(static_cast<Eigen::Index>(dimension), static_cast<Eigen::Index>(index));
  }
  template <class Box>
  bool kdtree_get_bbox(Box&) const {
    // Returning false makes nanoflann compute the bounding box from the points itself.
    return false;
  }
};

using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, PointSource>,
                                                 PointSource,
                                                 3,
                                                 std::uint32_t>;

// Keeps the k nearest points seen so far; starts with the distance bound as its worst distance,
// so the tree prunes every branch beyond it from the first step.
class BoundedNearest {
 public:
  // Writes straight into the caller's vectors and clears them first, so results of an earlier
  // query don't survive, even when nearestK returns early.
  BoundedNearest(std::size_t capacity,
                 float maxSquaredDistance,
                 std::vector<std::uint32_t>& indices,
                 std::vector<float>& distances)
      : capacity_(capacity), bound_(maxSquaredDistance), indices_(indices), distances_(distances) {
    indices_.clear();
    distances_.clear();
  }

  bool full() const { return indices_.size() == capacity_; }
  // The tree offers only points strictly nearer than this: one step past the bound keeps points
  // exactly at the bound.
  float worstDist() const {
    return full() ? distances_.back() : std::nextafter(bound_, std::numeric_limits<float>::max());
  }

  bool addPoint(float distance, std::uint32_t index) {
    // The bound itself is accepted, but once full a tie with the worst is turned away. Returning
    // true tells the tree to go on searching.
    if (full() ? distance >= distances_.back() : distance > bound_) return true;
    // Dropping the worst entry before looking for the position keeps the size within capacity and
    // the iterator valid: with capacity 3, distances 1, 4, 9 and a new 2 become 1, 2, 4.
    if (full()) {
      indices_.pop_back();
      distances_.pop_back();
    }
    const auto position = std::upper_bound(distances_.begin(), distances_.end(), distance);
    const auto offset = position - distances_.begin();
    distances_.insert(position, distance);
    // The same offset in both vectors keeps each index beside its distance.
    indices_.insert(indices_.begin() + offset, index);
    return true;
  }

 private:
  const std::size_t capacity_;
  const float bound_;
  std::vector<std::uint32_t>& indices_;
  std::vector<float>& distances_;
};

// The single-nearest case without vectors.
class BoundedSingleNearest {
 public:
  explicit BoundedSingleNearest(float maxSquaredDistance) : distance_(maxSquaredDistance) {}

  bool full() const { return found_; }
  float worstDist() const {
    return found_ ? distance_ : std::nextafter(distance_, std::numeric_limits<float>::max());
  }
  bool addPoint(float distance, std::uint32_t index) {
    // Until a point is found, `distance_` holds the bound, which is inclusive; afterwards it holds
    // the best distance, and only a strictly nearer point replaces it.
    if (found_ ? distance < distance_ : distance <= distance_) {
      distance_ = distance;
      index_ = index;
      found_ = true;
    }
    return true;
  }

  bool found_ = false;
  float distance_;
  std::uint32_t index_ = 0;
};

// Leaves of this many points balance build and query time for clouds of 1k to 100k points.
constexpr std::size_t kLeafSize = 10;

}  // namespace

struct KdTree::Index {
  explicit Index(const Eigen::Matrix3Xf& points)
      : source{points}, tree(3, source, nanoflann::KDTreeSingleIndexAdaptorParams(kLeafSize)) {
    tree.buildIndex();
  }
  // Must be declared before `tree`: members are initialised in declaration order, and the tree
  // refers to this object while it builds and searches.
  PointSource source;
  Tree tree;
};

KdTree::KdTree(const Eigen::Matrix3Xf& points) : index_(std::make_unique<Index>(points)) {}

// Defined here, where Index is complete, because destroying the unique_ptr needs its full type.
KdTree::~KdTree() = default;

bool KdTree::nearest(const Eigen::Vector3f& query,
                     float maxSquaredDistance,
                     std::uint32_t& index,
                     float& squaredDistance) const {
  if (size() == 0) return false;
  BoundedSingleNearest result(maxSquaredDistance);
  index_->tree.findNeighbors(result, query.data(), nanoflann::SearchParams());
  // On failure the output arguments are left as they were.
  if (!result.found_) return false;
  index = result.index_;
  squaredDistance = result.distance_;
  return true;
}

void KdTree::nearestK(const Eigen::Vector3f& query,
                      std::size_t k,
                      float maxSquaredDistance,
                      std::vector<std::uint32_t>& indices,
                      std::vector<float>& squaredDistances) const {
  BoundedNearest result(k, maxSquaredDistance, indices, squaredDistances);
  // With k of 0 the collector would count as full while empty, and worstDist() would read the back
  // of an empty vector.
  if (size() == 0 || k == 0) return;
  index_->tree.findNeighbors(result, query.data(), nanoflann::SearchParams());
}

std::size_t KdTree::size() const {
  return static_cast<std::size_t>(index_->source.points.cols());
}

// Sums the outer products of the offsets from the mean, without dividing by the count, which would
// scale the eigenvalues but not turn the axes. Points (0, 0, 0), (2, 0, 0) and (1, 3, 0) have mean
// (1, 1, 0) and give the diagonal 2, 6, 0, so z is the axis of least spread. `neighbours` must not
// be empty, since the mean divides by its size.
Eigen::Matrix3f neighbourScatter(const Eigen::Matrix3Xf& points,
                                 const std::vector<std::uint32_t>& neighbours) {
  Eigen::Vector3f mean = Eigen::Vector3f::Zero();
  for (std::uint32_t n : neighbours) mean += points.col(n);
  mean /= static_cast<float>(neighbours.size());
  Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
  for (std::uint32_t n : neighbours) {
    // Subtracting the mean before multiplying keeps float precision for points far from the
    // origin.
    const Eigen::Vector3f offset = points.col(n) - mean;
    scatter += offset * offset.transpose();
  }
  return scatter;
}

}  // namespace registration
