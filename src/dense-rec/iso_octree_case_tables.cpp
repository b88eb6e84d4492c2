/*
 * Derives the polygons of each cube case from a small table of square cases. For every corner mask
 * and every way to settle its ambiguous faces, the segments of the six faces are gathered as
 * cube-edge pairs and chained into closed loops. The index table then sends every 14-bit case
 * index to its list of loops, so face bits that do not matter share one entry.
 */
#include "dense-rec/iso_octree_case_tables.hpp"

#include <utility>

namespace isoOctree {

namespace {

constexpr int kCubeCaseCount = 1 << 14;
constexpr int kJoined = 16;

using Pair = std::array<int, 2>;

// Takes pairs from `pairs` (emptying it) and joins those that share an end into loops.
std::vector<CaseTables::Loop> chainIntoLoops(std::vector<Pair>& pairs) {
  // A crossed cube edge borders two faces and so occurs in two pairs, which is why each chain
  // closes. Pairs {a,b}, {b,c}, {c,a} give the loop a, b, c; the first edge is not repeated at the
  // end.
  std::vector<CaseTables::Loop> loops;
  while (!pairs.empty()) {
    const Pair first = pairs.front();
    pairs.front() = pairs.back();
    pairs.pop_back();
    CaseTables::Loop loop{first[0]};
    int end = first[1];
    for (std::size_t k = pairs.size(); k-- > 0;) {
      if (pairs[k][0] != end && pairs[k][1] != end) continue;
      loop.push_back(end);
      end = pairs[k][0] == end ? pairs[k][1] : pairs[k][0];
      pairs[k] = pairs.back();
      pairs.pop_back();
      // Restart the scan: pairs already passed over may share the new end.
      k = pairs.size();
    }
    loops.push_back(std::move(loop));
  }
  return loops;
}

}  // namespace

CaseTables buildCaseTables() {
  CaseTables tables;
  // Inside on the right of each segment; masks 6 and 9 keep the inside corners apart at
  // resolution 0 and join them through the centre at resolution 1.
  tables.squareCaseTable = {{
      {0, {{{0, 0}, {0, 0}}}},
      {1, {{{3, 0}, {0, 0}}}},
      {1, {{{0, 1}, {0, 0}}}},
      {1, {{{3, 1}, {0, 0}}}},
      {1, {{{2, 3}, {0, 0}}}},
      {1, {{{2, 0}, {0, 0}}}},
      {2, {{{0, 1}, {2, 3}}}},
      {1, {{{2, 1}, {0, 0}}}},
      {1, {{{1, 2}, {0, 0}}}},
      {2, {{{1, 2}, {3, 0}}}},
      {1, {{{0, 2}, {0, 0}}}},
      {1, {{{3, 2}, {0, 0}}}},
      {1, {{{1, 3}, {0, 0}}}},
      {1, {{{1, 0}, {0, 0}}}},
      {1, {{{0, 3}, {0, 0}}}},
      {0, {{{0, 0}, {0, 0}}}},
  }};
  // Only masks 6 and 9 differ between the halves, so the rest are plain copies.
  for (int mask = 0; mask < 16; ++mask) {
    tables.squareCaseTable[mask + kJoined] = tables.squareCaseTable[mask];
  }
  tables.squareCaseTable[6 + kJoined] = {2, {{{0, 3}, {2, 1}}}};
  tables.squareCaseTable[9 + kJoined] = {2, {{{1, 0}, {3, 2}}}};
  tables.cubeCaseIndexTable.assign(kCubeCaseCount, -1);

  std::vector<Pair> pairs;
  for (int cornerMask = 0; cornerMask < 256; ++cornerMask) {
    std::array<int, 6> squareMasks{};
    std::vector<int> ambiguous;
    for (int f = 0; f < 6; ++f) {
      for (int q = 0; q < 4; ++q) {
        if ((cornerMask >> faceSquareCorner(f, q)) & 1) squareMasks[f] |= 1 << q;
      }
      if (squareMasks[f] == 6 || squareMasks[f] == 9) ambiguous.push_back(f);
    }
    // With no ambiguous face this runs once; with two it makes four entries, each serving 16 of
    // the 64 face settings.
    for (int resolution = 0; resolution < (1 << ambiguous.size()); ++resolution) {
      int faceBits = 0;
      for (std::size_t k = 0; k < ambiguous.size(); ++k) {
        // Bit k of the resolution belongs to the k-th ambiguous face: for faces 1 and 4,
        // resolution 2 gives face bits 16.
        if ((resolution >> k) & 1) faceBits |= 1 << ambiguous[k];
      }
      pairs.clear();
      for (int f = 0; f < 6; ++f) {
        const CaseTables::SquareCase& square =
            tables.squareCaseTable[squareMasks[f] + kJoined * ((faceBits >> f) & 1)];
        for (int s = 0; s < square.count; ++s) {
          const int from = faceSquareEdge(f, square.segments[s][0]);
          const int to = faceSquareEdge(f, square.segments[s][1]);
          // Low faces see their frame from behind: reversing keeps the inside on the right as
          // seen from outside the cell.
          pairs.push_back((f & 1) ? Pair{from, to} : Pair{to, from});
        }
      }
      const int entry = static_cast<int>(tables.cubeCasePolygons.size());
      tables.cubeCasePolygons.push_back(chainIntoLoops(pairs));
      // Each u agrees with exactly one resolution on the ambiguous faces, so no -1 remains once
      // all masks are done.
      for (int u = 0; u < 64; ++u) {
        bool matches = true;
        for (int f : ambiguous) matches = matches && ((u >> f) & 1) == ((faceBits >> f) & 1);
        if (matches) tables.cubeCaseIndexTable[cornerMask + 256 * u] = entry;
      }
    }
  }
  return tables;
}

const CaseTables& caseTables() {
  static const CaseTables tables = buildCaseTables();
  return tables;
}

}  // namespace isoOctree
