#pragma once

#include "dense-rec/iso_octree.hpp"
#include "dense-rec/octree_cells.hpp"

#include <Eigen/Core>
#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace odometry {
struct SlamReconstructionParameters;
}

namespace denserec {

// One accepted point of a key-frame cloud, in world coordinates.
struct SurfaceSample {
  Eigen::Vector3f position;
  // Unit normal pointing into the surface, away from the camera.
  Eigen::Vector3f normal;
  // Unit vector from the camera centre to the point.
  Eigen::Vector3f rayDirection;
  // 0..1 per channel; (0, 0, 0) when the point has no colour.
  Eigen::Vector3f color;
  // Key frame whose image can texture the point; 0 when none.
  std::int32_t sourceId;
  // Camera centre to point.
  float distance;
};

// One cell of the fused octree. Its samples are positions samplesBegin .. samplesEnd - 1 of the
// sorted sample order (FusedOctree::sampleAt).
struct OctreeCell {
  std::uint32_t samplesBegin = 0;
  std::uint32_t samplesEnd = 0;
  bool hasChildren = false;
  // Too few samples for a plane: `normal` is not valid and `point` is the cell centre.
  bool noPlane = true;
  // Truncated signed distance, positive in front of the surface (toward the cameras).
  float tsdf = 0.0f;
  float weight = 0.0f;
  // Unit plane normal pointing into the surface.
  Eigen::Vector3f normal = Eigen::Vector3f::Zero();
  Eigen::Vector3f point = Eigen::Vector3f::Zero();
  // Mean colour of the coloured samples, red, green, blue.
  std::array<std::uint8_t, 3> color = {0, 0, 0};

  std::uint32_t sampleCount() const { return samplesEnd - samplesBegin; }
};

// What the mesh keeps of one vertex.
struct VertexInfo {
  // Unit normal pointing out of the surface; zero when no plane is near.
  Eigen::Vector3f normal = Eigen::Vector3f::Zero();
  // 0..1: how fine the cells were that coloured the vertex.
  float certainty = 0.0f;
  std::array<std::uint8_t, 3> color = {0, 0, 0};
};

// A sparse adaptive octree of truncated signed distances over surface samples: cells split where
// samples are dense, down to about `recCellSize`; every sample updates the cell it falls into and
// the free space along its viewing ray. The zero level is the surface, which the iso-octree mesher
// extracts through the Traverser side of this class.
//
// Cells and vertices are kept in flat hash maps keyed by (Morton code, depth); parents, children
// and neighbours are computed from keys. Refinement stops at kMaxRefineDepth, the deepest level the
// mesher keeps apart. Used by one thread at a time; containers keep their capacity between builds.
class FusedOctree final : public isoOctree::Octree<float>::Traverser {
 public:
  // The deepest cells the octree makes.
  static constexpr int kMaxRefineDepth = 14;
  // Ancestors whose samples may give a cell's plane its normal where its own are no plane.
  static constexpr int kPlaneSupportLevels = 2;

  // `parameters` must outlive the octree.
  explicit FusedOctree(const odometry::SlamReconstructionParameters& parameters);

  // Replaces the octree with one over `samples`, which must stay unchanged until the next build:
  // sorts them into cells, refines where they are dense, closes the tree and fuses every sample.
  // `random` is drawn from only with `recRandomTsdf`. Without samples the cube stays as it was.
  void build(const std::vector<SurfaceSample>& samples, std::mt19937& random);

  // Whether the last build wanted finer cells than kMaxRefineDepth allows.
  bool depthLimited() const { return depthLimited_; }

  const Cube& cube() const { return cube_; }
  int maxDepth() const { return octree_.maxDepth; }
  // Null when the octree has no such cell.
  const OctreeCell* findCell(const CellKey& key) const;
  // The finest depth of the cells having `vertex` as a corner; -1 when none does.
  int vertexDepth(std::uint64_t vertex) const;
  const SurfaceSample& sampleAt(std::uint32_t sortedPosition) const;
  const absl::flat_hash_map<CellKey, OctreeCell>& cells() const { return cells_; }

  // The outward normal and a point of the local surface near `position`, averaged over the plane
  // cells around the finest lattice vertex near it; false (both zero) when there are none.
  bool surfacePlane(const Eigen::Vector3f& position,
                    Eigen::Vector3f& normal,
                    Eigen::Vector3f& point) const;
  // Normal, colour and certainty of a mesh vertex at `position`.
  VertexInfo vertexInfo(const Eigen::Vector3f& position) const;

  // Traverser: the signed distance at a lattice corner, and whether a cell was refined.
  const isoOctree::Octree<float>& octree() override { return octree_; }
  bool shouldSubdivide(const isoOctree::CellIndex& cell, const float* cornerValues) override;
  float vertexValue(const float* position) override;

 private:
  void buildSampleIndex();
  // The positions in the sorted order of the samples inside `key`.
  std::pair<std::uint32_t, std::uint32_t> sampleRange(const CellKey& key) const;
  void insertCell(const CellKey& key, bool refine);
  // The unit normal of the plane fitted to the positions of the cell's samples (their covariance
  // given), or where they do not spread into a plane, to its nearest ancestor's that do; facing as
  // `normalSum`, the sum of their normals, does, which itself gives the answer where neither is a
  // plane. Point normals of stereo depth come from a few neighbouring disparities in 1/16-pixel
  // steps and lean toward the camera, while a plane through many points follows the surface across
  // the steps.
  Eigen::Vector3f planeNormal(const CellKey& key,
                              const Eigen::Matrix3d& covariance,
                              const Eigen::Vector3d& normalSum);
  // The plane normal of an ancestor's samples (either sign), none where they are no plane; each
  // ancestor is fitted once per build, however many of its descendants ask.
  const std::optional<Eigen::Vector3f>& ancestorPlaneNormal(const CellKey& key);
  void closeOctree();
  void fuseSamples(std::mt19937& random);
  // The deepest cell holding `point`; null when none does.
  OctreeCell* deepestCell(const Eigen::Vector3f& point, int& depth);
  void fuse(const Eigen::Vector3f& point, float value, float weight);
  void updateCell(OctreeCell& cell, int depth, float value, float weight) const;

  const odometry::SlamReconstructionParameters& parameters_;
  isoOctree::Octree<float> octree_;
  Cube cube_;
  const std::vector<SurfaceSample>* samples_ = nullptr;
  // Sample indices and their lattice Morton codes, both in code order.
  std::vector<std::uint32_t> sortedSamples_;
  std::vector<std::uint64_t> sortedCodes_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> sortScratch_;
  absl::flat_hash_map<CellKey, OctreeCell> cells_;
  absl::flat_hash_map<std::uint64_t, std::int32_t> vertexDepths_;
  absl::flat_hash_map<CellKey, std::optional<Eigen::Vector3f>> ancestorNormals_;
  std::vector<CellKey> keys_;
  bool depthLimited_ = false;
};

}  // namespace denserec
