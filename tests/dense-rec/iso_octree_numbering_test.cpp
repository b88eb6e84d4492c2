/*
 * Checks the index arithmetic that the octree mesher's cells share: numbers for corners, edges and
 * faces of a cube and a square, and the 64-bit keys made from them. Corner c has coordinates x +
 * 2y + 4z = c, edge e is 4 * axis + i + 2j, and face f is 2 * axis + side. Inverse functions and
 * symmetries are tested by round trips and by geometry, then single rows pin the absolute numbers.
 * The key tests show that cells of different depths name a common corner alike, and that different
 * corners or edge segments get different keys.
 */
#include "dense-rec/iso_octree_numbering.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace isoOctree;

std::array<int, 3> coordinates(int corner) {
  return cubeCornerCoordinates(corner);
}

// A face fixes one coordinate: f >> 1 is its axis and f & 1 the value. Face 3 is y = 1 and so
// holds corners 2, 3, 6 and 7.
bool faceHoldsCorner(int f, int corner) {
  return coordinates(corner)[f >> 1] == (f & 1);
}

}  // namespace

TEST(IsoOctreeNumbering, IndexFunctionsRoundTrip) {
  for (int c = 0; c < 8; ++c) {
    const auto [x, y, z] = cubeCornerCoordinates(c);
    EXPECT_EQ(cubeCornerIndex(x, y, z), c);
    EXPECT_EQ(cubeOppositeCorner(cubeOppositeCorner(c)), c);
    for (int f = 0; f < 6; ++f) {
      EXPECT_EQ(cubeReflectCornerAcrossFace(cubeReflectCornerAcrossFace(c, f), f), c);
    }
  }
  for (int e = 0; e < 12; ++e) {
    const EdgeAxis axis = cubeEdgeAxis(e);
    EXPECT_EQ(cubeEdgeIndex(axis.axis, axis.i, axis.j), e);
    // The rotation is a half turn, so two of them lead back to the start; the reflections undo
    // themselves in the same way.
    EXPECT_EQ(cubeRotateEdgeAboutEdge(cubeRotateEdgeAboutEdge(e)), e);
    for (int f = 0; f < 6; ++f) {
      EXPECT_EQ(cubeReflectEdgeAcrossFace(cubeReflectEdgeAcrossFace(e, f), f), e);
    }
  }
  for (int f = 0; f < 6; ++f) {
    const FaceAxis axis = cubeFaceAxis(f);
    EXPECT_EQ(cubeFaceIndex(axis.axis, axis.side), f);
    const auto [dx, dy, dz] = cubeFaceDirection(f);
    EXPECT_EQ(cubeFaceFromDirection(dx, dy, dz), f);
  }
  for (int q = 0; q < 4; ++q) {
    const auto [s0, s1] = squareCornerCoordinates(q);
    EXPECT_EQ(squareCornerIndex(s0, s1), q);
  }
  for (int e = 0; e < 4; ++e) {
    const SquareEdgeAxis axis = squareEdgeAxis(e);
    EXPECT_EQ(squareEdgeIndex(axis.axis, axis.k), e);
  }
}

TEST(IsoOctreeNumbering, EdgesAndFacesAgreeOnTheirCorners) {
  for (int e = 0; e < 12; ++e) {
    SCOPED_TRACE(e);
    const EdgeAxis axis = cubeEdgeAxis(e);
    const auto [low, high] = cubeEdgeCorners(e);
    // An edge's ends differ in the one bit of its axis. Edge 10 joins corners 2 and 6, and 2 ^ 6 =
    // 4 = 1 << 2, the z axis.
    EXPECT_EQ(low ^ high, 1 << axis.axis);
    EXPECT_LT(low, high);
    const std::array<int, 2> other = otherAxes(axis.axis);
    EXPECT_EQ(coordinates(low)[other[0]], axis.i);
    EXPECT_EQ(coordinates(low)[other[1]], axis.j);
    for (int f : cubeFacesOfEdge(e)) {
      EXPECT_TRUE(faceHoldsCorner(f, low) && faceHoldsCorner(f, high)) << f;
    }
    // The face of two edges: the one face that holds all their corners.
    for (int e2 = 0; e2 < 12; ++e2) {
      // An edge paired with itself has no single answer, as it lies on two faces. Two different
      // edges share one face at most, so expected is set no more than once; edges 0 and 3 share
      // none and give -1.
      if (e2 == e) continue;
      int expected = -1;
      for (int f = 0; f < 6; ++f) {
        bool holds = true;
        for (int c : cubeEdgeCorners(e)) holds = holds && faceHoldsCorner(f, c);
        for (int c : cubeEdgeCorners(e2)) holds = holds && faceHoldsCorner(f, c);
        if (holds) expected = f;
      }
      EXPECT_EQ(cubeFaceOfEdges(e, e2), expected) << e2;
    }
  }
  for (int f = 0; f < 6; ++f) {
    std::vector<int> expected;
    for (int c = 0; c < 8; ++c) {
      if (faceHoldsCorner(f, c)) expected.push_back(c);
    }
    const std::array<int, 4> corners = cubeFaceCorners(f);
    // The order counts too: corners come in ascending number, as in the loop above. Face 2 gives
    // 0, 1, 4, 5.
    EXPECT_EQ(std::vector<int>(corners.begin(), corners.end()), expected);
  }
}

// Each face frame is right-handed about the positive axis, and its square edges are the cube edges
// through their mapped corners.
TEST(IsoOctreeNumbering, FaceFramesAreRightHanded) {
  for (int f = 0; f < 6; ++f) {
    SCOPED_TRACE(f);
    const std::array<int, 3> origin = coordinates(faceSquareCorner(f, 0));
    std::array<int, 3> u{}, v{};
    for (int a = 0; a < 3; ++a) {
      u[a] = coordinates(faceSquareCorner(f, 1))[a] - origin[a];
      v[a] = coordinates(faceSquareCorner(f, 2))[a] - origin[a];
    }
    // The cross product of the two square axes. On face 2, square corners 0, 1 and 2 are (0, 0,
    // 1), (1, 0, 1) and (0, 0, 0), so u = (1, 0, 0), v = (0, 0, -1) and the product is (0, 1, 0).
    // Both faces of an axis use this sense, so it is the outward one on side 1 only.
    const std::array<int, 3> normal{
        u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    std::array<int, 3> positiveAxis{0, 0, 0};
    positiveAxis[f >> 1] = 1;
    EXPECT_EQ(normal, positiveAxis);
    for (int q = 0; q < 4; ++q) EXPECT_TRUE(faceHoldsCorner(f, faceSquareCorner(f, q)));
    for (int e = 0; e < 4; ++e) {
      const auto [q1, q2] = squareEdgeCorners(e);
      // Compared as sets because the directions may differ: square edge 3 of face 2 goes between
      // corners 4 and 0, while cubeEdgeCorners names the lower corner first.
      const std::set<int> expected{faceSquareCorner(f, q1), faceSquareCorner(f, q2)};
      const auto [c1, c2] = cubeEdgeCorners(faceSquareEdge(f, e));
      EXPECT_EQ((std::set<int>{c1, c2}), expected) << e;
    }
  }
}

// Round trips would also pass with a consistently changed numbering, so these rows fix the actual
// values that tables and keys depend on.
TEST(IsoOctreeNumbering, TellingRows) {
  EXPECT_EQ(cubeEdgeCorners(3), (std::array<int, 2>{6, 7}));
  EXPECT_EQ(cubeEdgeCorners(5), (std::array<int, 2>{1, 3}));
  EXPECT_EQ(cubeEdgeCorners(10), (std::array<int, 2>{2, 6}));
  EXPECT_EQ(cubeFacesOfEdge(1), (std::array<int, 2>{3, 4}));
  EXPECT_EQ(cubeFacesOfEdge(6), (std::array<int, 2>{0, 5}));
  EXPECT_EQ(cubeFacesOfEdge(11), (std::array<int, 2>{1, 3}));
  // The first nonzero component in x, y, z order picks the face, not the largest one: y = -2 wins
  // over z = 5.
  EXPECT_EQ(cubeFaceFromDirection(0, -2, 5), 2);
  EXPECT_EQ(cubeFaceFromDirection(3, -1, -1), 1);
  EXPECT_EQ(cubeFaceFromDirection(0, 0, 0), -1);
  EXPECT_EQ(cubeFaceDirection(6), (std::array<int, 3>{0, 0, 0}));
  // Reflection moves an edge only if the face's axis is not its own. Edge 0 runs along x, so faces
  // across y and z move it to 1 and 2, and face 1 leaves it in place.
  EXPECT_EQ(cubeReflectEdgeAcrossFace(0, 2), 1);
  EXPECT_EQ(cubeReflectEdgeAcrossFace(0, 4), 2);
  EXPECT_EQ(cubeReflectEdgeAcrossFace(0, 1), 0);
  EXPECT_EQ(cubeReflectFaceAcrossFace(2, 3), 3);
  EXPECT_EQ(cubeReflectFaceAcrossFace(2, 4), 2);
  // A half turn about a z edge flips x and y: corner 0 becomes (1, 1, 0), which is 3.
  EXPECT_EQ(cubeRotateCornerAboutEdge(0, 8), 3);
  EXPECT_EQ(cubeRotateCornerAboutEdge(5, 0), 3);
  EXPECT_EQ(cubeRotateEdgeAboutEdge(5), 6);
  EXPECT_EQ(squareEdgeIndex(1, 0), 3);
  EXPECT_EQ(squareEdgeIndex(1, 1), 1);
  EXPECT_EQ(squareEdgeIndex(2, 0), -1);
  // Oriented edges follow the outline, each starting where the one before ends: 3 to 2, then 2 to
  // 0.
  EXPECT_EQ(squareEdgeCornersOriented(2), (std::array<int, 2>{3, 2}));
  EXPECT_EQ(squareEdgeCornersOriented(3), (std::array<int, 2>{2, 0}));
  EXPECT_EQ(squareReflectEdge(0, 2), 2);
  EXPECT_EQ(squareReflectEdge(1, 0), 1);
  // The second argument selects the coordinate to flip, 0 for s0 and 1 for s1.
  EXPECT_EQ(squareReflectCorner(0, 0), 1);
  EXPECT_EQ(squareReflectCorner(0, 1), 2);
  EXPECT_EQ(faceSquareCorner(2, 0), 4);  // y-face: (s0, 0, 1 - s1)
  EXPECT_EQ(faceSquareCorner(3, 3), 3);
  EXPECT_EQ(faceSquareEdge(2, 0), 2);
}

TEST(IsoOctreeKeys, CornerKeyNamesAPositionWhateverTheCellsDepth) {
  constexpr int kMaxDepth = 3;
  // The centre of the unit cube, from four cells of three depths.
  const std::int64_t centre = cornerKey({1, 0, 0, 0}, 7, kMaxDepth);
  // Coordinates count half cells of the finest depth, 2^(3 + 1) = 16 across the cube, so the
  // centre is 8 on each axis. The fields start at bits 0, 15 and 30; the last needs a 64-bit
  // operand, as 8 << 30 exceeds an int.
  EXPECT_EQ(centre, 8 | 8 << 15 | std::int64_t{8} << 30);
  EXPECT_EQ(cornerKey({2, 2, 2, 2}, 0, kMaxDepth), centre);
  EXPECT_EQ(cornerKey({3, 3, 3, 3}, 7, kMaxDepth), centre);
  EXPECT_EQ(cornerKey({3, 4, 3, 4}, 2, kMaxDepth), centre);
  // Every corner of every cell: one key per distinct position.
  std::set<std::int64_t> keys;
  for (int depth = 0; depth <= kMaxDepth; ++depth) {
    const int n = 1 << depth;
    for (int x = 0; x < n; ++x) {
      for (int y = 0; y < n; ++y) {
        for (int z = 0; z < n; ++z) {
          for (int c = 0; c < 8; ++c) keys.insert(cornerKey({depth, x, y, z}, c, kMaxDepth));
        }
      }
    }
  }
  // Coarser corners coincide with finest ones, leaving the 8 + 1 lattice points per axis.
  EXPECT_EQ(keys.size(), 9u * 9u * 9u);
}

// At depth 14 the coordinates reach 2^15, and the key's upper fields lie beyond 32 bits.
TEST(IsoOctreeKeys, DeepestKeysAreComputedInSixtyFourBits) {
  constexpr int kDepth = 14;
  constexpr std::int32_t kLast = (1 << kDepth) - 1;
  // A coordinate of 2^15 is one more than a 15-bit field holds and lands on the lowest bit of the
  // next field. That bit is free because corner coordinates are even, so the keys still differ.
  EXPECT_EQ(cornerKey({kDepth, kLast, kLast, kLast}, 7, kDepth),
            (std::int64_t{1} << 15) | (std::int64_t{1} << 30) | (std::int64_t{1} << 45));
  std::set<std::int64_t> keys;
  for (std::int32_t x : {kLast - 1, kLast}) {
    for (std::int32_t y : {kLast - 1, kLast}) {
      for (std::int32_t z : {kLast - 1, kLast}) {
        for (int c = 0; c < 8; ++c) keys.insert(cornerKey({kDepth, x, y, z}, c, kDepth));
      }
    }
  }
  // Two adjacent cells per axis have three corner positions, and 3^3 = 27.
  EXPECT_EQ(keys.size(), 27u);
  // The low bits hold the axis, the next two fields the edge's line, each 20 bits wide so that
  // 2^15 fits. The top field numbers the interval along the axis as 2^depth - 1 + offset: 16383 +
  // 16383 = 2^15 - 2.
  EXPECT_EQ(rootKey({kDepth, kLast, kLast, kLast}, 11, kDepth),
            2 | (std::int64_t{1} << 15) << 5 | (std::int64_t{1} << 15) << 25 |
                ((std::int64_t{1} << 15) - 2) << 45);
}

TEST(IsoOctreeKeys, RootKeyIsSharedAlongAnEdgeAndDiffersForItsHalves) {
  constexpr int kMaxDepth = 3;
  // The x edge from (1, 1, 1) to (2, 1, 1) in cells of depth 2, from its four cells.
  const std::int64_t shared = rootKey({2, 1, 0, 0}, 3, kMaxDepth);
  EXPECT_EQ(shared, 4 << 5 | 4 << 25 | std::int64_t{4} << 45);
  EXPECT_EQ(rootKey({2, 1, 1, 0}, 2, kMaxDepth), shared);
  EXPECT_EQ(rootKey({2, 1, 0, 1}, 1, kMaxDepth), shared);
  EXPECT_EQ(rootKey({2, 1, 1, 1}, 0, kMaxDepth), shared);
  // The halves lie on the same line, so only the interval number separates them: 3 + 1 = 4 for the
  // whole edge, 7 + 2 = 9 and 7 + 3 = 10 for its halves.
  const std::int64_t lowHalf = rootKey({3, 2, 2, 2}, 0, kMaxDepth);
  const std::int64_t highHalf = rootKey({3, 3, 2, 2}, 0, kMaxDepth);
  EXPECT_EQ(rootKey({3, 2, 1, 1}, 3, kMaxDepth), lowHalf);
  EXPECT_NE(lowHalf, shared);
  EXPECT_NE(highHalf, shared);
  EXPECT_NE(lowHalf, highHalf);
  // Every edge of every cell of every depth: one key per distinct segment.
  std::set<std::int64_t> keys;
  std::set<std::array<int, 7>> segments;  // axis, line, and the segment's ends, in 1/8 units
  for (int depth = 0; depth <= kMaxDepth; ++depth) {
    const int n = 1 << depth;
    const int unit = 8 >> depth;
    for (int x = 0; x < n; ++x) {
      for (int y = 0; y < n; ++y) {
        for (int z = 0; z < n; ++z) {
          for (int e = 0; e < 12; ++e) {
            keys.insert(rootKey({depth, x, y, z}, e, kMaxDepth));
            const auto [c1, c2] = cubeEdgeCorners(e);
            const std::array<int, 3> p1 = coordinates(c1), p2 = coordinates(c2);
            segments.insert({e >> 2,
                             (x + p1[0]) * unit,
                             (y + p1[1]) * unit,
                             (z + p1[2]) * unit,
                             (x + p2[0]) * unit,
                             (y + p2[1]) * unit,
                             (z + p2[2]) * unit});
          }
        }
      }
    }
  }
  // Segments of different depths differ in length and never coincide. Each depth has 3n(n + 1)^2
  // of them, in total 12 + 54 + 300 + 1944 = 2310.
  EXPECT_EQ(keys.size(), segments.size());
}
