#include "dense-rec/iso_octree.hpp"

#include "dense-rec/iso_octree_case_tables.hpp"
#include "dense-rec/iso_octree_lattice_table.hpp"
#include "dense-rec/iso_octree_nodes.hpp"
#include "dense-rec/iso_octree_numbering.hpp"
#include "dense-rec/minimal_area_triangulation.hpp"

#include <absl/container/flat_hash_map.h>

#include <cstdio>
#include <optional>
#include <utility>

// How the mesh is made:
//  1. The tree is built as the traverser answers; every distinct corner is evaluated once and each
//     leaf gets its case index, whose corner bits are copied up to the ancestors sharing a corner.
//  2. One vertex per crossing, placed on the deepest edge of the tree that lies on the crossed
//     edge and still changes sign (findRoot), so every cell along it agrees on the vertex.
//  3. Leaves at the depth limit take their loops from the case tables. A coarser leaf gathers the
//     segments on each of its faces as seen from the finer side (its subdivided neighbour's leaves,
//     reversed), bridges pairs of crossings that lie inside one of its own edges, and chains the
//     segments into polygons: so its polygons follow every finer crossing and no crack opens.
//  4. Polygons are triangulated by least area.

namespace isoOctree {

namespace {

// Where one crossing lies: the edge of the node that holds it.
struct RootRecord {
  OctreeNode* node;
  int edge;
  std::int64_t rootKey;
  NodeKey nodeKey;
};

// One crossing met by a coarser leaf, with the edges leaving it minus those arriving.
struct RootEntry {
  RootRecord record;
  std::int32_t balance;
};

using KeyPair = std::array<std::int64_t, 2>;

// Which end of an edge a bridge is sought for, with the lines its failures print.
struct BridgeEnd {
  bool first;
  const char* noPartner;
  const char* partnerMissing;
};
constexpr BridgeEnd kFirstEnd{true,
                              "IsoOctree WARNING: Failed to get root pair 1: %lld %d\n",
                              "IsoOctree ERROR: Vertex pair not in list\n"};
constexpr BridgeEnd kSecondEnd{false,
                               "IsoOctree ERROR: Failed to get root pair 2: %lld %d\n\n",
                               "IsoOctree WARNING: Vertex pair not in list\n"};

// The lattice point of a corner key: the corner's position in cells of the deepest level. Each
// coordinate of the key is even, so the field below may carry into its lowest bit; every field is
// read one bit wider with that bit cleared.
std::array<std::uint32_t, 3> cornerPoint(std::int64_t key) {
  const auto k = static_cast<std::uint64_t>(key);
  return {static_cast<std::uint32_t>(k & 0xFFFF) >> 1,
          static_cast<std::uint32_t>((k >> 15) & 0xFFFE) >> 1,
          static_cast<std::uint32_t>((k >> 30) & 0xFFFE) >> 1};
}

// The lattice point of a root key, one layer per axis: the edge's line in cells of the deepest
// level and its midpoint along the axis in half cells, which tells the segments of every depth
// apart.
std::array<std::uint32_t, 4> rootPoint(std::int64_t key, int maxDepth) {
  const auto k = static_cast<std::uint64_t>(key);
  const std::uint64_t segment = k >> 45;
  const int depth = 63 - __builtin_clzll(segment + 1);
  const std::uint64_t w = segment + 1 - (std::uint64_t{1} << depth);
  const auto middle = static_cast<std::uint32_t>((2 * w + 1) << (maxDepth - depth));
  return {static_cast<std::uint32_t>((k >> 5) & 0xFFFFF) >> 1,
          static_cast<std::uint32_t>((k >> 25) & 0xFFFFF) >> 1,
          middle,
          static_cast<std::uint32_t>(k & 31)};
}

constexpr std::array<int, 3> kNeighbourStride = {9, 3, 1};
constexpr int kCentre = 13;

bool cornerBit(const OctreeNode* node, int corner) {
  return ((node->caseIndex >> corner) & 1) != 0;
}

bool crosses(const OctreeNode* node, int edge) {
  const std::array<int, 2> corners = cubeEdgeCorners(edge);
  return cornerBit(node, corners[0]) != cornerBit(node, corners[1]);
}

NodeKey moved(NodeKey key, int axis, int step) {
  (axis == 0 ? key.x : axis == 1 ? key.y : key.z) += step;
  return key;
}

template <typename T>
class MeshBuilder {
 public:
  using Traverser = typename Octree<T>::Traverser;

  MeshBuilder(Traverser& traverser, int maxDepth)
      : traverser_(traverser),
        maxDepth_(maxDepth),
        tables_(caseTables()),
        neighbourCache_(maxDepth) {}

  void build(MeshInfo<T>& mesh) {
    const NodeKey origin{0, 0, 0, 0};
    const Octree<T>& rootOctree = traverser_.octree();
    T rootValues[8];
    for (int c = 0; c < 8; ++c) rootValues[c] = evaluateCorner(rootOctree, origin, c);
    buildTree(nodes_.root(), origin, rootValues);
    addVertices();
    addPolygons();
    triangulate(mesh);
    const Octree<T>& octree = traverser_.octree();
    mesh.vertices.clear();
    mesh.vertices.reserve(vertices_.size());
    for (const std::array<T, 3>& v : vertices_) {
      std::array<T, 3> world;
      for (int a = 0; a < 3; ++a) world[a] = octree.center[a] + (v[a] - T(0.5)) * octree.size;
      mesh.vertices.push_back(world);
    }
  }

 private:
  // Unit-cube position of corner `c` of the cell `key`.
  static std::array<T, 3> cornerPosition(const NodeKey& key, int c) {
    const T cells = static_cast<T>(std::int64_t{1} << key.depth);
    return {static_cast<T>(key.x + (c & 1)) / cells,
            static_cast<T>(key.y + ((c >> 1) & 1)) / cells,
            static_cast<T>(key.z + (c >> 2)) / cells};
  }

  // The value at corner `c` of the cell `key`, asked of the traverser when no cell has before.
  T evaluateCorner(const Octree<T>& octree, const NodeKey& key, int c) {
    const std::array<std::uint32_t, 3> point = cornerPoint(cornerKey(key, c, maxDepth_));
    const auto [value, isNew] = cornerValues_.tryEmplace(point[0], point[1], point[2]);
    if (isNew) {
      const std::array<T, 3> unit = cornerPosition(key, c);
      T world[3];
      for (int a = 0; a < 3; ++a) world[a] = octree.center[a] + (unit[a] - T(0.5)) * octree.size;
      *value = static_cast<T>(traverser_.vertexValue(world));
    }
    return *value;
  }

  // `values` holds the node's corner values, evaluated by the caller.
  void buildTree(OctreeNode* node, const NodeKey& key, const T* values) {
    float floatValues[8];
    for (int c = 0; c < 8; ++c) floatValues[c] = static_cast<float>(values[c]);
    if (key.depth < maxDepth_ &&
        traverser_.shouldSubdivide(CellIndex{key.x, key.y, key.z, key.depth}, floatValues)) {
      if (node->children == nullptr) nodes_.split(node);
      // The children's 64 corners lie on 27 lattice points, 8 of them the node's own corners:
      // each point is looked up once, in the order the children ask for it.
      std::array<T, 27> lattice;
      std::array<bool, 27> known{};
      for (int c = 0; c < 8; ++c) {
        const int point = 2 * (c & 1) + 6 * ((c >> 1) & 1) + 18 * (c >> 2);
        lattice[point] = values[c];
        known[point] = true;
      }
      for (int child = 0; child < 8; ++child) {
        const NodeKey childNodeKey = childKey(key, child);
        const Octree<T>& octree = traverser_.octree();
        T childValues[8];
        for (int c = 0; c < 8; ++c) {
          const int point = ((child & 1) + (c & 1)) + 3 * (((child >> 1) & 1) + ((c >> 1) & 1)) +
                            9 * ((child >> 2) + (c >> 2));
          if (!known[point]) {
            lattice[point] = evaluateCorner(octree, childNodeKey, c);
            known[point] = true;
          }
          childValues[c] = lattice[point];
        }
        buildTree(&node->children[child], childNodeKey, childValues);
      }
      return;
    }
    node->caseIndex = computeCaseIndex(values, T(0));
    if (node->parent == nullptr) return;
    // The ancestors that share this leaf's corner c at their own corner c take its bit.
    const int c = childNumber(node);
    if (!cornerBit(node, c)) return;
    for (OctreeNode* n = node; n->parent != nullptr; n = n->parent) {
      n->parent->caseIndex |= 1 << c;
      if (n->parent->parent == nullptr || childNumber(n->parent) != c) break;
    }
  }

  T cornerValue(const NodeKey& key, int c) const {
    const std::int64_t k = cornerKey(key, c, maxDepth_);
    const std::array<std::uint32_t, 3> point = cornerPoint(k);
    if (const T* value = cornerValues_.find(point[0], point[1], point[2])) return *value;
    std::fprintf(stderr,
                 "IsoOctree WARNING: Could not find value %lld in corner value table!\n",
                 static_cast<long long>(k));
    return T(1);
  }

  // The crossing on `edge` of `node`, measured on the deepest edge of the tree that lies on it
  // and still changes sign (the half at the lower corner first).
  std::optional<RootRecord> findRoot(OctreeNode* node, NodeKey key, int edge) const {
    if (!crosses(node, edge)) return std::nullopt;
    if (key.depth == maxDepth_) return RootRecord{node, edge, rootKey(key, edge, maxDepth_), key};
    if (node->children == nullptr) {
      // A subdivided cell of the same depth that shares the edge holds finer crossings.
      OctreeNode* finer = nullptr;
      for (int face : cubeFacesOfEdge(edge)) {
        OctreeNode* neighbour = faceNeighbour(node, face);
        if (neighbour == nullptr || neighbour->children == nullptr) continue;
        finer = neighbour;
        key = moved(key, face >> 1, (face & 1) ? 1 : -1);
        edge = cubeReflectEdgeAcrossFace(edge, face);
        break;
      }
      if (finer == nullptr) {
        OctreeNode* neighbour = edgeNeighbour(node, edge);
        if (neighbour == nullptr || neighbour->children == nullptr) {
          return RootRecord{node, edge, rootKey(key, edge, maxDepth_), key};
        }
        const EdgeAxis axis = cubeEdgeAxis(edge);
        const std::array<int, 2> other = otherAxes(axis.axis);
        finer = neighbour;
        key = moved(moved(key, other[0], axis.i ? 1 : -1), other[1], axis.j ? 1 : -1);
        edge = cubeRotateEdgeAboutEdge(edge);
      }
      node = finer;
    }
    for (int c : cubeEdgeCorners(edge)) {
      const std::optional<RootRecord> root = findRoot(&node->children[c], childKey(key, c), edge);
      if (root) return root;
    }
    std::fprintf(stderr, "IsoOctree ERROR: Failed to find root index\n");
    return std::nullopt;
  }

  // The other crossing inside the coarser edge that holds `root`'s edge without changing sign.
  std::optional<RootRecord> findRootPartner(const RootRecord& root) const {
    const std::array<int, 2> corners = cubeEdgeCorners(root.edge);
    const OctreeNode* node = root.node;
    NodeKey key = root.nodeKey;
    while (node->parent != nullptr) {
      const int c = childNumber(node);
      if (c != corners[0] && c != corners[1]) return std::nullopt;
      OctreeNode* parent = node->parent;
      if (!crosses(parent, root.edge)) {
        const int sibling = c == corners[0] ? corners[1] : corners[0];
        return findRoot(&parent->children[sibling], childKey(parentKey(key), sibling), root.edge);
      }
      node = parent;
      key = parentKey(key);
    }
    return std::nullopt;
  }

  void addVertices() {
    NodeKey key;
    for (OctreeNode* leaf = nextLeaf(nodes_.root(), nullptr, key); leaf != nullptr;
         leaf = nextLeaf(nodes_.root(), leaf, key)) {
      if (leaf->caseIndex == 0 || (leaf->caseIndex & 0xFF) == 0xFF) continue;
      for (int e = 0; e < 12; ++e) {
        if (!crosses(leaf, e)) continue;
        const std::optional<RootRecord> root = findRoot(leaf, key, e);
        if (!root) {
          std::fprintf(stderr, "IsoOctree ERROR: Failed to get root index\n");
          continue;
        }
        const std::array<std::uint32_t, 4> point = rootPoint(root->rootKey, maxDepth_);
        const auto [index, isNew] = vertexMap_.tryEmplace(point[0], point[1], point[2], point[3]);
        if (!isNew) continue;
        *index = static_cast<std::int32_t>(vertices_.size());
        const std::array<int, 2> corners = cubeEdgeCorners(root->edge);
        const T v1 = cornerValue(root->nodeKey, corners[0]);
        const T v2 = cornerValue(root->nodeKey, corners[1]);
        const std::array<T, 3> p1 = cornerPosition(root->nodeKey, corners[0]);
        const std::array<T, 3> p2 = cornerPosition(root->nodeKey, corners[1]);
        const T t = v1 / (v1 - v2);
        std::array<T, 3> position;
        for (int a = 0; a < 3; ++a) position[a] = p2[a] * t + p1[a] * (T(1) - t);
        vertices_.push_back(position);
      }
    }
  }

  // Null when the crossing has no vertex.
  const std::int32_t* findVertex(std::int64_t root) const {
    const std::array<std::uint32_t, 4> point = rootPoint(root, maxDepth_);
    return vertexMap_.find(point[0], point[1], point[2], point[3]);
  }

  void addPolygons() {
    NodeKey key;
    for (OctreeNode* leaf = nextLeaf(nodes_.root(), nullptr, key); leaf != nullptr;
         leaf = nextLeaf(nodes_.root(), leaf, key)) {
      if (key.depth == maxDepth_) {
        addDeepestLeafPolygons(leaf, key);
      } else {
        addCoarseLeafPolygons(leaf, key);
      }
    }
  }

  void addDeepestLeafPolygons(OctreeNode* leaf, const NodeKey& key) {
    for (const CaseTables::Loop& loop : tables_.polygons(leaf->caseIndex)) {
      bool complete = true;
      for (int e : loop) {
        const std::int64_t root = rootKey(key, e, maxDepth_);
        if (!crosses(leaf, e)) {
          std::fprintf(
              stderr, "IsoOctree ERROR: Bad Edge 1: %lld\n\n", static_cast<long long>(root));
          complete = false;
          continue;
        }
        const std::int32_t* vertex = findVertex(root);
        if (vertex == nullptr) {
          complete = false;
        } else if (complete) {
          polygonVertices_.push_back(*vertex);
        }
      }
      endPolygon(complete);
    }
  }

  // Keeps the vertices pushed since the last polygon as one polygon, or drops them.
  void endPolygon(bool keep) {
    const std::size_t start = polygonEnds_.empty() ? 0 : polygonEnds_.back();
    if (keep && polygonVertices_.size() > start) {
      polygonEnds_.push_back(polygonVertices_.size());
    } else {
      polygonVertices_.resize(start);
    }
  }

  void addCoarseLeafPolygons(OctreeNode* leaf, const NodeKey& key) {
    const NeighbourCache::Neighbours& neighbours = neighbourCache_.update(leaf, key);
    segments_.clear();
    for (int f = 0; f < 6; ++f) {
      const int axis = f >> 1;
      const int step = (f & 1) ? 1 : -1;
      OctreeNode* neighbour = neighbours[kCentre + step * kNeighbourStride[axis]];
      if (neighbour == nullptr || neighbour->children == nullptr) {
        collectFaceSegments(leaf, key, f, false);
      } else {
        collectFaceSegments(neighbour, moved(key, axis, step), f ^ 1, true);
      }
    }
    if (segments_.empty()) return;
    edges_.clear();
    roots_.clear();
    for (const auto& [from, to] : segments_) {
      edges_.push_back({from.rootKey, to.rootKey});
      roots_.try_emplace(from.rootKey, RootEntry{from, 0}).first->second.balance += 1;
      roots_.try_emplace(to.rootKey, RootEntry{to, 0}).first->second.balance -= 1;
    }
    bridge();
    chainEdges();
  }

  // Appends the segments on face `face` of `node`, taken from the leaves below it.
  void collectFaceSegments(OctreeNode* node, const NodeKey& key, int face, bool reverse) {
    if (node->children != nullptr) {
      for (int c : cubeFaceCorners(face)) {
        collectFaceSegments(&node->children[c], childKey(key, c), face, reverse);
      }
      return;
    }
    for (const CaseTables::Loop& loop : tables_.polygons(node->caseIndex)) {
      for (std::size_t k = 0; k < loop.size(); ++k) {
        const int e1 = loop[k];
        const int e2 = loop[(k + 1) % loop.size()];
        if (cubeFaceOfEdges(e1, e2) != face) continue;
        const std::optional<RootRecord> r1 = findRoot(node, key, e1);
        const std::optional<RootRecord> r2 = findRoot(node, key, e2);
        if (!r1 || !r2) {
          std::fprintf(stderr,
                       "IsoOctree ERROR: Bad Edge 1: %lld %lld\n\n",
                       static_cast<long long>(rootKey(key, e1, maxDepth_)),
                       static_cast<long long>(rootKey(key, e2, maxDepth_)));
          continue;
        }
        segments_.emplace_back(reverse ? *r2 : *r1, reverse ? *r1 : *r2);
      }
    }
  }

  // Two crossings inside one edge of the coarse leaf that does not change sign leave the leaf's
  // segments open at both; an edge between them closes the polygon.
  void bridge() {
    for (std::size_t k = 0; k < edges_.size(); ++k) {
      const KeyPair edge = edges_[k];
      bridgeEnd(edge[0], kFirstEnd);
      bridgeEnd(edge[1], kSecondEnd);
    }
  }

  // When more edges leave `end` than arrive (or the reverse), joins it to its partner: an edge
  // from the partner to the first end of an edge, from the second end to the partner.
  void bridgeEnd(std::int64_t end, const BridgeEnd& which) {
    const auto root = roots_.find(end);
    if (root == roots_.end()) {
      std::fprintf(
          stderr, "IsoOctree WARNING: Could not find vertex: %lld\n", static_cast<long long>(end));
      return;
    }
    if (root->second.balance == 0) return;
    const std::optional<RootRecord> partner = findRootPartner(root->second.record);
    if (!partner) {
      std::fprintf(stderr, which.noPartner, static_cast<long long>(end), root->second.balance);
      return;
    }
    const auto other = roots_.find(partner->rootKey);
    if (other == roots_.end()) {
      std::fprintf(stderr, "%s", which.partnerMissing);
      return;
    }
    RootEntry& from = which.first ? other->second : root->second;
    RootEntry& to = which.first ? root->second : other->second;
    edges_.push_back({from.record.rootKey, to.record.rootKey});
    from.balance += 1;
    to.balance -= 1;
  }

  // Joins the directed edges into polygons, growing each chain at both ends.
  void chainEdges() {
    const auto takeAt = [this](std::size_t k) {
      const KeyPair edge = edges_[k];
      edges_[k] = edges_.back();
      edges_.pop_back();
      return edge;
    };
    while (!edges_.empty()) {
      const KeyPair first = takeAt(0);
      std::int64_t front = first[0];
      std::int64_t back = first[1];
      backward_.clear();
      forward_.clear();
      for (std::size_t k = edges_.size(); k-- > 0;) {
        const auto [p, q] = edges_[k];
        if (p == back) {
          forward_.push_back(back);
          back = q;
        } else if (q == back) {
          forward_.push_back(back);
          back = p;
        } else if (p == front && q != front) {
          backward_.push_back(q);
          front = q;
        } else if (q == front) {
          backward_.push_back(p);
          front = p;
        } else {
          continue;
        }
        takeAt(k);
        k = edges_.size();
      }
      bool complete = true;
      const auto add = [this, &complete](std::int64_t root) {
        const std::int32_t* vertex = findVertex(root);
        if (vertex == nullptr) {
          complete = false;
        } else {
          polygonVertices_.push_back(*vertex);
        }
      };
      for (auto root = backward_.rbegin(); root != backward_.rend(); ++root) add(*root);
      add(first[0]);
      for (std::int64_t root : forward_) add(root);
      endPolygon(complete);
    }
  }

  void triangulate(MeshInfo<T>& mesh) {
    mesh.triangles.clear();
    // An n-gon gives n - 2 triangles.
    mesh.triangles.reserve(polygonVertices_.size() - 2 * polygonEnds_.size());
    MinimalAreaTriangulator<T> triangulator;
    std::vector<std::array<T, 3>> points;
    std::vector<std::array<std::size_t, 3>> triangles;
    std::size_t start = 0;
    for (std::size_t end : polygonEnds_) {
      points.clear();
      for (std::size_t k = start; k < end; ++k) points.push_back(vertices_[polygonVertices_[k]]);
      triangulator.triangulateMinimalArea(points, triangles);
      for (const std::array<std::size_t, 3>& t : triangles) {
        mesh.triangles.push_back({static_cast<std::size_t>(polygonVertices_[start + t[0]]),
                                  static_cast<std::size_t>(polygonVertices_[start + t[1]]),
                                  static_cast<std::size_t>(polygonVertices_[start + t[2]])});
      }
      start = end;
    }
  }

  Traverser& traverser_;
  const int maxDepth_;
  const CaseTables& tables_;
  OctreeNodes nodes_;
  // Corner key to value, by lattice point.
  LatticeTable<T> cornerValues_;
  // Unit-cube positions.
  std::vector<std::array<T, 3>> vertices_;
  // Root key to vertex index, by lattice point.
  LatticeTable<std::int32_t> vertexMap_;
  // All polygons back to back; polygonEnds_ holds where each ends.
  std::vector<std::int32_t> polygonVertices_;
  std::vector<std::size_t> polygonEnds_;
  NeighbourCache neighbourCache_;
  // Per coarse leaf.
  std::vector<std::pair<RootRecord, RootRecord>> segments_;
  absl::flat_hash_map<std::int64_t, RootEntry> roots_;
  std::vector<KeyPair> edges_;
  std::vector<std::int64_t> forward_;
  std::vector<std::int64_t> backward_;
};

}  // namespace

template <typename T>
void buildMesh(typename Octree<T>::Traverser& traverser, MeshInfo<T>& mesh) {
  int maxDepth = traverser.octree().maxDepth;
  if (maxDepth > kMaxKeyDepth) {
    std::fprintf(stderr,
                 "IsoOctree WARNING: maxDepth %d exceeds %d; meshing at depth %d\n",
                 maxDepth,
                 kMaxKeyDepth,
                 kMaxKeyDepth);
    maxDepth = kMaxKeyDepth;
  }
  if (maxDepth < 0) maxDepth = 0;
  MeshBuilder<T>(traverser, maxDepth).build(mesh);
}

template void buildMesh<float>(Octree<float>::Traverser&, MeshInfo<float>&);
template void buildMesh<double>(Octree<double>::Traverser&, MeshInfo<double>&);

}  // namespace isoOctree
