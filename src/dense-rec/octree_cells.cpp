/*
 * Converts between points in the cube, lattice coordinates and Morton codes, and lists the cells
 * and vertices around a given one. All depths share the finest lattice, so an index at depth d is
 * shifted left by kGridDepth - d. Each axis owns separate bits of a code, which lets the listing
 * functions prepare the bits per axis once and combine them with OR.
 */
#include "dense-rec/octree_cells.hpp"

#include <algorithm>
#include <cmath>

namespace denserec {

namespace {

// Cell coordinates stay below this value, while vertices on the cube's far faces reach it.
constexpr std::uint32_t kLatticeExtent = std::uint32_t{1} << kGridDepth;

std::uint64_t encode(const std::array<std::uint32_t, 3>& lattice) {
  return mortonEncode(lattice[0], lattice[1], lattice[2]);
}

// The bits of the code that lattice coordinate `value` on axis `a` sets.
std::uint64_t spreadAxis(std::uint32_t value, int a) {
  return cells_detail::spreadBits(value) << a;
}

}  // namespace

// Adding 0.5 before truncation picks the nearest vertex: a relative coordinate of 0.3 at depth 2
// gives 1.7, hence index 1, the vertex at 0.25.
std::uint64_t Cube::vertexKeyAt(const Eigen::Vector3f& point, int depth) const {
  const float cells = cells_detail::powerOfTwo(depth);
  std::array<std::uint32_t, 3> lattice;
  for (int a = 0; a < 3; ++a) {
    // Not negative, so the conversion rounds down.
    const auto index =
        static_cast<std::uint32_t>(cells_detail::relative(*this, point, a) * cells + 0.5f);
    // Gives a vertex the same key at every depth that contains it: index 1 at depth 2 equals index
    // 2 at depth 3.
    lattice[a] = index << (kGridDepth - depth);
  }
  return encode(lattice);
}

Eigen::Vector3f Cube::cellCentre(const CellKey& cell) const {
  const std::array<std::uint32_t, 3> lattice = mortonDecode(cell.code);
  const float cells = cells_detail::powerOfTwo(cell.depth);
  Eigen::Vector3f position = minCorner();
  for (int a = 0; a < 3; ++a) {
    const float index = static_cast<float>(lattice[a] >> (kGridDepth - cell.depth));
    // The half step moves from the cell's low corner to its middle: index 1 at depth 1 lies at
    // 0.75 of the edge.
    position[a] += size * ((index + 0.5f) / cells);
  }
  return position;
}

Eigen::Vector3f Cube::vertexPosition(std::uint64_t vertex) const {
  const std::array<std::uint32_t, 3> lattice = mortonDecode(vertex);
  const float cells = cells_detail::powerOfTwo(kGridDepth);
  Eigen::Vector3f position = minCorner();
  for (int a = 0; a < 3; ++a) position[a] += size * (static_cast<float>(lattice[a]) / cells);
  return position;
}

std::array<std::uint64_t, 8> cellCorners(const CellKey& cell) {
  const std::array<std::uint32_t, 3> lattice = mortonDecode(cell.code);
  const std::uint32_t step = std::uint32_t{1} << (kGridDepth - cell.depth);
  // Each axis's bits of the code at the low and the high corner.
  std::array<std::array<std::uint64_t, 2>, 3> axis;
  for (int a = 0; a < 3; ++a) {
    axis[a] = {spreadAxis(lattice[a], a), spreadAxis(lattice[a] + step, a)};
  }
  std::array<std::uint64_t, 8> corners;
  // Bit 0 of i selects the high side in x, bit 1 in y and bit 2 in z, so corner 5 is high, low,
  // high.
  for (int i = 0; i < 8; ++i)
    corners[i] = axis[0][i & 1] | axis[1][i >> 1 & 1] | axis[2][i >> 2 & 1];
  return corners;
}

std::array<CellKey, 8> cellChildren(const CellKey& cell) {
  // The cell must be above the finest depth, or the shift turns negative. Two levels above it, the
  // shift is 3: the low six bits are cleared and the children's codes lie 8 apart.
  const int shift = 3 * (kGridDepth - 1 - cell.depth);
  const std::uint64_t base = cell.code & ~((std::uint64_t{1} << (shift + 3)) - 1);
  std::array<CellKey, 8> children;
  for (std::uint64_t i = 0; i < 8; ++i) children[i] = {base + (i << shift), cell.depth + 1};
  return children;
}

int cellNeighbours(const CellKey& cell, std::array<CellKey, 26>& out) {
  const std::array<std::uint32_t, 3> lattice = mortonDecode(cell.code);
  const std::int64_t step = std::int64_t{1} << (kGridDepth - cell.depth);
  // Each axis's bits of the code at offsets -1, 0, +1, and whether that lies in the cube.
  std::array<std::array<std::uint64_t, 3>, 3> positions;
  std::array<std::array<bool, 3>, 3> inside;
  for (int a = 0; a < 3; ++a) {
    for (int o = 0; o < 3; ++o) {
      // Signed 64-bit arithmetic keeps a step below 0 recognisable instead of wrapping to a large
      // coordinate.
      const std::int64_t p = std::int64_t{lattice[a]} + (o - 1) * step;
      inside[a][o] = p >= 0 && p < kLatticeExtent;
      positions[a][o] = spreadAxis(static_cast<std::uint32_t>(p), a);
    }
  }
  int count = 0;
  for (int ox = 0; ox < 3; ++ox) {
    for (int oy = 0; oy < 3; ++oy) {
      for (int oz = 0; oz < 3; ++oz) {
        if (ox == 1 && oy == 1 && oz == 1) continue;
        // Cells at the cube's border have fewer neighbours: 7 in a corner from depth 1 on, and
        // none for the root.
        if (!inside[0][ox] || !inside[1][oy] || !inside[2][oz]) continue;
        out[count++] = {positions[0][ox] | positions[1][oy] | positions[2][oz], cell.depth};
      }
    }
  }
  return count;
}

int vertexCells(std::uint64_t vertex, int depth, std::array<CellKey, 8>& out) {
  const std::array<std::uint32_t, 3> lattice = mortonDecode(vertex);
  const int shift = kGridDepth - depth;
  const std::uint32_t cells = std::uint32_t{1} << depth;
  // Each axis's bits of the code on the vertex's low and high side, and whether that lies in the
  // cube.
  std::array<std::array<std::uint64_t, 2>, 3> sides;
  std::array<std::array<bool, 2>, 3> inside;
  for (int a = 0; a < 3; ++a) {
    // The vertex should lie on the lattice of `depth`; the shift would round any other down.
    const std::uint32_t k = lattice[a] >> shift;
    inside[a] = {k > 0, k < cells};
    // At k = 0 the subtraction wraps, but `inside` is false for that side and the value is not
    // used.
    sides[a] = {spreadAxis((k - 1) << shift, a), spreadAxis(k << shift, a)};
  }
  int count = 0;
  for (int i = 0; i < 8; ++i) {
    const int x = i & 1;
    const int y = i >> 1 & 1;
    const int z = i >> 2 & 1;
    // An inner vertex touches eight cells and a corner of the cube one, so just the first `count`
    // entries of `out` are set.
    if (inside[0][x] && inside[1][y] && inside[2][z]) {
      out[count++] = {sides[0][x] | sides[1][y] | sides[2][z], depth};
    }
  }
  return count;
}

}  // namespace denserec
