#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

namespace registration {

// Nearest-neighbour queries over a fixed set of 3-D points (single precision). Holds its own
// copy of the points; queries are const and may run on any number of threads at once.
class KdTree {
 public:
  explicit KdTree(const Eigen::Matrix3Xf& points);
  ~KdTree();
  KdTree(const KdTree&) = delete;
  KdTree& operator=(const KdTree&) = delete;

  // The point nearest to `query` within `maxSquaredDistance` (inclusive): its index and squared
  // distance, or false when there is none.
  bool nearest(const Eigen::Vector3f& query,
               float maxSquaredDistance,
               std::uint32_t& index,
               float& squaredDistance) const;

  // Up to `k` points nearest to `query` within `maxSquaredDistance` (inclusive), nearest first; the
  // query point itself is among them when it belongs to the set. Replaces the outputs.
  void nearestK(const Eigen::Vector3f& query,
                std::size_t k,
                float maxSquaredDistance,
                std::vector<std::uint32_t>& indices,
                std::vector<float>& squaredDistances) const;

  std::size_t size() const;

 private:
  struct Index;
  std::unique_ptr<Index> index_;
};

// The scatter matrix of the listed points about their mean: the sum of the outer products of
// their offsets (the structure tensor times their count).
Eigen::Matrix3f neighbourScatter(const Eigen::Matrix3Xf& points,
                                 const std::vector<std::uint32_t>& neighbours);

}  // namespace registration
