#include "dense-rec/minimal_area_triangulation.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

namespace {

using isoOctree::MinimalAreaTriangulator;
using Points = std::vector<std::array<double, 3>>;
using Triangles = std::vector<std::array<std::size_t, 3>>;

Eigen::Vector3d at(const Points& points, std::size_t i) {
  return {points[i][0], points[i][1], points[i][2]};
}

double area(const Points& points, const Triangles& triangles) {
  double sum = 0;
  for (const auto& t : triangles) {
    sum += (at(points, t[1]) - at(points, t[0])).cross(at(points, t[2]) - at(points, t[0])).norm();
  }
  return sum;
}

// The least total measure over every triangulation of the polygon, by trying each apex of the
// edge (0, n - 1) and recursing on both sides.
double bruteForceLeastArea(const Points& points, std::size_t first, std::size_t last) {
  if (last - first < 2) return 0;
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t k = first + 1; k < last; ++k) {
    const double apex =
        (at(points, k) - at(points, first)).cross(at(points, last) - at(points, first)).norm();
    best = std::min(
        best, apex + bruteForceLeastArea(points, first, k) + bruteForceLeastArea(points, k, last));
  }
  return best;
}

Points regularPolygon(int n) {
  Points points;
  for (int i = 0; i < n; ++i) {
    const double angle = 2 * 3.14159265358979323846 * i / n;
    points.push_back({std::cos(angle), std::sin(angle), 0});
  }
  return points;
}

}  // namespace

TEST(MinimalAreaTriangulation, SmallPolygons) {
  struct Case {
    const char* name;
    Points polygon;
    Triangles expected;
  };
  const Case cases[] = {
      {"no point", {}, {}},
      {"one point", {{0, 0, 0}}, {}},
      {"two points", {{0, 0, 0}, {1, 0, 0}}, {}},
      {"triangle", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}},
      // Both splits of a planar square have the same area: the chord 0-2 wins the tie.
      {"square", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {2, 3, 0}}},
      // A rhombus folded along its short diagonal 1-3, which then gives the smaller area.
      {"folded quadrilateral",
       {{-0.7, 0.5, 0.7}, {0, 0, 0}, {0.7, 0.5, 0.7}, {0, 1, 0}},
       {{0, 1, 3}, {3, 1, 2}}},
      // All measures 0: each chord takes its first candidate, a fan from vertex 0.
      {"collinear",
       {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}},
       {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 5}}},
  };
  MinimalAreaTriangulator<double> triangulator;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Triangles triangles{{7, 7, 7}};  // replaced, not appended to
    triangulator.triangulateMinimalArea(c.polygon, triangles);
    EXPECT_EQ(triangles, c.expected);
  }
}

TEST(MinimalAreaTriangulation, ConvexPentagonStartsWithTheBaseEdge) {
  const Points pentagon = regularPolygon(5);
  MinimalAreaTriangulator<double> triangulator;
  Triangles triangles;
  triangulator.triangulateMinimalArea(pentagon, triangles);
  ASSERT_EQ(triangles.size(), 3u);
  EXPECT_EQ(triangles[0][0], 0u);
  EXPECT_EQ(triangles[0][1], 1u);
  EXPECT_NEAR(area(pentagon, triangles), bruteForceLeastArea(pentagon, 0, 4), 1e-12);
}

// Random non-planar polygons, as coarse cells next to finer ones produce: the least area, a
// triangulation that covers every boundary edge once, in the polygon's own direction.
TEST(MinimalAreaTriangulation, FindsTheLeastAreaAndKeepsTheOrientation) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> noise(-0.4, 0.4);
  MinimalAreaTriangulator<double> triangulator;
  for (int n = 5; n <= 9; ++n) {
    for (int trial = 0; trial < 20; ++trial) {
      Points polygon = regularPolygon(n);
      for (auto& p : polygon) {
        for (double& coordinate : p) coordinate += noise(random);
      }
      Triangles triangles;
      triangulator.triangulateMinimalArea(polygon, triangles);
      ASSERT_EQ(triangles.size(), std::size_t(n - 2));
      EXPECT_NEAR(area(polygon, triangles), bruteForceLeastArea(polygon, 0, n - 1), 1e-9);
      std::vector<int> boundaryUses(n, 0);
      for (const auto& t : triangles) {
        for (int i = 0; i < 3; ++i) {
          const std::size_t a = t[i], b = t[(i + 1) % 3];
          EXPECT_NE((b + 1) % n, a) << "a boundary edge against the polygon's direction";
          if ((a + 1) % n == b) ++boundaryUses[a];
        }
      }
      EXPECT_EQ(boundaryUses, std::vector<int>(n, 1));
    }
  }
}
