#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// Surface mesher: the zero level of a scalar function as an indexed triangle mesh over an adaptive
// octree, without cracks where cells of different size meet. The caller decides cell by cell how
// far the tree is refined; the mesher builds the tree from those answers and meshes it.

namespace isoOctree {

// A cell: depth (the root is 0) and integer coordinates 0 <= x, y, z < 2^depth. It covers
// [x, x + 1] / 2^depth per axis of the unit cube.
struct CellIndex {
  std::int64_t x;
  std::int64_t y;
  std::int64_t z;
  std::int32_t depth;
};

template <typename T>
struct Octree {
  // World position of the root cube's centre; unit-cube point u maps to center + (u - 0.5) size.
  std::array<T, 3> center;
  // Edge length of the root cube in world units.
  T size;
  // A cell at this depth is never split. Corner keys stay distinct up to depth 14, so a deeper
  // tree is meshed at depth 14 (with a warning); a negative depth counts as 0.
  std::int32_t maxDepth;

  // What the mesher asks of its caller, all on the thread that called buildMesh.
  class Traverser {
   public:
    // The cube to mesh and its depth limit; the same values throughout one buildMesh call.
    virtual const Octree& octree() = 0;
    // True when `cell` is to get eight children. `cornerValues` holds the function at the cell's
    // eight corners, corner c = x + 2y + 4z. Asked only for cells above the depth limit.
    virtual bool shouldSubdivide(const CellIndex& cell, const float* cornerValues) = 0;
    // The function at the world position `position` (x, y, z); below 0 is inside. Asked once per
    // distinct cell corner.
    virtual float vertexValue(const T* position) = 0;

   protected:
    ~Traverser() = default;
  };
};

template <typename T>
struct MeshInfo {
  // Indices into `vertices`; the right-hand normal of each triangle points from inside to outside.
  std::vector<std::array<std::size_t, 3>> triangles;
  // World positions.
  std::vector<std::array<T, 3>> vertices;
};

// Replaces the contents of `mesh` with the zero level of the traverser's function. Problems are
// lines on standard error beginning "IsoOctree ERROR: " or "IsoOctree WARNING: "; the mesh is
// still built from what succeeded. Throws only what allocation throws. Calls may run on any
// thread, also at the same time.
template <typename T>
void buildMesh(typename Octree<T>::Traverser& traverser, MeshInfo<T>& mesh);

extern template void buildMesh<float>(Octree<float>::Traverser&, MeshInfo<float>&);
extern template void buildMesh<double>(Octree<double>::Traverser&, MeshInfo<double>&);

}  // namespace isoOctree
