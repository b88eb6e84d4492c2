#pragma once

#include <Eigen/Core>

#include <algorithm>
#include <array>
#include <cmath>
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
inline std::uint64_t mortonEncode(std::uint32_t x, std::uint32_t y, std::uint32_t z);
inline std::array<std::uint32_t, 3> mortonDecode(std::uint64_t code);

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
  inline float cellEdge(int depth) const;
  // The cell of `depth` holding `point`; a point on the cube's upper face falls into the last
  // cell.
  inline CellKey cellAt(const Eigen::Vector3f& point, int depth) const;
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
inline CellKey parentCell(const CellKey& cell, int levels);

// The cells of the same depth at offsets -1, 0, +1 per axis except (0, 0, 0), x offset outermost,
// then y, then z, each from -1 to +1; those outside the cube are left out. Returns their count.
int cellNeighbours(const CellKey& cell, std::array<CellKey, 26>& out);

// The cells of `depth` that have `vertex` as a corner (the vertex must lie on that depth's
// lattice), cell i on the vertex's high side along axis a when bit a of i is set; those outside
// the cube are left out. Returns their count.
int vertexCells(std::uint64_t vertex, int depth, std::array<CellKey, 8>& out);

// Inline: the octree's builds call these for every sample and cell many times over.

namespace cells_detail {

// Bits 0..20 of `value` moved to bits 0, 3, 6, ...
inline std::uint64_t spreadBits(std::uint32_t value) {
  std::uint64_t x = value & 0x1fffff;
  x = (x | x << 32) & 0x1f00000000ffffULL;
  x = (x | x << 16) & 0x1f0000ff0000ffULL;
  x = (x | x << 8) & 0x100f00f00f00f00fULL;
  x = (x | x << 4) & 0x10c30c30c30c30c3ULL;
  x = (x | x << 2) & 0x1249249249249249ULL;
  return x;
}

inline std::uint32_t compactBits(std::uint64_t code) {
  std::uint64_t x = code & 0x1249249249249249ULL;
  x = (x ^ (x >> 2)) & 0x10c30c30c30c30c3ULL;
  x = (x ^ (x >> 4)) & 0x100f00f00f00f00fULL;
  x = (x ^ (x >> 8)) & 0x1f0000ff0000ffULL;
  x = (x ^ (x >> 16)) & 0x1f00000000ffffULL;
  x = (x ^ (x >> 32)) & 0x1fffffULL;
  return static_cast<std::uint32_t>(x);
}

// 2^depth and 2^-depth for depth 0 .. kGridDepth; scaling by a power of two is exact.
inline float powerOfTwo(int depth) {
  return static_cast<float>(std::uint32_t{1} << depth);
}
inline float inversePowerOfTwo(int depth) {
  return 1.0f / powerOfTwo(depth);
}

// The point's place in the cube along axis `a`, 0..1.
inline float relative(const Cube& cube, const Eigen::Vector3f& point, int a) {
  const float r = (point[a] - (cube.center[a] - cube.size / 2)) / cube.size;
  return std::min(std::max(r, 0.0f), 1.0f);
}

}  // namespace cells_detail

inline std::uint64_t mortonEncode(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  using cells_detail::spreadBits;
  return spreadBits(x) | spreadBits(y) << 1 | spreadBits(z) << 2;
}

inline std::array<std::uint32_t, 3> mortonDecode(std::uint64_t code) {
  using cells_detail::compactBits;
  return {compactBits(code), compactBits(code >> 1), compactBits(code >> 2)};
}

inline CellKey parentCell(const CellKey& cell, int levels) {
  const int depth = cell.depth - levels;
  const std::uint64_t mask = ~((std::uint64_t{1} << (3 * (kGridDepth - depth))) - 1);
  return {cell.code & mask, depth};
}

inline float Cube::cellEdge(int depth) const {
  return size * cells_detail::inversePowerOfTwo(depth);
}

inline CellKey Cube::cellAt(const Eigen::Vector3f& point, int depth) const {
  const float cells = cells_detail::powerOfTwo(depth);
  const std::uint32_t last = (std::uint32_t{1} << depth) - 1;
  std::array<std::uint32_t, 3> lattice;
  for (int a = 0; a < 3; ++a) {
    // Not negative, so the conversion rounds down.
    const auto index =
        std::min(static_cast<std::uint32_t>(cells_detail::relative(*this, point, a) * cells), last);
    lattice[a] = index << (kGridDepth - depth);
  }
  return {mortonEncode(lattice[0], lattice[1], lattice[2]), depth};
}

}  // namespace denserec
