#include "dense-rec/iso_octree.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using isoOctree::CellIndex;

constexpr double kPi = 3.14159265358979323846;

// A signed distance (or any function negative inside) in world coordinates.
using Function = std::function<double(const Eigen::Vector3d&)>;
// Whether a cell is split, given its index and world centre and diagonal.
using SplitRule = std::function<bool(const CellIndex&, const Eigen::Vector3d&, double)>;

template <typename T>
class FunctionTraverser final : public isoOctree::Octree<T>::Traverser {
 public:
  FunctionTraverser(Function function,
                    SplitRule split,
                    int maxDepth,
                    const Eigen::Vector3d& center = {0.5, 0.5, 0.5},
                    double size = 1.0)
      : function_(std::move(function)), split_(std::move(split)) {
    octree_.center = {T(center.x()), T(center.y()), T(center.z())};
    octree_.size = T(size);
    octree_.maxDepth = maxDepth;
  }

  const isoOctree::Octree<T>& octree() override { return octree_; }

  bool shouldSubdivide(const CellIndex& cell, const float* cornerValues) override {
    ++subdivideCalls;
    deepestAsked = std::max(deepestAsked, cell.depth);
    const double cells = std::ldexp(1.0, cell.depth);
    const double cellSize = double(octree_.size) / cells;
    const Eigen::Vector3d centre =
        worldCentre() + (Eigen::Vector3d(cell.x + 0.5, cell.y + 0.5, cell.z + 0.5) / cells -
                         Eigen::Vector3d::Constant(0.5)) *
                            double(octree_.size);
    const Eigen::Vector3d corner0 = centre - Eigen::Vector3d::Constant(0.5 * cellSize);
    EXPECT_NEAR(cornerValues[0], float(function_(corner0)), 1e-6);
    return split_(cell, centre, std::sqrt(3.0) * cellSize);
  }

  float vertexValue(const T* position) override {
    const Eigen::Vector3d p{double(position[0]), double(position[1]), double(position[2])};
    evaluated.push_back({p.x(), p.y(), p.z()});
    return float(function_(p));
  }

  Eigen::Vector3d worldCentre() const {
    return {double(octree_.center[0]), double(octree_.center[1]), double(octree_.center[2])};
  }

  int subdivideCalls = 0;
  int deepestAsked = -1;
  // Positions asked for, in order.
  std::vector<std::array<double, 3>> evaluated;

  std::size_t repeatedEvaluations() const {
    std::vector<std::array<double, 3>> sorted = evaluated;
    std::sort(sorted.begin(), sorted.end());
    return sorted.size() - std::size_t(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
  }

 private:
  isoOctree::Octree<T> octree_;
  Function function_;
  SplitRule split_;
};

SplitRule uniform() {
  return [](const CellIndex&, const Eigen::Vector3d&, double) { return true; };
}

// Split where the surface may pass: |f(centre)| below the cell diagonal.
SplitRule adaptive(Function f) {
  return [f](const CellIndex&, const Eigen::Vector3d& centre, double diagonal) {
    return std::abs(f(centre)) < diagonal;
  };
}

Function sphere(const Eigen::Vector3d& centre, double radius) {
  return [=](const Eigen::Vector3d& p) { return (p - centre).norm() - radius; };
}

// Around the z axis through `centre`.
Function torus(const Eigen::Vector3d& centre, double major, double minor) {
  return [=](const Eigen::Vector3d& p) {
    const Eigen::Vector3d d = p - centre;
    const double ring = std::hypot(d.x(), d.y()) - major;
    return std::hypot(ring, d.z()) - minor;
  };
}

struct Topology {
  // Directed edges that occur more than once.
  int badEdges = 0;
  // Edges in one triangle only (open boundary).
  std::vector<std::array<std::size_t, 2>> boundary;
  long long euler = 0;
  int unusedVertices = 0;
  int degenerateTriangles = 0;
};

template <typename T>
Topology topology(const isoOctree::MeshInfo<T>& mesh) {
  using Edge = std::array<std::size_t, 2>;
  std::vector<Edge> directed;
  std::vector<bool> used(mesh.vertices.size(), false);
  Topology result;
  for (const auto& t : mesh.triangles) {
    if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) ++result.degenerateTriangles;
    for (int i = 0; i < 3; ++i) {
      EXPECT_LT(t[i], mesh.vertices.size());
      if (t[i] < used.size()) used[t[i]] = true;
      directed.push_back({t[i], t[(i + 1) % 3]});
    }
  }
  std::sort(directed.begin(), directed.end());
  std::size_t undirected = 0;
  for (std::size_t k = 0; k < directed.size(); ++k) {
    const Edge& edge = directed[k];
    if (k + 1 < directed.size() && directed[k + 1] == edge) ++result.badEdges;
    const auto reverse = std::equal_range(directed.begin(), directed.end(), Edge{edge[1], edge[0]});
    if (reverse.first == reverse.second) {
      result.boundary.push_back(edge);
      ++undirected;
    } else if (edge[0] < edge[1]) {
      ++undirected;
    }
  }
  for (bool u : used) result.unusedVertices += u ? 0 : 1;
  result.euler = static_cast<long long>(mesh.vertices.size()) - static_cast<long long>(undirected) +
                 static_cast<long long>(mesh.triangles.size());
  return result;
}

template <typename T>
Eigen::Vector3d vertex(const isoOctree::MeshInfo<T>& mesh, std::size_t i) {
  return {double(mesh.vertices[i][0]), double(mesh.vertices[i][1]), double(mesh.vertices[i][2])};
}

template <typename T>
double signedVolume(const isoOctree::MeshInfo<T>& mesh) {
  double volume = 0;
  for (const auto& t : mesh.triangles) {
    volume += vertex(mesh, t[0]).dot(vertex(mesh, t[1]).cross(vertex(mesh, t[2]))) / 6;
  }
  return volume;
}

template <typename T>
double largestVertexError(const isoOctree::MeshInfo<T>& mesh, const Function& distance) {
  double largest = 0;
  for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
    largest = std::max(largest, std::abs(distance(vertex(mesh, i))));
  }
  return largest;
}

template <typename T>
std::string buildCapturingErrors(FunctionTraverser<T>& traverser, isoOctree::MeshInfo<T>& mesh) {
  testing::internal::CaptureStderr();
  isoOctree::buildMesh(traverser, mesh);
  return testing::internal::GetCapturedStderr();
}

}  // namespace

// Closed surfaces, uniform and adaptive: watertight, consistently outward, on the surface.
TEST(IsoOctreeBuildMesh, ClosedSurfacesAreWatertightAndOutward) {
  const Eigen::Vector3d centre(0.52, 0.47, 0.51);
  struct Case {
    const char* name;
    Function function;
    long long euler;
  };
  const Case cases[] = {
      {"sphere", sphere(centre, 0.3), 2},
      {"torus", torus(centre, 0.27, 0.11), 0},
  };
  for (const Case& c : cases) {
    for (int depth = 5; depth <= 8; ++depth) {
      for (bool isAdaptive : {false, true}) {
        if (!isAdaptive && depth > 6) continue;  // uniform trees grow as 8^depth
        SCOPED_TRACE(std::string(c.name) + " depth " + std::to_string(depth) +
                     (isAdaptive ? " adaptive" : " uniform"));
        FunctionTraverser<float> traverser(
            c.function, isAdaptive ? adaptive(c.function) : uniform(), depth);
        isoOctree::MeshInfo<float> mesh;
        EXPECT_EQ(buildCapturingErrors(traverser, mesh), "");
        const Topology topo = topology(mesh);
        EXPECT_EQ(topo.badEdges, 0);
        EXPECT_TRUE(topo.boundary.empty());
        EXPECT_EQ(topo.euler, c.euler);
        EXPECT_EQ(topo.unusedVertices, 0);
        EXPECT_GT(signedVolume(mesh), 0);
        EXPECT_LT(largestVertexError(mesh, c.function), 0.1 * std::ldexp(1.0, -depth));
        EXPECT_EQ(traverser.repeatedEvaluations(), 0u);
      }
    }
  }
}

TEST(IsoOctreeBuildMesh, EnclosesTheTrueVolumeAtDepthSeven) {
  const Eigen::Vector3d centre(0.1, -0.2, 0.3);
  struct Case {
    const char* name;
    Function function;
    double volume;
  };
  const Case cases[] = {
      {"sphere", sphere(centre, 0.6), 4.0 / 3.0 * kPi * 0.6 * 0.6 * 0.6},
      {"torus", torus(centre, 0.55, 0.22), 2 * kPi * kPi * 0.55 * 0.22 * 0.22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A root cube of edge 2 around the centre: the world mapping is not the identity.
    FunctionTraverser<double> traverser(c.function, adaptive(c.function), 7, centre, 2.0);
    isoOctree::MeshInfo<double> mesh;
    EXPECT_EQ(buildCapturingErrors(traverser, mesh), "");
    EXPECT_NEAR(signedVolume(mesh), c.volume, 0.01 * c.volume);
    EXPECT_EQ(topology(mesh).badEdges, 0);
    EXPECT_LT(largestVertexError(mesh, c.function), 0.1 * 2.0 / 128);
  }
}

// A tilted plane leaves the cube: edges in one triangle lie on the cube's faces, the surface is a
// disk, and every triangle with an area faces the side where the function is positive.
TEST(IsoOctreeBuildMesh, OpenPlaneIsADiskFacingOutside) {
  const Eigen::Vector3d normal = Eigen::Vector3d(0.2, -0.3, 1).normalized();
  const Function plane = [normal](const Eigen::Vector3d& p) {
    return normal.dot(p - Eigen::Vector3d(0.5, 0.5, 0.43));
  };
  struct Case {
    const char* name;
    SplitRule split;
  };
  const Case cases[] = {
      {"uniform", uniform()},
      {"adaptive", adaptive(plane)},
      {"coarse where x < 0.5",
       [plane](const CellIndex& cell, const Eigen::Vector3d& centre, double diagonal) {
         return std::abs(plane(centre)) < diagonal && (centre.x() > 0.5 || cell.depth < 3);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FunctionTraverser<float> traverser(plane, c.split, 5);
    isoOctree::MeshInfo<float> mesh;
    EXPECT_EQ(buildCapturingErrors(traverser, mesh), "");
    const Topology topo = topology(mesh);
    EXPECT_EQ(topo.badEdges, 0);
    EXPECT_EQ(topo.euler, 1);
    EXPECT_FALSE(topo.boundary.empty());
    for (const auto& edge : topo.boundary) {
      for (std::size_t end : edge) {
        const Eigen::Vector3d p = vertex(mesh, end);
        const double toCubeFace = std::min(p.minCoeff(), 1 - p.maxCoeff());
        EXPECT_LT(toCubeFace, 1e-6) << p.transpose();
      }
    }
    for (const auto& t : mesh.triangles) {
      const Eigen::Vector3d n =
          (vertex(mesh, t[1]) - vertex(mesh, t[0])).cross(vertex(mesh, t[2]) - vertex(mesh, t[0]));
      // Crossings on one straight line of a coarse face give triangles without area.
      EXPECT_TRUE(n.norm() < 1e-9 || n.dot(normal) > 0) << n.transpose();
    }
    EXPECT_LT(largestVertexError(mesh, plane), 1e-6);
  }
}

// Coarse leaves beside subdivided neighbours: the coarse side follows the finer crossings, also
// where a coarse edge whose ends agree in sign holds two finer crossings and needs a bridge.
TEST(IsoOctreeBuildMesh, CoarseLeavesCloseAgainstFinerNeighbours) {
  // A small sphere on the line x = y = 0.5 where four depth-1 cells meet: its crossings of that
  // line lie inside one edge of each of them, whose ends are both outside.
  const Function ball = sphere({0.5, 0.5, 0.75}, 0.1);
  struct Case {
    const char* name;
    // Depth-1 cells (x + 2y + 4z) that are refined near the surface; the others stay leaves.
    std::set<int> refined;
  };
  const Case cases[] = {
      {"two coarse leaves that bridge", {4, 6}},
      {"a coarse leaf between two refined neighbours", {4, 5, 6}},
      {"all four refined", {4, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::set<int> refined = c.refined;
    const SplitRule split =
        [&](const CellIndex& cell, const Eigen::Vector3d& centre, double diagonal) {
          if (cell.depth == 0) return true;
          const int top = int((cell.x >> (cell.depth - 1)) + 2 * (cell.y >> (cell.depth - 1)) +
                              4 * (cell.z >> (cell.depth - 1)));
          return refined.count(top) > 0 && std::abs(ball(centre)) < diagonal;
        };
    FunctionTraverser<float> traverser(ball, split, 5);
    isoOctree::MeshInfo<float> mesh;
    EXPECT_EQ(buildCapturingErrors(traverser, mesh), "");
    const Topology topo = topology(mesh);
    EXPECT_EQ(topo.badEdges, 0);
    EXPECT_TRUE(topo.boundary.empty());
    EXPECT_EQ(topo.euler, 2);
    EXPECT_EQ(topo.degenerateTriangles, 0);
    EXPECT_GT(signedVolume(mesh), 0);
  }
}

TEST(IsoOctreeBuildMesh, RootOnlyTreesMeshTheRootsCase) {
  // Corner 0 alone inside: one triangle.
  const Function cornerBall = sphere({0, 0, 0}, 0.5);
  struct Case {
    const char* name;
    int maxDepth;
    SplitRule split;
  };
  const Case cases[] = {
      {"maxDepth 0", 0, uniform()},
      {"negative maxDepth", -3, uniform()},
      {"never split", 6, [](const CellIndex&, const Eigen::Vector3d&, double) { return false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FunctionTraverser<double> traverser(cornerBall, c.split, c.maxDepth);
    isoOctree::MeshInfo<double> mesh;
    EXPECT_EQ(buildCapturingErrors(traverser, mesh), "");
    EXPECT_EQ(traverser.subdivideCalls, c.maxDepth > 0 ? 1 : 0);
    EXPECT_EQ(traverser.evaluated.size(), 8u);
    ASSERT_EQ(mesh.triangles.size(), 1u);
    ASSERT_EQ(mesh.vertices.size(), 3u);
    // On the three edges at corner 0, half way: the values there are -0.5 and 0.5.
    std::set<std::array<double, 3>> expected{{0.5, 0, 0}, {0, 0.5, 0}, {0, 0, 0.5}};
    std::set<std::array<double, 3>> vertices(mesh.vertices.begin(), mesh.vertices.end());
    EXPECT_EQ(vertices, expected);
    const Eigen::Vector3d n =
        (vertex(mesh, mesh.triangles[0][1]) - vertex(mesh, mesh.triangles[0][0]))
            .cross(vertex(mesh, mesh.triangles[0][2]) - vertex(mesh, mesh.triangles[0][0]));
    EXPECT_GT(n.sum(), 0);  // away from corner 0
  }
}

TEST(IsoOctreeBuildMesh, NoSurfaceEmptiesAnEarlierMesh) {
  const Function outside = [](const Eigen::Vector3d& p) { return p.x() > 0.5 ? 0.0 : 1.0; };
  FunctionTraverser<float> traverser(outside, uniform(), 3);
  isoOctree::MeshInfo<float> mesh;
  mesh.vertices = {{1, 2, 3}};
  mesh.triangles = {{0, 0, 0}};
  EXPECT_EQ(buildCapturingErrors(traverser, mesh), "");
  EXPECT_TRUE(mesh.vertices.empty());
  EXPECT_TRUE(mesh.triangles.empty());
  EXPECT_EQ(traverser.evaluated.size(), 9u * 9u * 9u);
  EXPECT_EQ(traverser.repeatedEvaluations(), 0u);
}

// Keys stay distinct only to depth 14: a deeper request is meshed at 14, with one warning, and
// still closes. The refinement follows a ball a few finest cells wide, so the tree stays small.
TEST(IsoOctreeBuildMesh, DepthBeyondFourteenIsMeshedAtFourteen) {
  const double finest = std::ldexp(1.0, -14);
  const Function tiny = sphere({0.3 + 0.37 * finest, 0.6 + 0.21 * finest, 0.45}, 4 * finest);
  FunctionTraverser<double> traverser(tiny, adaptive(tiny), 16);
  isoOctree::MeshInfo<double> mesh;
  EXPECT_EQ(buildCapturingErrors(traverser, mesh),
            "IsoOctree WARNING: maxDepth 16 exceeds 14; meshing at depth 14\n");
  EXPECT_EQ(traverser.deepestAsked, 13);
  const Topology topo = topology(mesh);
  EXPECT_EQ(topo.badEdges, 0);
  EXPECT_TRUE(topo.boundary.empty());
  EXPECT_EQ(topo.euler, 2);
  EXPECT_EQ(traverser.repeatedEvaluations(), 0u);
  EXPECT_LT(largestVertexError(mesh, tiny), 0.1 * finest);
}

// At depth 14, corners and edges on the cube's far faces have key coordinates of 2^15, the
// largest the keys hold: they must stay apart from their neighbours.
TEST(IsoOctreeBuildMesh, DeepestCellsAtTheFarCornerKeepTheirOwnCornersAndCrossings) {
  const double finest = std::ldexp(1.0, -14);
  // Crosses the lattice edges from corner sums 3 - h to 3 - 2h next to (1, 1, 1): nine of them.
  const Function plane = [finest](const Eigen::Vector3d& p) {
    return p.sum() - (3 - 1.5 * finest);
  };
  // Only the cell at the far corner is split, down to depth 14.
  const SplitRule split = [](const CellIndex& cell, const Eigen::Vector3d&, double) {
    const std::int64_t last = (std::int64_t{1} << cell.depth) - 1;
    return cell.x == last && cell.y == last && cell.z == last;
  };
  FunctionTraverser<double> traverser(plane, split, 14);
  isoOctree::MeshInfo<double> mesh;
  EXPECT_EQ(buildCapturingErrors(traverser, mesh), "");
  // The root's corners, then 19 new lattice points per split.
  EXPECT_EQ(traverser.evaluated.size(), 8u + 14u * 19u);
  EXPECT_EQ(traverser.repeatedEvaluations(), 0u);
  EXPECT_EQ(mesh.vertices.size(), 9u);
  const Topology topo = topology(mesh);
  EXPECT_EQ(topo.badEdges, 0);
  EXPECT_EQ(topo.degenerateTriangles, 0);
  EXPECT_EQ(topo.euler, 1);
  EXPECT_LT(largestVertexError(mesh, plane), 1e-12);
  for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
    EXPECT_GE(vertex(mesh, i).minCoeff(), 1 - 2 * finest);
  }
}
