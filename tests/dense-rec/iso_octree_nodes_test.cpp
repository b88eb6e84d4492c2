/*
 * Checks leaf iteration, neighbour lookup and the neighbour cache against a plain map from
 * position to node. A random tree is grown through the node pool and each node is recorded on the
 * way, so the expected answers come from integer coordinates and not from the links being tested.
 * The neighbour walks are compared with a lookup that may climb to a coarser node, the cache with
 * one that accepts the same depth only.
 */
#include "dense-rec/iso_octree_nodes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace {

using namespace isoOctree;

using Position = std::array<std::int32_t, 4>;  // depth, x, y, z

// A random tree up to depth 4 with an index of its nodes by position, to check the walks against.
class RandomTree {
 public:
  explicit RandomTree(unsigned seed) : random_(seed) { grow(nodes_.root(), {0, 0, 0, 0}); }

  OctreeNode* root() { return nodes_.root(); }

  // The node at the position, else the smallest node covering it; null outside the root cube.
  OctreeNode* covering(Position p) const {
    const std::int32_t n = 1 << p[0];
    for (int a = 1; a < 4; ++a) {
      if (p[a] < 0 || p[a] >= n) return nullptr;
    }
    // Halving the coordinates gives the parent's position, so the first hit is the deepest node
    // covering p: (3; 5, 2, 7) goes to (2; 2, 1, 3), then (1; 1, 0, 1). The root is always in the
    // map, so a position inside the cube finds a node.
    for (; p[0] >= 0; p = {p[0] - 1, p[1] >> 1, p[2] >> 1, p[3] >> 1}) {
      const auto node = byPosition_.find(p);
      if (node != byPosition_.end()) return node->second;
    }
    return nullptr;
  }

  // Same depth only.
  OctreeNode* at(const Position& p) const {
    const auto node = byPosition_.find(p);
    return node == byPosition_.end() ? nullptr : node->second;
  }

  // Every node with its key, depth first, parents before children.
  std::vector<std::pair<OctreeNode*, NodeKey>> preorder;
  std::vector<std::pair<OctreeNode*, NodeKey>> leaves;

 private:
  void grow(OctreeNode* node, const NodeKey& key) {
    byPosition_[{key.depth, key.x, key.y, key.z}] = node;
    preorder.emplace_back(node, key);
    // The root always splits, so no seed yields a single-node tree. Nodes at depth 4 stay leaves,
    // which is the bound the cache test passes on.
    if (key.depth == 0 || (key.depth < 4 && std::bernoulli_distribution(0.4)(random_))) {
      nodes_.split(node);
      for (int c = 0; c < 8; ++c) grow(&node->children[c], childKey(key, c));
    } else {
      leaves.emplace_back(node, key);
    }
  }

  std::mt19937 random_;
  OctreeNodes nodes_;
  std::map<Position, OctreeNode*> byPosition_;
};

// The result may lie outside the cube, with a coordinate of -1 or 2^depth; both lookups of
// RandomTree answer null for it.
Position offset(const NodeKey& key, const std::array<int, 3>& step) {
  return {key.depth, key.x + step[0], key.y + step[1], key.z + step[2]};
}

}  // namespace

TEST(IsoOctreeNodes, NextLeafWalksLeavesDepthFirstWithTheirKeys) {
  for (unsigned seed : {1u, 2u, 3u}) {
    RandomTree tree(seed);
    std::vector<std::pair<OctreeNode*, NodeKey>> walked;
    // Starts with invalid values, so the first call, made with a null leaf, has to fill in the
    // whole key itself.
    NodeKey key{-1, -1, -1, -1};
    for (OctreeNode* leaf = nextLeaf(tree.root(), nullptr, key); leaf != nullptr;
         leaf = nextLeaf(tree.root(), leaf, key)) {
      walked.emplace_back(leaf, key);
    }
    ASSERT_EQ(walked.size(), tree.leaves.size());
    for (std::size_t i = 0; i < walked.size(); ++i) {
      EXPECT_EQ(walked[i].first, tree.leaves[i].first);
      const NodeKey& k = walked[i].second;
      const NodeKey& expected = tree.leaves[i].second;
      EXPECT_EQ((Position{k.depth, k.x, k.y, k.z}),
                (Position{expected.depth, expected.x, expected.y, expected.z}));
    }
  }
}

TEST(IsoOctreeNodes, NeighboursAcrossFacesAndEdgesAreSameDepthOrCoveringLeaves) {
  for (unsigned seed : {1u, 2u, 3u}) {
    RandomTree tree(seed);
    for (const auto& [node, key] : tree.preorder) {
      for (int f = 0; f < 6; ++f) {
        std::array<int, 3> step{0, 0, 0};
        step[f >> 1] = (f & 1) ? 1 : -1;
        // The neighbour may be an inner node when it has the same depth; a coarser one is returned
        // only where the tree has nothing finer there.
        EXPECT_EQ(faceNeighbour(node, f), tree.covering(offset(key, step)))
            << "face " << f << " of " << key.depth << " " << key.x << " " << key.y << " " << key.z;
      }
      for (int e = 0; e < 12; ++e) {
        const EdgeAxis axis = cubeEdgeAxis(e);
        const std::array<int, 2> other = otherAxes(axis.axis);
        std::array<int, 3> step{0, 0, 0};
        // The step is diagonal, across both axes the edge does not run along. Edge 5 runs along y
        // with i = 1 and j = 0, so its step is (1, 0, -1).
        step[other[0]] = axis.i ? 1 : -1;
        step[other[1]] = axis.j ? 1 : -1;
        EXPECT_EQ(edgeNeighbour(node, e), tree.covering(offset(key, step)))
            << "edge " << e << " of " << key.depth << " " << key.x << " " << key.y << " " << key.z;
      }
    }
  }
}

TEST(IsoOctreeNodes, NeighbourCacheHoldsTheSameDepthNodesAround) {
  for (unsigned seed : {1u, 2u, 3u}) {
    RandomTree tree(seed);
    // One cache serves the whole walk. Coming back from a deep node to a shallower one would
    // expose entries left over from an earlier branch.
    NeighbourCache cache(4);
    // Leaves and inner nodes in walk order, as a depth-first pass meets them.
    for (const auto& [node, key] : tree.preorder) {
      const NeighbourCache::Neighbours& neighbours = cache.update(node, key);
      for (int p = 0; p < 3; ++p) {
        for (int q = 0; q < 3; ++q) {
          for (int r = 0; r < 3; ++r) {
            // Slot 13 is the node itself and slot 22, with p = 2 and q = r = 1, its +x neighbour.
            // A place held only by a coarser leaf must be null here, unlike in the face and edge
            // walks.
            EXPECT_EQ(neighbours[9 * p + 3 * q + r], tree.at(offset(key, {p - 1, q - 1, r - 1})))
                << p << q << r << " around " << key.depth << " " << key.x << " " << key.y << " "
                << key.z;
          }
        }
      }
    }
  }
}
