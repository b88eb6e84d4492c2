#pragma once

#include "dense-rec/iso_octree.hpp"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <vector>

namespace denserec {

class FusedOctree;
struct VertexInfo;

// Smooths the extracted surface while pulling it back onto the planes the octree fitted to the
// samples: five passes of neighbour averaging with a shrinking step, the first four also drawn
// back toward the extracted position and half-way onto the local plane.
class MeshSmoothing {
 public:
  // Moves `mesh`'s vertices; the triangles stay.
  void apply(const FusedOctree& octree, isoOctree::MeshInfo<float>& mesh);

 private:
  void buildAdjacency(const isoOctree::MeshInfo<float>& mesh);

  // Per vertex, its neighbours in the order the triangles list them: positions
  // neighbourBegin_[v] .. neighbourBegin_[v + 1] - 1 of neighbours_.
  std::vector<std::uint32_t> neighbourBegin_;
  std::vector<std::uint32_t> neighbours_;
  std::vector<std::uint32_t> fill_;
  std::vector<Eigen::Vector3f> extracted_;
  std::vector<Eigen::Vector3f> current_;
  std::vector<Eigen::Vector3f> next_;
  // The plane near each extracted position; `hasPlane_` false where there is none.
  std::vector<Eigen::Vector3f> planeNormals_;
  std::vector<Eigen::Vector3f> planePoints_;
  std::vector<bool> hasPlane_;
};

// The unit normal of triangle a, b, c by the right-hand rule; zero for a degenerate triangle.
Eigen::Vector3f triangleNormal(const Eigen::Vector3f& a,
                               const Eigen::Vector3f& b,
                               const Eigen::Vector3f& c);

// How far a face can be trusted: the mean certainty of its vertices, scaled down when the face
// turns away from all of their normals (full scale within 60 degrees of one of them, zero at 90
// degrees or more from all).
float faceCertainty(const Eigen::Vector3f& faceNormal,
                    const std::array<const VertexInfo*, 3>& vertices);

}  // namespace denserec
