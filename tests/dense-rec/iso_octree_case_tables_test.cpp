/*
 * Checks how eight corner values become a case index and how that index selects closed loops of
 * cube edges. Bits 0 to 7 of the index tell which corners are inside; bits 8 to 13, one per face,
 * settle how a face with diagonally opposite inside corners is joined. The tests first compute
 * indices from values, then pin the table's sizes and counts, then compare chosen entries exactly.
 * Last, nearly the whole index range is checked against geometry built from corner positions and
 * edge midpoints.
 */
#include "dense-rec/iso_octree_case_tables.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

using namespace isoOctree;

using Loops = std::vector<std::vector<int>>;

Eigen::Vector3d cornerPosition(int c) {
  const auto [x, y, z] = cubeCornerCoordinates(c);
  return Eigen::Vector3d(x, y, z);
}

// Midpoints can take the place of real crossings: sliding a crossing along its edge does not
// change which corners of a face a segment separates.
Eigen::Vector3d edgeMidpoint(int e) {
  const auto [c1, c2] = cubeEdgeCorners(e);
  return 0.5 * (cornerPosition(c1) + cornerPosition(c2));
}

}  // namespace

TEST(IsoOctreeCaseIndex, SetsCornerAndFaceBits) {
  struct Case {
    const char* name;
    std::array<double, 8> values;
    int expected;
  };
  const Case cases[] = {
      {"all inside", {-1, -1, -1, -1, -1, -1, -1, -1}, 0x3FFF},
      {"all outside", {1, 1, 1, 1, 1, 1, 1, 1}, 0},
      {"zero is outside", {0, 0, 0, 0, 0, 0, 0, 0}, 0},
      // Faces 0, 2 and 4 hold corner 0; their means are 0.25 (face bit clear) except with -3.
      {"one corner", {-1, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5}, 0x01},
      {"one deep corner",
       {-3, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5},
       0x01 | 1 << 8 | 1 << 10 | 1 << 12},
      // Face 4 (z = 0) with corners 1 and 2 inside: a sum of exactly 0 keeps them apart.
      {"ambiguous face summing to zero", {1, -1, -1, 1, 5, 5, 5, 5}, 0x06},
      {"ambiguous face below zero", {0.5, -1, -1, 1, 5, 5, 5, 5}, 0x06 | 1 << 12},
  };
  // Each value is exact in float, so the double and float calls must agree. In the ambiguous rows
  // the sum over corners 0 to 3 decides: 1 - 1 - 1 + 1 = 0 leaves bit 12 clear, while 0.5 - 1 - 1
  // + 1 = -0.5 sets it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(computeCaseIndex(c.values.data(), 0.0), c.expected);
    std::array<float, 8> floats;
    for (int i = 0; i < 8; ++i) floats[i] = static_cast<float>(c.values[i]);
    EXPECT_EQ(computeCaseIndex(floats.data(), 0.0f), c.expected);
  }
  EXPECT_TRUE(caseTables().polygons(0x3FFF).empty());
  EXPECT_TRUE(caseTables().polygons(0).empty());
}

TEST(IsoOctreeCaseTables, SizesAndCounts) {
  const CaseTables& tables = caseTables();
  EXPECT_EQ(tables.cubeCasePolygons.size(), 656u);
  ASSERT_EQ(tables.cubeCaseIndexTable.size(), 16384u);
  for (int index : tables.cubeCaseIndexTable) {
    ASSERT_GE(index, 0);
    ASSERT_LT(index, 656);
  }
  // Per corner mask, the entries its 64 face-bit combinations reach: 2^(ambiguous faces).
  std::map<std::size_t, int> masksByEntryCount;
  for (int mask = 0; mask < 256; ++mask) {
    std::set<int> entries;
    // u runs through the face bits while the corners stay fixed. The set drops repeats, which
    // arise wherever a face bit has no influence on the loops.
    for (int u = 0; u < 64; ++u) entries.insert(tables.cubeCaseIndexTable[mask + 256 * u]);
    ++masksByEntryCount[entries.size()];
    if (entries.size() == 64) {
      // 105 is corners 0, 3, 5 and 6, and 150 is the other four. In these checkerboards all six
      // faces are ambiguous, hence 2^6 = 64 entries.
      EXPECT_TRUE(mask == 105 || mask == 150) << mask;
    }
  }
  // The counts add up to the list's size: 136 * 1 + 72 * 2 + 30 * 4 + 16 * 8 + 2 * 64 = 656.
  EXPECT_EQ(masksByEntryCount,
            (std::map<std::size_t, int>{{1, 136}, {2, 72}, {4, 30}, {8, 16}, {64, 2}}));
  std::map<std::size_t, int> entriesByLoopCount;
  std::size_t shortest = 99, longest = 0;
  for (const Loops& loops : tables.cubeCasePolygons) {
    ++entriesByLoopCount[loops.size()];
    for (const auto& loop : loops) {
      shortest = std::min(shortest, loop.size());
      longest = std::max(longest, loop.size());
    }
  }
  EXPECT_EQ(entriesByLoopCount,
            (std::map<std::size_t, int>{{0, 2}, {1, 338}, {2, 264}, {3, 48}, {4, 4}}));
  EXPECT_EQ(shortest, 3u);
  EXPECT_EQ(longest, 12u);
  // The same contents when built again.
  const CaseTables again = buildCaseTables();
  EXPECT_EQ(again.cubeCasePolygons, tables.cubeCasePolygons);
  EXPECT_EQ(again.cubeCaseIndexTable, tables.cubeCaseIndexTable);
}

TEST(IsoOctreeCaseTables, TellingEntries) {
  struct Case {
    int cornerMask;
    int faceBits;
    Loops loops;
  };
  // The comparison is exact, including the order of loops and the edge each one starts with. Mask
  // 6 has corners 1 and 2 inside, diagonal on face 4: with its bit clear each corner gets its own
  // triangle, with bit 4 set one loop of six edges joins them. Mask 1 has no ambiguous face, so
  // even 0x3F changes nothing.
  const Case cases[] = {
      {1, 0, {{4, 8, 0}}},
      {1, 0x3F, {{4, 8, 0}}},
      {3, 0, {{4, 8, 9, 5}}},
      {6, 0, {{10, 4, 1}, {5, 0, 9}}},
      {6, 1 << 4, {{10, 4, 0, 9, 5, 1}}},
      {9, 0, {{4, 8, 0}, {11, 1, 5}}},
      {9, 1 << 4, {{4, 8, 0, 5, 11, 1}}},
      {15, 0x15, {{10, 8, 9, 11}}},
      {24, 0, {{8, 6, 2}, {1, 5, 11}}},
      {60, 0, {{10, 4, 5, 11}, {6, 7, 9, 8}}},
      {60, 0x03, {{8, 4, 5, 9}, {6, 7, 11, 10}}},
      {105, 0, {{6, 10, 3}, {0, 4, 8}, {1, 5, 11}, {7, 9, 2}}},
      {105, 0x3F, {{4, 10, 1}, {3, 7, 11}, {0, 5, 9}, {2, 6, 8}}},
      {254, 0, {{8, 4, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mask " << c.cornerMask << " faces " << c.faceBits);
    EXPECT_EQ(caseTables().polygons(c.cornerMask | c.faceBits << 8), c.loops);
  }
}

// Every crossed edge appears once in an entry's loops, consecutive edges share a face, and on
// that face, seen from outside, each segment has the inside on its right: the corners it cuts
// off on its right are inside, those on its left outside.
TEST(IsoOctreeCaseTables, LoopsCrossEachChangingEdgeOnceWithTheInsideOnTheRight) {
  const CaseTables& tables = caseTables();
  // The two ends of the range are left out; SetsCornerAndFaceBits expects them to be empty. Masks
  // 0 and 255 still occur with other face bits, and then both multisets must be empty.
  for (int caseIndex = 1; caseIndex < 0x3FFF; ++caseIndex) {
    const int mask = caseIndex & 0xFF;
    // A multiset, so that an edge used twice by the loops makes the final comparison fail instead
    // of being merged.
    std::multiset<int> crossed;
    for (int e = 0; e < 12; ++e) {
      const auto [c1, c2] = cubeEdgeCorners(e);
      if (((mask >> c1) & 1) != ((mask >> c2) & 1)) crossed.insert(e);
    }
    std::multiset<int> used;
    for (const auto& loop : tables.polygons(caseIndex)) {
      for (std::size_t k = 0; k < loop.size(); ++k) {
        const int e1 = loop[k];
        const int e2 = loop[(k + 1) % loop.size()];
        used.insert(e1);
        const int f = cubeFaceOfEdges(e1, e2);
        ASSERT_GE(f, 0) << caseIndex;
        const Eigen::Vector3d outward = Eigen::Vector3d::Unit(f >> 1) * ((f & 1) ? 1.0 : -1.0);
        const Eigen::Vector3d from = edgeMidpoint(e1);
        // Direction cross outward normal points right for a viewer outside: going along +x on the
        // +z face gives x cross z = -y.
        const Eigen::Vector3d right = (edgeMidpoint(e2) - from).cross(outward);
        std::vector<int> onRight, onLeft;
        for (int c : cubeFaceCorners(f)) {
          (right.dot(cornerPosition(c) - from) > 0 ? onRight : onLeft).push_back(c);
        }
        // A side with three corners holds both kinds when the segment cuts one corner off.
        for (int c : onRight.size() <= 2 ? onRight : std::vector<int>{}) {
          EXPECT_TRUE((mask >> c) & 1) << caseIndex << " corner " << c;
        }
        for (int c : onLeft.size() <= 2 ? onLeft : std::vector<int>{}) {
          EXPECT_FALSE((mask >> c) & 1) << caseIndex << " corner " << c;
        }
      }
    }
    ASSERT_EQ(used, crossed) << caseIndex;
  }
}
