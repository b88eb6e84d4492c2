#include "dense-rec/mesh_smoothing.hpp"

#include "dense-rec/fused_octree.hpp"

#include <Eigen/Geometry>

#include <algorithm>

// Pass p = 0..4 with step a = 0.5 / (p + 1), from the positions v at the start of the pass, the
// extracted positions u and the plane (N, P) near u:
//   r = v + a (mean of the neighbours - v)
//   passes 0..3: r = 0.95 r + 0.05 u; o = 0.5 ((r - P) . N) N, no longer than 2 |r - u|;
//                r = r - 0.75 o
// The pull toward u and the limit on o keep the surface from shrinking or sliding far from the
// fused distances; the last pass only smooths.

namespace denserec {

namespace {

constexpr int kPasses = 5;
constexpr float kPullToExtracted = 0.05f;
constexpr float kPlaneStep = 0.5f;
constexpr float kProjection = 0.75f;
constexpr float kMaxProjectionToOffset = 2.0f;

}  // namespace

void MeshSmoothing::apply(const FusedOctree& octree, isoOctree::MeshInfo<float>& mesh) {
  const std::size_t count = mesh.vertices.size();
  buildAdjacency(mesh);
  extracted_.resize(count);
  planeNormals_.resize(count);
  planePoints_.resize(count);
  hasPlane_.assign(count, false);
  for (std::size_t v = 0; v < count; ++v) {
    extracted_[v] = Eigen::Map<const Eigen::Vector3f>(mesh.vertices[v].data());
    hasPlane_[v] = octree.surfacePlane(extracted_[v], planeNormals_[v], planePoints_[v]);
  }
  current_ = extracted_;
  next_.resize(count);

  for (int pass = 0; pass < kPasses; ++pass) {
    const float step = 0.5f / static_cast<float>(pass + 1);
    for (std::size_t v = 0; v < count; ++v) {
      const std::uint32_t begin = neighbourBegin_[v];
      const std::uint32_t end = neighbourBegin_[v + 1];
      if (begin == end) {
        next_[v] = current_[v];
        continue;
      }
      Eigen::Vector3f mean = Eigen::Vector3f::Zero();
      for (std::uint32_t n = begin; n < end; ++n) mean += current_[neighbours_[n]];
      mean /= static_cast<float>(end - begin);
      Eigen::Vector3f r = current_[v] + step * (mean - current_[v]);
      if (pass < kPasses - 1) {
        const Eigen::Vector3f& u = extracted_[v];
        r = (1.0f - kPullToExtracted) * r + kPullToExtracted * u;
        if (hasPlane_[v]) {
          const Eigen::Vector3f& normal = planeNormals_[v];
          Eigen::Vector3f offset = kPlaneStep * (r - planePoints_[v]).dot(normal) * normal;
          const float limit = kMaxProjectionToOffset * (r - u).norm();
          if (offset.squaredNorm() > limit * limit) offset = offset.stableNormalized() * limit;
          r -= kProjection * offset;
        }
      }
      next_[v] = r;
    }
    std::swap(current_, next_);
  }
  for (std::size_t v = 0; v < count; ++v) {
    mesh.vertices[v] = {current_[v].x(), current_[v].y(), current_[v].z()};
  }
}

// Each triangle (a, b, c) gives a the neighbours b, c; b the neighbours a, c; c the neighbours
// b, a; lists follow the triangle order, so an interior edge's neighbour appears twice.
void MeshSmoothing::buildAdjacency(const isoOctree::MeshInfo<float>& mesh) {
  const std::size_t count = mesh.vertices.size();
  neighbourBegin_.assign(count + 1, 0);
  for (const auto& triangle : mesh.triangles) {
    for (const std::size_t vertex : triangle) neighbourBegin_[vertex + 1] += 2;
  }
  for (std::size_t v = 0; v < count; ++v) neighbourBegin_[v + 1] += neighbourBegin_[v];
  neighbours_.resize(neighbourBegin_[count]);
  fill_.assign(neighbourBegin_.begin(), neighbourBegin_.end() - 1);
  const auto add = [&](std::size_t vertex, std::size_t neighbour) {
    neighbours_[fill_[vertex]++] = static_cast<std::uint32_t>(neighbour);
  };
  for (const auto& [a, b, c] : mesh.triangles) {
    add(a, b);
    add(b, a);
    add(b, c);
    add(c, b);
    add(c, a);
    add(a, c);
  }
}

Eigen::Vector3f triangleNormal(const Eigen::Vector3f& a,
                               const Eigen::Vector3f& b,
                               const Eigen::Vector3f& c) {
  Eigen::Vector3f normal = (b - a).cross(c - a);
  if (normal.squaredNorm() > 0.0f) normal.normalize();
  return normal;
}

float faceCertainty(const Eigen::Vector3f& faceNormal,
                    const std::array<const VertexInfo*, 3>& vertices) {
  float facing = 0.0f;
  float certainty = 0.0f;
  for (const VertexInfo* vertex : vertices) {
    facing = std::max(facing, std::min(1.0f, 2.0f * vertex->normal.dot(faceNormal)));
    certainty += vertex->certainty;
  }
  return facing * certainty / 3.0f;
}

}  // namespace denserec
