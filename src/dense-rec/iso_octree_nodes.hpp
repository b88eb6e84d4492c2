#pragma once

#include "dense-rec/iso_octree_numbering.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The octree the iso-octree mesher builds and walks. Nodes hold no key: walks carry the NodeKey of
// the node they are at.

namespace isoOctree {

struct OctreeNode {
  OctreeNode* parent = nullptr;
  // Eight children allocated together, child c the octant at the node's corner c; null for a leaf.
  OctreeNode* children = nullptr;
  // A leaf's case index; an inner node carries only corner bits, each copied from the leaf that
  // holds that corner position.
  std::int32_t caseIndex = 0;
};

// Which child of its parent `node` is; `node` must have a parent.
inline int childNumber(const OctreeNode* node) {
  return static_cast<int>(node - node->parent->children);
}

// Owns a tree's nodes: the root and blocks of eight children, all freed together.
class OctreeNodes {
 public:
  OctreeNodes();
  OctreeNode* root() { return &root_; }
  // Gives `node` (a leaf) eight leaf children.
  void split(OctreeNode* node);

 private:
  using Block = std::array<OctreeNode, 8>;
  OctreeNode root_;
  std::vector<std::unique_ptr<Block[]>> chunks_;
  std::size_t usedInChunk_;
};

// Depth-first leaf order. With no node: the first leaf; with a leaf: the next leaf; with an inner
// node: the first leaf below it; null after the last leaf. `key` follows the returned node.
OctreeNode* nextLeaf(OctreeNode* root, OctreeNode* node, NodeKey& key);

// The node of the same depth across face `face`, or diagonally across edge `edge` (sharing only
// that edge), when the tree has one; otherwise the coarser leaf that covers that place; null
// beyond the root cube. They never create nodes.
OctreeNode* faceNeighbour(OctreeNode* node, int face);
OctreeNode* edgeNeighbour(OctreeNode* node, int edge);

// The 3 x 3 x 3 nodes of one depth around a centre node, per depth, kept while a depth-first walk
// moves on, so that neighbours are found without walking up the tree for every leaf.
class NeighbourCache {
 public:
  // Entry 9p + 3q + r holds the node at offset (p - 1, q - 1, r - 1) along x, y, z from the
  // centre (entry 13), or null where the tree has no node of that depth.
  using Neighbours = std::array<OctreeNode*, 27>;

  // Levels 0 to maxDepth, all empty.
  explicit NeighbourCache(int maxDepth);

  // Makes `node` with `key` the centre of its depth and returns its neighbours; reuses the level
  // when `node` is already its centre. The result stays valid until the next call.
  const Neighbours& update(OctreeNode* node, const NodeKey& key);

 private:
  struct Level {
    OctreeNode* centre = nullptr;
    Neighbours neighbours{};
  };
  std::vector<Level> levels_;
};

}  // namespace isoOctree
