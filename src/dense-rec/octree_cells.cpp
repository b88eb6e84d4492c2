#include "dense-rec/octree_cells.hpp"

#include <algorithm>
#include <cmath>

namespace denserec {

namespace {

constexpr std::uint32_t kLatticeExtent = std::uint32_t{1} << kGridDepth;

// Bits 0..20 of `value` moved to bits 0, 3, 6, ...
std::uint64_t spreadBits(std::uint32_t value) {
  std::uint64_t x = value & 0x1fffff;
  x = (x | x << 32) & 0x1f00000000ffffULL;
  x = (x | x << 16) & 0x1f0000ff0000ffULL;
  x = (x | x << 8) & 0x100f00f00f00f00fULL;
  x = (x | x << 4) & 0x10c30c30c30c30c3ULL;
  x = (x | x << 2) & 0x1249249249249249ULL;
  return x;
}

std::uint32_t compactBits(std::uint64_t code) {
  std::uint64_t x = code & 0x1249249249249249ULL;
  x = (x ^ (x >> 2)) & 0x10c30c30c30c30c3ULL;
  x = (x ^ (x >> 4)) & 0x100f00f00f00f00fULL;
  x = (x ^ (x >> 8)) & 0x1f0000ff0000ffULL;
  x = (x ^ (x >> 16)) & 0x1f00000000ffffULL;
  x = (x ^ (x >> 32)) & 0x1fffffULL;
  return static_cast<std::uint32_t>(x);
}

std::uint64_t encode(const std::array<std::uint32_t, 3>& lattice) {
  return mortonEncode(lattice[0], lattice[1], lattice[2]);
}

// Per axis, the point's place in the cube, 0..1.
Eigen::Vector3f relative(const Cube& cube, const Eigen::Vector3f& point) {
  return ((point - cube.minCorner()) / cube.size).cwiseMax(0.0f).cwiseMin(1.0f);
}

}  // namespace

std::uint64_t mortonEncode(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return spreadBits(x) | spreadBits(y) << 1 | spreadBits(z) << 2;
}

std::array<std::uint32_t, 3> mortonDecode(std::uint64_t code) {
  return {compactBits(code), compactBits(code >> 1), compactBits(code >> 2)};
}

float Cube::cellEdge(int depth) const {
  return std::ldexp(size, -depth);
}

CellKey Cube::cellAt(const Eigen::Vector3f& point, int depth) const {
  const Eigen::Vector3f r = relative(*this, point);
  const float cells = std::ldexp(1.0f, depth);
  const std::uint32_t last = (std::uint32_t{1} << depth) - 1;
  std::array<std::uint32_t, 3> lattice;
  for (int a = 0; a < 3; ++a) {
    const auto index = std::min(static_cast<std::uint32_t>(std::floor(r[a] * cells)), last);
    lattice[a] = index << (kGridDepth - depth);
  }
  return {encode(lattice), depth};
}

std::uint64_t Cube::vertexKeyAt(const Eigen::Vector3f& point, int depth) const {
  const Eigen::Vector3f r = relative(*this, point);
  const float cells = std::ldexp(1.0f, depth);
  std::array<std::uint32_t, 3> lattice;
  for (int a = 0; a < 3; ++a) {
    const auto index = static_cast<std::uint32_t>(std::floor(r[a] * cells + 0.5f));
    lattice[a] = index << (kGridDepth - depth);
  }
  return encode(lattice);
}

Eigen::Vector3f Cube::cellCentre(const CellKey& cell) const {
  const std::array<std::uint32_t, 3> lattice = mortonDecode(cell.code);
  const float cells = std::ldexp(1.0f, cell.depth);
  Eigen::Vector3f position = minCorner();
  for (int a = 0; a < 3; ++a) {
    const float index = static_cast<float>(lattice[a] >> (kGridDepth - cell.depth));
    position[a] += size * ((index + 0.5f) / cells);
  }
  return position;
}

Eigen::Vector3f Cube::vertexPosition(std::uint64_t vertex) const {
  const std::array<std::uint32_t, 3> lattice = mortonDecode(vertex);
  const float cells = std::ldexp(1.0f, kGridDepth);
  Eigen::Vector3f position = minCorner();
  for (int a = 0; a < 3; ++a) position[a] += size * (static_cast<float>(lattice[a]) / cells);
  return position;
}

std::array<std::uint64_t, 8> cellCorners(const CellKey& cell) {
  const std::array<std::uint32_t, 3> lattice = mortonDecode(cell.code);
  const std::uint32_t step = std::uint32_t{1} << (kGridDepth - cell.depth);
  std::array<std::uint64_t, 8> corners;
  for (int i = 0; i < 8; ++i) {
    corners[i] = mortonEncode(lattice[0] + (i & 1 ? step : 0),
                              lattice[1] + (i & 2 ? step : 0),
                              lattice[2] + (i & 4 ? step : 0));
  }
  return corners;
}

std::array<CellKey, 8> cellChildren(const CellKey& cell) {
  const int shift = 3 * (kGridDepth - 1 - cell.depth);
  const std::uint64_t base = cell.code & ~((std::uint64_t{1} << (shift + 3)) - 1);
  std::array<CellKey, 8> children;
  for (std::uint64_t i = 0; i < 8; ++i) children[i] = {base + (i << shift), cell.depth + 1};
  return children;
}

CellKey parentCell(const CellKey& cell, int levels) {
  const int depth = cell.depth - levels;
  const std::uint64_t mask = ~((std::uint64_t{1} << (3 * (kGridDepth - depth))) - 1);
  return {cell.code & mask, depth};
}

int cellNeighbours(const CellKey& cell, std::array<CellKey, 26>& out) {
  const std::array<std::uint32_t, 3> lattice = mortonDecode(cell.code);
  const std::int64_t step = std::int64_t{1} << (kGridDepth - cell.depth);
  // Each axis's position at offsets -1, 0, +1, and whether it lies in the cube.
  std::array<std::array<std::uint32_t, 3>, 3> positions;
  std::array<std::array<bool, 3>, 3> inside;
  for (int a = 0; a < 3; ++a) {
    for (int o = 0; o < 3; ++o) {
      const std::int64_t p = std::int64_t{lattice[a]} + (o - 1) * step;
      inside[a][o] = p >= 0 && p < kLatticeExtent;
      positions[a][o] = static_cast<std::uint32_t>(p);
    }
  }
  int count = 0;
  for (int ox = 0; ox < 3; ++ox) {
    for (int oy = 0; oy < 3; ++oy) {
      for (int oz = 0; oz < 3; ++oz) {
        if (ox == 1 && oy == 1 && oz == 1) continue;
        if (!inside[0][ox] || !inside[1][oy] || !inside[2][oz]) continue;
        out[count++] = {mortonEncode(positions[0][ox], positions[1][oy], positions[2][oz]),
                        cell.depth};
      }
    }
  }
  return count;
}

int vertexCells(std::uint64_t vertex, int depth, std::array<CellKey, 8>& out) {
  const std::array<std::uint32_t, 3> lattice = mortonDecode(vertex);
  const int shift = kGridDepth - depth;
  const std::uint32_t cells = std::uint32_t{1} << depth;
  int count = 0;
  for (int i = 0; i < 8; ++i) {
    std::array<std::uint32_t, 3> cell;
    bool inside = true;
    for (int a = 0; a < 3; ++a) {
      const std::uint32_t k = lattice[a] >> shift;
      if (i >> a & 1) {
        inside = inside && k < cells;
        cell[a] = k << shift;
      } else {
        inside = inside && k > 0;
        cell[a] = (k - 1) << shift;
      }
    }
    if (inside) out[count++] = {encode(cell), depth};
  }
  return count;
}

}  // namespace denserec
