#include "dense-rec/minimal_area_triangulation.hpp"

#include <cmath>

// Dynamic programme over the chords: A(i, j), the least area of the part of the polygon that runs
// forward from j around to i, is 0 when no vertex lies between them and otherwise
//   min over k strictly between j and i of  |(k - i) x (j - i)| + A(i, k) + A(k, j),
// the triangle (i, k, j) closing the chord. Each chord is solved once, O(n^3) in all. Areas are
// measured as twice the triangle area; the factor does not change the minimum.

namespace isoOctree {

namespace {

template <typename T>
T measure(const std::array<T, 3>& a, const std::array<T, 3>& b, const std::array<T, 3>& c) {
  const T u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const T v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  const T x = u[1] * v[2] - u[2] * v[1];
  const T y = u[2] * v[0] - u[0] * v[2];
  const T z = u[0] * v[1] - u[1] * v[0];
  return std::sqrt(x * x + y * y + z * z);
}

}  // namespace

template <typename T>
void MinimalAreaTriangulator<T>::triangulateMinimalArea(const std::vector<Point>& polygon,
                                                        std::vector<Triangle>& triangles) {
  triangles.clear();
  const std::size_t n = polygon.size();
  if (n < 3) return;
  if (n == 3) {
    triangles.push_back({0, 1, 2});
    return;
  }
  if (n == 4) {
    const T split02 =
        measure(polygon[0], polygon[1], polygon[2]) + measure(polygon[2], polygon[3], polygon[0]);
    const T split13 =
        measure(polygon[0], polygon[1], polygon[3]) + measure(polygon[3], polygon[1], polygon[2]);
    if (split02 > split13) {
      triangles.push_back({0, 1, 3});
      triangles.push_back({3, 1, 2});
    } else {
      triangles.push_back({0, 1, 2});
      triangles.push_back({2, 3, 0});
    }
    return;
  }
  polygon_ = &polygon;
  n_ = n;
  area_.assign(n * n, T(-1));
  mid_.assign(n * n, -1);
  chordCost(0, 1);
  emit(0, 1, triangles);
  polygon_ = nullptr;
}

template <typename T>
T MinimalAreaTriangulator<T>::chordCost(std::size_t i, std::size_t j) {
  const std::size_t chord = i * n_ + j;
  if ((j + 1) % n_ == i) return area_[chord] = 0;
  if (mid_[chord] >= 0) return area_[chord];
  const std::vector<Point>& points = *polygon_;
  T best = 0;
  std::int32_t bestK = -1;
  for (std::size_t k = (j + 1) % n_; k != i; k = (k + 1) % n_) {
    T sum = measure(points[i], points[k], points[j]);
    if (bestK >= 0 && sum > best) continue;
    sum += chordCost(i, k);
    if (bestK >= 0 && sum > best) continue;
    sum += chordCost(k, j);
    if (bestK < 0 || sum < best) {
      best = sum;
      bestK = static_cast<std::int32_t>(k);
    }
  }
  area_[chord] = best;
  mid_[chord] = bestK;
  return best;
}

template <typename T>
void MinimalAreaTriangulator<T>::emit(std::size_t i,
                                      std::size_t j,
                                      std::vector<Triangle>& triangles) const {
  if ((j + 1) % n_ == i) return;
  const auto m = static_cast<std::size_t>(mid_[i * n_ + j]);
  triangles.push_back({i, j, m});
  emit(i, m, triangles);
  emit(m, j, triangles);
}

template class MinimalAreaTriangulator<float>;
template class MinimalAreaTriangulator<double>;

}  // namespace isoOctree
