/*
 * Checks the integer arithmetic that places octree cells and their vertices on one shared lattice,
 * the finest grid of the cube. Codes are tested first, by hand-computed values and random round
 * trips, since the later tests build their expected keys with the same encoder. Then come the
 * mapping from points to cells and vertices, and the relations between cells: parent, children,
 * corners, neighbours and the cells around a vertex. A cell is named by the code of its minimum
 * corner plus its depth, a vertex by the code alone.
 */
#include "dense-rec/octree_cells.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>

namespace {

using denserec::CellKey;
using denserec::Cube;
using denserec::kGridDepth;
using denserec::mortonDecode;
using denserec::mortonEncode;

// Finest cells along one cube edge. Cell indices end at kExtent - 1, but vertices on the far faces
// reach kExtent itself, so a vertex coordinate needs one bit more than a cell's.
constexpr std::uint32_t kExtent = std::uint32_t{1} << kGridDepth;

// The key of the cell with indices (x, y, z) at `depth`.
CellKey cellKey(std::uint32_t x, std::uint32_t y, std::uint32_t z, int depth) {
  // Scales an index at `depth` to the finest lattice: index 3 at depth 2 becomes 3 * kExtent / 4.
  // A cell and its child 0 therefore share a code, and only the depth tells them apart.
  const int shift = kGridDepth - depth;
  return {mortonEncode(x << shift, y << shift, z << shift), depth};
}

// A lost bit, a swapped axis or a 32-bit overflow of the top lattice coordinate all show here.
TEST(MortonCode, InterleavesXYZFromTheLowestBit) {
  struct Case {
    std::uint32_t x, y, z;
    std::uint64_t code;
  };
  // Bit b of x, y and z goes to code bit 3b, 3b + 1 and 3b + 2. For (3, 1, 0), x sets bits 0 and 3
  // and y sets bit 1, which gives 0b001011.
  const Case cases[] = {
      {1, 0, 0, 1},
      {0, 1, 0, 2},
      {0, 0, 1, 4},
      {2, 0, 0, 8},
      {3, 1, 0, 0b001011},
      {kExtent, 0, 0, std::uint64_t{1} << 60},
      {0, 0, kExtent, std::uint64_t{1} << 62},
      {kExtent - 1, kExtent - 1, kExtent - 1, (std::uint64_t{1} << 60) - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << " " << c.y << " " << c.z);
    EXPECT_EQ(mortonEncode(c.x, c.y, c.z), c.code);
    EXPECT_EQ(mortonDecode(c.code), (std::array<std::uint32_t, 3>{c.x, c.y, c.z}));
  }
  std::mt19937 random(3);
  // Both bounds are inclusive, so the far-face coordinate kExtent can be drawn too.
  std::uniform_int_distribution<std::uint32_t> coordinate(0, kExtent);
  for (int i = 0; i < 1000; ++i) {
    const std::array<std::uint32_t, 3> p = {
        coordinate(random), coordinate(random), coordinate(random)};
    ASSERT_EQ(mortonDecode(mortonEncode(p[0], p[1], p[2])), p);
  }
}

TEST(Cube, MapsPointsToCellsAndNearestVertices) {
  const Cube cube{Eigen::Vector3f(1, 2, 3), 2.0f};  // from (0, 1, 2) to (2, 3, 4)
  struct Case {
    const char* name;
    Eigen::Vector3f point;
    int depth;
    CellKey cell;
    std::uint64_t vertex;
  };
  // Cells round down and vertices round to nearest. The "inside" point lies (0.3, 0.9, 1.7) from
  // the minimum corner; in depth 2 cells of edge 0.5 that is (0.6, 1.8, 3.4), so the cell is (0,
  // 1, 3) and the vertex (1, 2, 3).
  const Case cases[] = {
      {"minimum corner", {0, 1, 2}, 3, cellKey(0, 0, 0, 3), mortonEncode(0, 0, 0)},
      // The upper face belongs to the last cell, while its nearest vertex lies on the face.
      {"upper face", {2, 3, 4}, 3, cellKey(7, 7, 7, 3), mortonEncode(kExtent, kExtent, kExtent)},
      {"outside, clamped",
       {-5, 9, 3},
       1,
       cellKey(0, 1, 1, 1),
       mortonEncode(0, kExtent, kExtent / 2)},
      {"inside",
       {0.3f, 1.9f, 3.7f},
       2,
       cellKey(0, 1, 3, 2),
       mortonEncode(kExtent / 4, kExtent / 2, 3 * kExtent / 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cube.cellAt(c.point, c.depth), c.cell);
    EXPECT_EQ(cube.vertexKeyAt(c.point, c.depth), c.vertex);
    // Lookups take the coarser cells as ancestors of the finest one.
    EXPECT_EQ(denserec::parentCell(cube.cellAt(c.point, kGridDepth), kGridDepth - c.depth), c.cell);
  }
  // With edge 0.5 the centre is the minimum corner plus (1.5, 0.5, 3.5) * 0.5.
  EXPECT_TRUE(cube.cellCentre(cellKey(1, 0, 3, 2)).isApprox(Eigen::Vector3f(0.75f, 1.25f, 3.75f)));
  EXPECT_TRUE(cube.vertexPosition(mortonEncode(kExtent / 2, 0, kExtent))
                  .isApprox(Eigen::Vector3f(1, 1, 4)));
  EXPECT_FLOAT_EQ(cube.cellEdge(3), 0.25f);
}

TEST(CellRelations, ChildrenParentsAndCornersAgree) {
  // Depth 19 is the deepest cell that can be split here: its `half` is 1, a single lattice step.
  for (const CellKey& cell : {CellKey{0, 0}, cellKey(2, 1, 3, 2), cellKey(5, 0, 7, 19)}) {
    SCOPED_TRACE(cell.depth);
    const std::array<CellKey, 8> children = denserec::cellChildren(cell);
    const std::array<std::uint64_t, 8> corners = denserec::cellCorners(cell);
    const std::array<std::uint32_t, 3> origin = mortonDecode(cell.code);
    const std::uint32_t half = std::uint32_t{1} << (kGridDepth - cell.depth - 1);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(children[i].depth, cell.depth + 1);
      EXPECT_EQ(denserec::parentCell(children[i], 1), cell);
      // Child i sits at corner i of its parent, and corner i of the parent is corner i of it.
      EXPECT_EQ(children[i],
                (CellKey{mortonEncode(origin[0] + (i & 1 ? half : 0),
                                      origin[1] + (i & 2 ? half : 0),
                                      origin[2] + (i & 4 ? half : 0)),
                         cell.depth + 1}));
      EXPECT_EQ(denserec::cellCorners(children[i])[i], corners[i]);
    }
    // Climbing as many levels as the child is deep must end at the root.
    EXPECT_EQ(denserec::parentCell(children[5], cell.depth + 1), (CellKey{0, 0}));
  }
  const CellKey deep = cellKey(5, 6, 7, 3);
  EXPECT_EQ(denserec::parentCell(deep, 2), cellKey(1, 1, 1, 1));
}

TEST(CellRelations, NeighboursStayInsideTheCubeInOffsetOrder) {
  struct Case {
    const char* name;
    CellKey cell;
    int count;
    CellKey first;
    CellKey last;
  };
  // The counts are the in-range offsets per axis multiplied, less the cell itself: 2 * 2 * 2 - 1 =
  // 7 in a corner, 2 * 3 * 3 - 1 = 17 on a face.
  const Case cases[] = {
      {"root", CellKey{0, 0}, 0, {}, {}},
      {"corner cell", cellKey(0, 0, 0, 1), 7, cellKey(0, 0, 1, 1), cellKey(1, 1, 1, 1)},
      {"inner cell", cellKey(1, 1, 1, 2), 26, cellKey(0, 0, 0, 2), cellKey(2, 2, 2, 2)},
      {"face cell", cellKey(3, 1, 1, 2), 17, cellKey(2, 0, 0, 2), cellKey(3, 2, 2, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<CellKey, 26> neighbours;
    const int count = denserec::cellNeighbours(c.cell, neighbours);
    ASSERT_EQ(count, c.count);
    // The root has no first or last neighbour, and count - 1 would index before the array.
    if (count == 0) continue;
    EXPECT_EQ(neighbours[0], c.first);
    EXPECT_EQ(neighbours[count - 1], c.last);
    for (int i = 0; i < count; ++i) {
      EXPECT_NE(neighbours[i], c.cell);
      EXPECT_EQ(neighbours[i].depth, c.cell.depth);
    }
  }
  // The order runs z fastest: the second neighbour of an inner cell is offset (-1, -1, 0).
  std::array<CellKey, 26> neighbours;
  denserec::cellNeighbours(cellKey(1, 1, 1, 2), neighbours);
  EXPECT_EQ(neighbours[1], cellKey(0, 0, 1, 2));
  EXPECT_EQ(neighbours[3], cellKey(0, 1, 0, 2));
}

TEST(CellRelations, VertexCellsAreTheCellsWithThatCorner) {
  struct Case {
    const char* name;
    std::array<std::uint32_t, 3> vertex;  // indices at `depth`
    int depth;
    int count;
  };
  // A vertex inside the cube touches 8 cells, and each coordinate on the cube's boundary halves
  // that. At depth 2 index 4 is the far face, so (2, 4, 1) has one such coordinate and 4 cells.
  const Case cases[] = {
      {"cube corner", {0, 0, 0}, 2, 1},
      {"far cube corner", {4, 4, 4}, 2, 1},
      {"on an edge", {0, 0, 2}, 2, 2},
      {"on a face", {2, 4, 1}, 2, 4},
      {"inside", {1, 2, 3}, 2, 8},
      {"root corner", {1, 0, 1}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int shift = kGridDepth - c.depth;
    const std::uint64_t vertex =
        mortonEncode(c.vertex[0] << shift, c.vertex[1] << shift, c.vertex[2] << shift);
    std::array<CellKey, 8> cells;
    const int count = denserec::vertexCells(vertex, c.depth, cells);
    ASSERT_EQ(count, c.count);
    for (int i = 0; i < count; ++i) {
      const std::array<std::uint64_t, 8> corners = denserec::cellCorners(cells[i]);
      EXPECT_NE(std::find(corners.begin(), corners.end(), vertex), corners.end());
    }
  }
}

}  // namespace
