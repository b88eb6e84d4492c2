#pragma once

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <utility>

// Integer coordinates of the fused octree. Every cell and vertex lies on the lattice of the
// deepest level, kGridDepth, so keys of all depths share one coordinate system: a cell of depth d
// with index c (0 .. 2^d - 1 per axis) sits at lattice coordinate c << (kGridDepth - d), and a
// vertex (cell corner) at 0 .. 2^kGridDepth inclusive, 21 bits per axis. Codes are 64-bit
// throughout.

namespace denserec {

constexpr int kGridDepth = 20;

// Interleaves bits 0..20 of the three coordinates: bit 3j + a of the code is bit j of axis a
// (a = 0 x, 1 y, 2 z). Higher bits are ignored.
std::uint64_t mortonEncode(std::uint32_t x, std::uint32_t y, std::uint32_t z);
std::array<std::uint32_t, 3> mortonDecode(std::uint64_t code);

// One cell: the Morton code of its minimum corner on the lattice, and its depth (root 0).
struct CellKey {
  std::uint64_t code = 0;
  std::int32_t depth = 0;

  bool operator==(const CellKey& other) const { return code == other.code && depth == other.depth; }
  bool operator!=(const CellKey& other) const { return !(*this == other); }

  template <typename H>
  friend H AbslHashValue(H hash, const CellKey& key) {
    return H::combine(std::move(hash), key.code, key.depth);
  }
};

// The cube the octree covers, in world units. Points outside it are clamped onto its faces.
struct Cube {
  Eigen::Vector3f center = Eigen::Vector3f::Zero();
  float size = 1.0f;

  Eigen::Vector3f minCorner() const { return center - Eigen::Vector3f::Constant(size / 2); }
  // Edge length of the cells of `depth`.
  float cellEdge(int depth) const;
  // The cell of `depth` holding `point`; a point on the cube's upper face falls into the last
  // cell.
  CellKey cellAt(const Eigen::Vector3f& point, int depth) const;
  // The key of the lattice vertex of `depth` nearest to `point` (indices 0 .. 2^depth).
  std::uint64_t vertexKeyAt(const Eigen::Vector3f& point, int depth) const;
  Eigen::Vector3f cellCentre(const CellKey& cell) const;
  Eigen::Vector3f vertexPosition(std::uint64_t vertex) const;
};

// Corner i (0..7) of `cell` adds one cell step on axis a when bit a of i is set.
std::array<std::uint64_t, 8> cellCorners(const CellKey& cell);

// The 8 cells of depth + 1 inside `cell`, child i at the cell's corner i. `cell` must be above
// kGridDepth.
std::array<CellKey, 8> cellChildren(const CellKey& cell);

// The ancestor `levels` up (at most the cell's depth).
CellKey parentCell(const CellKey& cell, int levels);

// The cells of the same depth at offsets -1, 0, +1 per axis except (0, 0, 0), x offset outermost,
// then y, then z, each from -1 to +1; those outside the cube are left out. Returns their count.
int cellNeighbours(const CellKey& cell, std::array<CellKey, 26>& out);

// The cells of `depth` that have `vertex` as a corner (the vertex must lie on that depth's
// lattice), cell i on the vertex's high side along axis a when bit a of i is set; those outside
// the cube are left out. Returns their count.
int vertexCells(std::uint64_t vertex, int depth, std::array<CellKey, 8>& out);

}  // namespace denserec
