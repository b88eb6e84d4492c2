#include "dense-rec/iso_octree_nodes.hpp"

namespace isoOctree {

namespace {

// Blocks of eight children allocated at once: few allocations for trees of millions of nodes.
constexpr std::size_t kBlocksPerChunk = 4096;

// `neighbour` (found for the parent) or its child `child`: a coarser leaf stands for the place.
OctreeNode* childOrLeaf(OctreeNode* neighbour, int child) {
  if (neighbour == nullptr || neighbour->children == nullptr) return neighbour;
  return &neighbour->children[child];
}

}  // namespace

OctreeNodes::OctreeNodes() : usedInChunk_(kBlocksPerChunk) {}

void OctreeNodes::split(OctreeNode* node) {
  if (usedInChunk_ == kBlocksPerChunk) {
    chunks_.push_back(std::make_unique<Block[]>(kBlocksPerChunk));
    usedInChunk_ = 0;
  }
  Block& block = chunks_.back()[usedInChunk_++];
  for (OctreeNode& child : block) child.parent = node;
  node->children = block.data();
}

OctreeNode* nextLeaf(OctreeNode* root, OctreeNode* node, NodeKey& key) {
  if (node == nullptr) {
    node = root;
    key = {0, 0, 0, 0};
  } else if (node->children == nullptr) {
    while (node->parent != nullptr && childNumber(node) == 7) {
      node = node->parent;
      key = parentKey(key);
    }
    if (node->parent == nullptr) return nullptr;
    const int next = childNumber(node) + 1;
    node = &node->parent->children[next];
    key = childKey(parentKey(key), next);
  }
  while (node->children != nullptr) {
    node = &node->children[0];
    key = childKey(key, 0);
  }
  return node;
}

OctreeNode* faceNeighbour(OctreeNode* node, int face) {
  if (node->parent == nullptr) return nullptr;
  const int bit = 1 << (face >> 1);
  const int child = childNumber(node);
  // The face of a child that points into its parent has the sibling behind it.
  if (((child & bit) != 0) != ((face & 1) != 0)) return &node->parent->children[child ^ bit];
  return childOrLeaf(faceNeighbour(node->parent, face), child ^ bit);
}

OctreeNode* edgeNeighbour(OctreeNode* node, int edge) {
  if (node->parent == nullptr) return nullptr;
  const EdgeAxis axis = cubeEdgeAxis(edge);
  const std::array<int, 2> other = otherAxes(axis.axis);
  const int child = childNumber(node);
  const int diagonal = child ^ (1 << other[0]) ^ (1 << other[1]);
  // Along each other axis, the neighbour lies in the parent when the child sits on the side away
  // from the edge.
  const bool inside0 = ((child >> other[0]) & 1) != axis.i;
  const bool inside1 = ((child >> other[1]) & 1) != axis.j;
  OctreeNode* parent = node->parent;
  if (inside0 && inside1) return &parent->children[diagonal];
  OctreeNode* parentNeighbour;
  if (inside0) {
    parentNeighbour = faceNeighbour(parent, cubeFaceIndex(other[1], axis.j));
  } else if (inside1) {
    parentNeighbour = faceNeighbour(parent, cubeFaceIndex(other[0], axis.i));
  } else {
    parentNeighbour = edgeNeighbour(parent, edge);
  }
  return childOrLeaf(parentNeighbour, diagonal);
}

NeighbourCache::NeighbourCache(int maxDepth) : levels_(maxDepth + 1) {}

const NeighbourCache::Neighbours& NeighbourCache::update(OctreeNode* node, const NodeKey& key) {
  Level& level = levels_[key.depth];
  if (level.centre == node) return level.neighbours;
  // Deeper centres were found through this level's old neighbours.
  for (std::size_t d = key.depth + 1; d < levels_.size() && levels_[d].centre != nullptr; ++d) {
    levels_[d].centre = nullptr;
  }
  level.neighbours.fill(nullptr);
  if (key.depth == 0) {
    level.centre = node;
    level.neighbours[13] = node;
    return level.neighbours;
  }
  // First, since a new centre above clears this level too.
  const Neighbours& parents = update(node->parent, parentKey(key));
  level.centre = node;
  const std::array<std::int32_t, 3> centre{key.x, key.y, key.z};
  // Per axis and offset: which parent-level neighbour (0..2) holds the place, and the child bit.
  int parentOffset[3][3];
  int childBit[3][3];
  for (int axis = 0; axis < 3; ++axis) {
    for (int offset = 0; offset < 3; ++offset) {
      const std::int32_t coordinate = centre[axis] + offset - 1;
      parentOffset[axis][offset] = (coordinate >> 1) - (centre[axis] >> 1) + 1;
      childBit[axis][offset] = coordinate & 1;
    }
  }
  for (int p = 0; p < 3; ++p) {
    for (int q = 0; q < 3; ++q) {
      for (int r = 0; r < 3; ++r) {
        OctreeNode* parent =
            parents[9 * parentOffset[0][p] + 3 * parentOffset[1][q] + parentOffset[2][r]];
        if (parent == nullptr || parent->children == nullptr) continue;
        level.neighbours[9 * p + 3 * q + r] =
            &parent->children[childBit[0][p] | childBit[1][q] << 1 | childBit[2][r] << 2];
      }
    }
  }
  return level.neighbours;
}

}  // namespace isoOctree
