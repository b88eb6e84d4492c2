#pragma once

#include "dense-rec/iso_octree_numbering.hpp"

#include <array>
#include <vector>

// Marching-cubes tables of the iso-octree mesher, with every ambiguous face settled by its own bit:
// a face with two inside corners on one diagonal and two outside corners on the other joins the
// inside corners across its centre when its face bit is set.

namespace isoOctree {

// Case index of a cell: bit c (0..7) set when corner c is inside (value below the iso value),
// bit 8 + f set when face f's centre counts as inside (mean of its corners below the iso value).
// All corners inside give 0x3FFF, none gives 0; only those two skip the face bits.
template <typename T>
int computeCaseIndex(const T* values, T isoValue) {
  int index = 0;
  for (int c = 0; c < 8; ++c) {
    if (isoValue > values[c]) index |= 1 << c;
  }
  if (index == 0xFF) return 0x3FFF;
  if (index == 0) return 0;
  for (int f = 0; f < 6; ++f) {
    T sum = 0;
    for (int c : cubeFaceCorners(f)) sum += values[c];
    if (4 * isoValue > sum) index |= 1 << (8 + f);
  }
  return index;
}

struct CaseTables {
  // A square mask (bit q set when square corner q is inside) plus 16 for joined inside corners.
  struct SquareCase {
    int count;
    // Directed (from, to) square edges, the inside on the right with axis 0 right, axis 1 up.
    std::array<std::array<int, 2>, 2> segments;
  };
  using Loop = std::vector<int>;

  std::array<SquareCase, 32> squareCaseTable;
  // Per entry, loops of cube edges; each loop's right-hand normal points from the inside corners
  // to the outside ones.
  std::vector<std::vector<Loop>> cubeCasePolygons;
  // Case index (14 bits) to entry of cubeCasePolygons.
  std::vector<int> cubeCaseIndexTable;

  const std::vector<Loop>& polygons(int caseIndex) const {
    return cubeCasePolygons[cubeCaseIndexTable[caseIndex]];
  }
};

// Generates the tables from the marching-squares table; the same contents on every call.
CaseTables buildCaseTables();

// The tables built on first use (thread safe); read-only afterwards.
const CaseTables& caseTables();

}  // namespace isoOctree
