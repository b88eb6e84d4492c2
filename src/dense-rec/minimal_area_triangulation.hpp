#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace isoOctree {

// Cuts closed, generally non-planar polygons into the triangles of least total area that use only
// the polygon's vertices. Each triangle keeps the polygon's orientation. Keeps its working tables
// between calls; one thread at a time.
template <typename T>
class MinimalAreaTriangulator {
 public:
  using Point = std::array<T, 3>;
  using Triangle = std::array<std::size_t, 3>;

  // Replaces `triangles` with positions into `polygon`, listed in the polygon's cyclic order.
  // Fewer than three points give no triangle. Ties go to the first candidate: the chord 0-2 of a
  // quadrilateral, the lowest split vertex of a longer polygon.
  void triangulateMinimalArea(const std::vector<Point>& polygon, std::vector<Triangle>& triangles);

 private:
  T chordCost(std::size_t i, std::size_t j);
  void emit(std::size_t i, std::size_t j, std::vector<Triangle>& triangles) const;

  const std::vector<Point>* polygon_ = nullptr;
  std::size_t n_ = 0;
  // Per chord (i, j), index i * n + j: the least area of the part from j forward to i, and the
  // vertex that splits it (-1 while unknown).
  std::vector<T> area_;
  std::vector<std::int32_t> mid_;
};

extern template class MinimalAreaTriangulator<float>;
extern template class MinimalAreaTriangulator<double>;

}  // namespace isoOctree
