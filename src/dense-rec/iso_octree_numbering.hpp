#pragma once

#include <array>
#include <cstdint>

// Numbering inside one octree cell, shared by the iso-octree mesher and its case tables.
//  - Corner c = x + 2y + 4z, each coordinate 0 (low side) or 1.
//  - Edge e = 4a + i + 2j: a is the edge's axis (0 x, 1 y, 2 z); i and j are its coordinates on
//    the two other axes, the lower-numbered axis first.
//  - Face f = 2a + s: a is the axis the face is normal to, s its side (0 low, 1 high).
//  - Square (one face alone): corner q = s0 + 2 s1; edges 0: 0-1, 1: 1-3, 2: 2-3, 3: 0-2, so edges
//    0 and 2 run along square axis 0, edges 1 and 3 along square axis 1.
//  - Face frame: square corner (s0, s1) on face 2a + s is the cube corner (s, s0, s1) on an x-face,
//    (s0, s, 1 - s1) on a y-face and (s0, s1, s) on a z-face; every frame is right-handed about
//    the positive axis, so a counter-clockwise square loop circles +axis.
// Results for arguments outside these ranges are unspecified unless stated.

namespace isoOctree {

struct EdgeAxis {
  int axis;
  int i;
  int j;
};

struct FaceAxis {
  int axis;
  int side;
};

struct SquareEdgeAxis {
  int axis;
  int k;
};

// The two axes other than `axis`, the lower-numbered first.
constexpr std::array<int, 2> otherAxes(int axis) {
  return axis == 0   ? std::array<int, 2>{1, 2}
         : axis == 1 ? std::array<int, 2>{0, 2}
                     : std::array<int, 2>{0, 1};
}

constexpr int cubeCornerIndex(int x, int y, int z) {
  return x + 2 * y + 4 * z;
}

constexpr std::array<int, 3> cubeCornerCoordinates(int c) {
  return {c & 1, (c >> 1) & 1, (c >> 2) & 1};
}

constexpr int cubeEdgeIndex(int axis, int i, int j) {
  return 4 * axis + i + 2 * j;
}

constexpr EdgeAxis cubeEdgeAxis(int e) {
  return {e >> 2, e & 1, (e >> 1) & 1};
}

constexpr int cubeFaceIndex(int axis, int side) {
  return 2 * axis + side;
}

// The first non-zero component decides; -1 when all are zero.
constexpr int cubeFaceFromDirection(int dx, int dy, int dz) {
  if (dx != 0) return dx < 0 ? 0 : 1;
  if (dy != 0) return dy < 0 ? 2 : 3;
  if (dz != 0) return dz < 0 ? 4 : 5;
  return -1;
}

constexpr FaceAxis cubeFaceAxis(int f) {
  return {f >> 1, f & 1};
}

// The outward unit direction of face `f`; all zero for a face number beyond 5.
constexpr std::array<int, 3> cubeFaceDirection(int f) {
  std::array<int, 3> direction{0, 0, 0};
  if (f >= 0 && f < 6) direction[f >> 1] = (f & 1) ? 1 : -1;
  return direction;
}

// The edge's two corners, the lower first.
constexpr std::array<int, 2> cubeEdgeCorners(int e) {
  const EdgeAxis edge = cubeEdgeAxis(e);
  const std::array<int, 2> other = otherAxes(edge.axis);
  const int low = (edge.i << other[0]) | (edge.j << other[1]);
  return {low, low | (1 << edge.axis)};
}

// The four corners with coordinate `side` on the face's axis, ascending.
constexpr std::array<int, 4> cubeFaceCorners(int f) {
  const FaceAxis face = cubeFaceAxis(f);
  std::array<int, 4> corners{};
  int n = 0;
  for (int c = 0; c < 8; ++c) {
    if (((c >> face.axis) & 1) == face.side) corners[n++] = c;
  }
  return corners;
}

// The two faces that hold the edge, the one normal to the lower-numbered other axis first.
constexpr std::array<int, 2> cubeFacesOfEdge(int e) {
  const EdgeAxis edge = cubeEdgeAxis(e);
  const std::array<int, 2> other = otherAxes(edge.axis);
  return {cubeFaceIndex(other[0], edge.i), cubeFaceIndex(other[1], edge.j)};
}

// The face that holds both edges, or -1.
constexpr int cubeFaceOfEdges(int e1, int e2) {
  const std::array<int, 2> faces1 = cubeFacesOfEdge(e1);
  const std::array<int, 2> faces2 = cubeFacesOfEdge(e2);
  for (int f1 : faces1) {
    for (int f2 : faces2) {
      if (f1 == f2) return f1;
    }
  }
  return -1;
}

constexpr int cubeOppositeCorner(int c) {
  return c ^ 7;
}

constexpr int cubeReflectCornerAcrossFace(int c, int f) {
  return c ^ (1 << (f >> 1));
}

constexpr int cubeReflectEdgeAcrossFace(int e, int f) {
  const EdgeAxis edge = cubeEdgeAxis(e);
  const int axis = f >> 1;
  if (axis == edge.axis) return e;
  const std::array<int, 2> other = otherAxes(edge.axis);
  return axis == other[0] ? e ^ 1 : e ^ 2;
}

constexpr int cubeReflectFaceAcrossFace(int g, int f) {
  return (g >> 1) == (f >> 1) ? g ^ 1 : g;
}

constexpr int cubeRotateCornerAboutEdge(int c, int e) {
  return c ^ 7 ^ (1 << (e >> 2));
}

// The parallel edge diagonally opposite.
constexpr int cubeRotateEdgeAboutEdge(int e) {
  return e ^ 3;
}

constexpr int squareCornerIndex(int s0, int s1) {
  return s0 + 2 * s1;
}

constexpr std::array<int, 2> squareCornerCoordinates(int q) {
  return {q & 1, (q >> 1) & 1};
}

// -1 for an axis other than 0 and 1 or a k other than 0 and 1.
constexpr int squareEdgeIndex(int axis, int k) {
  if (k != 0 && k != 1) return -1;
  if (axis == 0) return k == 0 ? 0 : 2;
  if (axis == 1) return k == 0 ? 3 : 1;
  return -1;
}

constexpr SquareEdgeAxis squareEdgeAxis(int e) {
  if (e == 0 || e == 2) return {0, e / 2};
  return {1, e == 1 ? 1 : 0};
}

constexpr std::array<int, 2> squareEdgeCorners(int e) {
  constexpr std::array<std::array<int, 2>, 4> kCorners{{{0, 1}, {1, 3}, {2, 3}, {0, 2}}};
  return kCorners[e];
}

// Counter-clockwise around the square.
constexpr std::array<int, 2> squareEdgeCornersOriented(int e) {
  constexpr std::array<std::array<int, 2>, 4> kCorners{{{0, 1}, {1, 3}, {3, 2}, {2, 0}}};
  return kCorners[e];
}

constexpr int squareReflectEdge(int e, int g) {
  return squareEdgeAxis(e).axis == squareEdgeAxis(g).axis ? e ^ 2 : e;
}

constexpr int squareReflectCorner(int q, int g) {
  return squareEdgeAxis(g).axis == 0 ? q ^ 1 : q ^ 2;
}

constexpr int faceSquareCorner(int f, int q) {
  const FaceAxis face = cubeFaceAxis(f);
  const int s0 = q & 1;
  const int s1 = (q >> 1) & 1;
  if (face.axis == 0) return cubeCornerIndex(face.side, s0, s1);
  if (face.axis == 1) return cubeCornerIndex(s0, face.side, 1 - s1);
  return cubeCornerIndex(s0, s1, face.side);
}

constexpr int faceSquareEdge(int f, int e) {
  const std::array<int, 2> ends = squareEdgeCorners(e);
  const int c1 = faceSquareCorner(f, ends[0]);
  const int c2 = faceSquareCorner(f, ends[1]);
  const int axis = (c1 ^ c2) == 1 ? 0 : (c1 ^ c2) == 2 ? 1 : 2;
  const std::array<int, 2> other = otherAxes(axis);
  return cubeEdgeIndex(axis, (c1 >> other[0]) & 1, (c1 >> other[1]) & 1);
}

// A cell of the octree: depth d and integer coordinates 0 <= x, y, z < 2^d.
struct NodeKey {
  std::int32_t depth;
  std::int32_t x;
  std::int32_t y;
  std::int32_t z;
};

// The deepest level at which corner keys stay distinct: coordinates in half cells of that level
// reach 2^15 and take 15 bits each.
constexpr int kMaxKeyDepth = 14;

constexpr NodeKey childKey(const NodeKey& key, int child) {
  return {key.depth + 1,
          2 * key.x + (child & 1),
          2 * key.y + ((child >> 1) & 1),
          2 * key.z + (child >> 2)};
}

constexpr NodeKey parentKey(const NodeKey& key) {
  return {key.depth - 1, key.x >> 1, key.y >> 1, key.z >> 1};
}

// The position of corner `c` of a cell, in half cells of level `maxDepth`, shared by every cell
// that has a corner there: X | Y << 15 | Z << 30. Distinct for maxDepth up to kMaxKeyDepth.
constexpr std::int64_t cornerKey(const NodeKey& key, int c, int maxDepth) {
  const int shift = maxDepth + 1 - key.depth;
  const std::int64_t x = std::int64_t{key.x + (c & 1)} << shift;
  const std::int64_t y = std::int64_t{key.y + ((c >> 1) & 1)} << shift;
  const std::int64_t z = std::int64_t{key.z + (c >> 2)} << shift;
  return x | y << 15 | z << 30;
}

// The key of the crossing on edge `e` of a cell: the axis, the edge's line in half cells of level
// `maxDepth`, and the number of the segment along that line across all depths
// ((1 << depth) + w - 1), so the cells that share an edge agree on its key, while a half of that
// edge one level deeper gets another.
constexpr std::int64_t rootKey(const NodeKey& key, int e, int maxDepth) {
  const EdgeAxis edge = cubeEdgeAxis(e);
  const int shift = maxDepth + 1 - key.depth;
  const std::array<std::int32_t, 3> coordinates{key.x, key.y, key.z};
  const std::array<int, 2> other = otherAxes(edge.axis);
  const std::int64_t p = std::int64_t{edge.i + coordinates[other[0]]} << shift;
  const std::int64_t q = std::int64_t{edge.j + coordinates[other[1]]} << shift;
  const std::int64_t segment = (std::int64_t{1} << key.depth) + coordinates[edge.axis] - 1;
  return edge.axis | p << 5 | q << 25 | segment << 45;
}

}  // namespace isoOctree
