#include "dense-rec/fused_octree.hpp"

#include "codegen/slam_reconstruction_parameters.hpp"
#include "dense-rec/mesh_smoothing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using denserec::CellKey;
using denserec::FusedOctree;
using denserec::OctreeCell;
using denserec::SurfaceSample;

SurfaceSample sample(const Eigen::Vector3f& position,
                     const Eigen::Vector3f& inward,
                     float distance,
                     const Eigen::Vector3f& color = Eigen::Vector3f(0.2f, 0.4f, 0.6f)) {
  return {position, inward, inward, color, 0, distance};
}

// `count` samples in a small cluster near the origin and one at (1, 1, 1), so the root cube is
// about 1 wide.
std::vector<SurfaceSample> clusterAndCorner(int count) {
  std::vector<SurfaceSample> samples;
  std::mt19937 random(5);
  std::uniform_real_distribution<float> jitter(0.0f, 0.01f);
  for (int i = 0; i < count - 1; ++i) {
    samples.push_back(sample({jitter(random), jitter(random), jitter(random)}, {0, 0, 1}, 1.0f));
  }
  samples.push_back(sample({1, 1, 1}, {0, 0, 1}, 1.0f));
  return samples;
}

// A plane z = 0.5 of 41 x 41 samples over the unit square, seen from above.
std::vector<SurfaceSample> planeSamples() {
  std::vector<SurfaceSample> samples;
  for (int i = 0; i <= 40; ++i) {
    for (int j = 0; j <= 40; ++j) {
      samples.push_back(sample({i * 0.025f, j * 0.025f, 0.5f}, {0, 0, -1}, 1.0f));
    }
  }
  return samples;
}

class FusedOctreeTest : public ::testing::Test {
 protected:
  odometry::SlamReconstructionParameters parameters_;
  std::mt19937 random_{0};
};

TEST_F(FusedOctreeTest, FitsPlanesAndSplitsCellsByTheirSampleCounts) {
  struct Case {
    const char* name;
    int samples;
    unsigned filter;
    float cellSize;
    bool plane;
    bool children;
  };
  // recSubdivThreshold is 50.
  const Case cases[] = {
      {"at the filter threshold", 10, 10, 0.05f, false, false},
      {"one above it", 11, 10, 0.05f, true, false},
      {"one short of splitting", 49, 10, 0.05f, true, false},
      {"enough to split", 50, 10, 0.05f, true, true},
      {"a split needs more than the filter threshold", 60, 60, 0.05f, false, false},
      {"cells below 2 recCellSize stay whole", 50, 10, 0.6f, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parameters_.recFilterThreshold = c.filter;
    parameters_.recCellSize = c.cellSize;
    FusedOctree octree(parameters_);
    const std::vector<SurfaceSample> samples = clusterAndCorner(c.samples);
    octree.build(samples, random_);
    const OctreeCell* root = octree.findCell(CellKey{0, 0});
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->sampleCount(), static_cast<std::uint32_t>(c.samples));
    EXPECT_EQ(!root->noPlane, c.plane);
    EXPECT_EQ(root->hasChildren, c.children);
    if (c.plane) {
      EXPECT_TRUE(root->normal.isApprox(Eigen::Vector3f(0, 0, 1)));
    }
  }
}

// Values are clamped to recRelTsdfRange edges of the cell they update: the free-space update of
// 1 m lands as 0.52 in a cell 0.4 wide.
TEST_F(FusedOctreeTest, ClampsFusedDistancesToTheUpdatedCell) {
  parameters_.recFilterThreshold = 0;
  parameters_.recSubdivThreshold = 1;
  parameters_.recCellSize = 0.3f;
  parameters_.recSamplesOut = 1;
  parameters_.recSamplesIn = 1;
  FusedOctree octree(parameters_);
  // Cube [0.1, 0.9]^3 split once into cells 0.4 wide. Sample a is seen along -x, b along +z.
  const std::vector<SurfaceSample> samples = {sample({0.1f, 0.1f, 0.1f}, {-1, 0, 0}, 2.0f),
                                              sample({0.9f, 0.9f, 0.9f}, {0, 0, 1}, 2.0f)};
  octree.build(samples, random_);
  ASSERT_EQ(octree.maxDepth(), 1);
  const auto cell = [&](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    const int shift = denserec::kGridDepth - 1;
    return octree.findCell({denserec::mortonEncode(x << shift, y << shift, z << shift), 1});
  };
  // Free space 1 m in front of a (clamped into the cube): +min(0.52, 1) with weight 1/2.
  EXPECT_NEAR(cell(1, 0, 0)->tsdf, 0.52f, 1e-5f);
  EXPECT_NEAR(cell(1, 0, 0)->weight, 0.5f, 1e-5f);
  // a's own cell: 0 and -0.52 behind it, each with weight 1/2.
  EXPECT_NEAR(cell(0, 0, 0)->tsdf, -0.26f, 1e-5f);
  EXPECT_NEAR(cell(0, 0, 0)->weight, 1.0f, 1e-5f);
  EXPECT_NEAR(cell(1, 1, 0)->tsdf, 0.52f, 1e-5f);
  EXPECT_NEAR(cell(1, 1, 1)->tsdf, -0.26f, 1e-5f);
  // Untouched cells keep half their edge with the initial weight.
  EXPECT_NEAR(cell(0, 1, 0)->tsdf, 0.2f, 1e-5f);
  EXPECT_FLOAT_EQ(cell(0, 1, 0)->weight, 1e-6f);
}

TEST_F(FusedOctreeTest, CornerValuesComeFromPlanesElseFromFusedDistances) {
  FusedOctree octree(parameters_);
  const std::vector<SurfaceSample> samples = planeSamples();
  octree.build(samples, random_);
  ASSERT_EQ(octree.maxDepth(), 3);
  struct Case {
    const char* name;
    Eigen::Vector3f corner;
    float expected;
    float tolerance;
  };
  const Case cases[] = {
      {"one cell above the plane", {0.5f, 0.5f, 0.625f}, 0.125f, 1e-4f},
      {"on the plane", {0.25f, 0.75f, 0.5f}, 0.0f, 1e-4f},
      {"below the plane, no plane cells", {0.5f, 0.5f, 0.375f}, -1.0f, 1.0f},
      {"in front, no plane cells", {0.5f, 0.5f, 0.875f}, 1.0f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const float value = octree.vertexValue(c.corner.data());
    if (c.tolerance < 1.0f) {
      EXPECT_NEAR(value, c.expected, c.tolerance);
    } else {
      EXPECT_GT(value * c.expected, 0.0f) << value;
    }
  }
}

// Without samples the root keeps half its edge at the initial weight: positive everywhere.
TEST_F(FusedOctreeTest, EmptyOctreeIsOutsideEverywhere) {
  FusedOctree octree(parameters_);
  const std::vector<SurfaceSample> none;
  octree.build(none, random_);
  const Eigen::Vector3f corner(-0.5f, 0.5f, -0.5f);
  EXPECT_FLOAT_EQ(octree.vertexValue(corner.data()), 0.5f / 1e-6f);
  Eigen::Vector3f normal;
  Eigen::Vector3f point;
  EXPECT_FALSE(octree.surfacePlane(corner, normal, point));
  EXPECT_EQ(normal, Eigen::Vector3f::Zero());
}

// With recCellSize 0.05, colour from cells 0.125 wide is certain, from cells 0.25 wide half so.
TEST_F(FusedOctreeTest, VertexCertaintyFollowsTheColouringCellSize) {
  struct Case {
    const char* name;
    float span;
    bool colored;
    float certainty;
  };
  const Case cases[] = {
      {"cells 0.125 wide", 0.125f, true, 1.0f},
      {"cells 0.25 wide", 0.25f, true, 0.5f},
      {"no colours", 0.125f, false, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Eigen::Vector3f color =
        c.colored ? Eigen::Vector3f(0.2f, 0.4f, 0.6f) : Eigen::Vector3f::Zero();
    const std::vector<SurfaceSample> samples = {
        sample({0, 0, 0}, {0, 0, 1}, 1.0f, color),
        sample(Eigen::Vector3f::Constant(c.span), {0, 0, 1}, 1.0f, color)};
    FusedOctree octree(parameters_);
    octree.build(samples, random_);
    const denserec::VertexInfo info = octree.vertexInfo({0, 0, 0});
    EXPECT_NEAR(info.certainty, c.certainty, 1e-4f);
    const std::array<int, 3> expected =
        c.colored ? std::array<int, 3>{51, 102, 153} : std::array<int, 3>{0, 0, 0};
    for (int channel = 0; channel < 3; ++channel) {
      EXPECT_NEAR(info.color[channel], expected[channel], 1) << channel;
    }
  }
}

// Refinement stops at the depth the mesher keeps apart, however dense a spot of a wide scene.
TEST_F(FusedOctreeTest, StopsRefiningAtTheMesherDepth) {
  std::vector<SurfaceSample> samples(60, sample({0, 0, 0}, {0, 0, 1}, 1.0f));
  samples.push_back(sample({10000, 0, 0}, {0, 0, 1}, 1.0f));
  FusedOctree octree(parameters_);
  octree.build(samples, random_);
  EXPECT_TRUE(octree.depthLimited());
  EXPECT_EQ(octree.maxDepth(), FusedOctree::kMaxRefineDepth);

  const std::vector<SurfaceSample> plane = planeSamples();
  octree.build(plane, random_);
  EXPECT_FALSE(octree.depthLimited());
}

// A cube a few centimetres wide metres from the origin (one key frame's few points): the mesher's
// corner positions come back rounded by more than half a step of the finest grid.
TEST_F(FusedOctreeTest, MesherFindsTheCornersOfASmallCubeFarFromTheOrigin) {
  std::vector<SurfaceSample> samples;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      samples.push_back(sample({4.18f + 0.019f * i, 1.06f + 0.019f * j, -1.35f}, {0, 0, -1}, 1.5f));
    }
  }
  FusedOctree octree(parameters_);
  octree.build(samples, random_);
  isoOctree::MeshInfo<float> mesh;
  testing::internal::CaptureStderr();
  isoOctree::buildMesh<float>(octree, mesh);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(FaceCertainty, ScalesTheMeanVertexCertaintyByTheFacing) {
  const float c60 = 0.5f;  // cos 60 degrees
  const float s60 = std::sqrt(3.0f) / 2.0f;
  struct Case {
    const char* name;
    std::array<Eigen::Vector3f, 3> normals;
    float expected;
  };
  const Case cases[] = {
      {"facing", {Eigen::Vector3f(0, 0, 1), {0, 0, 1}, {0, 0, 1}}, 0.5f},
      {"one vertex within 60 degrees", {Eigen::Vector3f(0, s60, c60), {0, 1, 0}, {1, 0, 0}}, 0.5f},
      {"75 degrees", {Eigen::Vector3f(0, 0.9659f, 0.2588f), {1, 0, 0}, {0, 1, 0}}, 0.2588f},
      {"90 degrees or more", {Eigen::Vector3f(1, 0, 0), {0, 0, -1}, {0, 1, 0}}, 0.0f},
      {"no vertex normals",
       {Eigen::Vector3f::Zero(), Eigen::Vector3f::Zero(), Eigen::Vector3f::Zero()},
       0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<denserec::VertexInfo, 3> vertices;
    const float certainties[] = {0.25f, 0.5f, 0.75f};
    for (int i = 0; i < 3; ++i) {
      vertices[i].normal = c.normals[i];
      vertices[i].certainty = certainties[i];
    }
    EXPECT_NEAR(denserec::faceCertainty({0, 0, 1}, {&vertices[0], &vertices[1], &vertices[2]}),
                c.expected,
                1e-4f);
  }
  EXPECT_EQ(denserec::triangleNormal({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), Eigen::Vector3f(0, 0, 1));
  EXPECT_EQ(denserec::triangleNormal({0, 0, 0}, {1, 0, 0}, {2, 0, 0}), Eigen::Vector3f::Zero());
}

}  // namespace
