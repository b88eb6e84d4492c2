/*
 * Checks the views that slam::createMappingPointCloud and slam::createMappingMesh lay over tracker
 * and dense-rec data. The tests build a source object, wrap it and compare what the view returns
 * with the source, by value or by address; equal addresses show that positions, normals and faces
 * are read where they lie. Colours may be stored in several layouts, so the view offers them as
 * one array of three bytes per point. Missing data shows as a null pointer or false, and a
 * position, normal or triangle index past the end as std::out_of_range.
 */
#include "slam/mapper/mapping_records.hpp"

#include "api/mapping.hpp"
#include "dense-rec/mesh.hpp"
#include "tracker/point_cloud.hpp"

#include "support/temporary_directory.hpp"
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using quillmere::mapping::Mesh;
using quillmere::mapping::PointCloud;
using Rgb = std::array<std::uint8_t, 3>;

// The nine coordinates all differ, so a mixed-up row or axis shows in the value read. Colours and
// normals are left empty for the tests to add.
std::shared_ptr<tracker::PointCloud> threePoints() {
  auto cloud = std::make_shared<tracker::PointCloud>();
  cloud->points = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  return cloud;
}

// Every colour layout a point cloud can hold reads as red, green, blue, the same one by one and
// as the byte array; indices past the colours fail, except without colours, where all is black.
TEST(MappingPointCloud, ReadsEveryColourLayoutAsRgb) {
  struct Case {
    const char* name;
    int channels;
    std::vector<std::uint8_t> bytes;
    bool hasColors;
    std::vector<Rgb> expected;  // one per point, as getRGB24Data has them
    std::size_t readable;       // points getRGB24 reads
    bool pastThrows;            // getRGB24(3), one past the points
  };
  // One channel is repeated, so 10 reads as {10, 10, 10}; two channels leave blue at 0, so 1, 2
  // reads as {1, 2, 0}. Seven bytes at three channels hold two whole colours and one byte over.
  // The first and the last case both have no colours, but only channel count 0 reads as black; one
  // channel without bytes throws from index 0 on.
  const Case cases[] = {
      {"none", 0, {}, false, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 3, false},
      {"grey", 1, {10, 20, 30}, true, {{10, 10, 10}, {20, 20, 20}, {30, 30, 30}}, 3, true},
      {"rgb", 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}, true, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, 3, true},
      {"two channels", 2, {1, 2, 3, 4, 5, 6}, true, {{1, 2, 0}, {3, 4, 0}, {5, 6, 0}}, 3, true},
      // A trailing partial colour is no colour: getRGB24 refuses it, the array reads it black.
      {"rgb, one short",
       3,
       {1, 2, 3, 4, 5, 6, 7},
       true,
       {{1, 2, 3}, {4, 5, 6}, {0, 0, 0}},
       2,
       true},
      {"grey without bytes", 1, {}, false, {}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<tracker::PointCloud> cloud = threePoints();
    cloud->colors.channels = c.channels;
    cloud->colors.bytes = c.bytes;
    const std::shared_ptr<const PointCloud> view = slam::createMappingPointCloud(cloud);
    EXPECT_EQ(view->hasColors(), c.hasColors);
    for (std::size_t i = 0; i < c.readable; ++i) EXPECT_EQ(view->getRGB24(i), c.expected[i]) << i;
    // The first index without a whole colour throws although the cloud has a point there: 2 for
    // the seven bytes, 0 for no bytes.
    if (c.readable < 3) {
      EXPECT_THROW(view->getRGB24(c.readable), std::out_of_range);
    }
    if (c.pastThrows) {
      EXPECT_THROW(view->getRGB24(3), std::out_of_range);
    } else {
      // Without channels the index is not held against the number of points: 1000 is far past the
      // three and still reads black.
      EXPECT_EQ(view->getRGB24(1000), (Rgb{0, 0, 0}));
    }
    const std::uint8_t* data = view->getRGB24Data();
    if (!c.hasColors) {
      EXPECT_EQ(data, nullptr);
      // There is no array to compare, and the reads below would go through a null pointer.
      continue;
    }
    // Leaves the test on null, because the loop below reads nine bytes through the pointer.
    ASSERT_NE(data, nullptr);
    std::vector<Rgb> rows(3);
    for (std::size_t i = 0; i < 3; ++i) rows[i] = {data[3 * i], data[3 * i + 1], data[3 * i + 2]};
    EXPECT_EQ(rows, c.expected);
    EXPECT_EQ(view->getRGB24Data(), data);  // built once
  }
}

TEST(MappingPointCloud, ReadsPointsAndNormalsInPlace) {
  const std::shared_ptr<tracker::PointCloud> cloud = threePoints();
  cloud->normals = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
  const std::shared_ptr<const PointCloud> view = slam::createMappingPointCloud(cloud);
  EXPECT_EQ(view->size(), 3u);
  EXPECT_FALSE(view->empty());
  EXPECT_TRUE(view->hasNormals());
  // Equal addresses, not just equal values: the view hands out the source's own storage.
  EXPECT_EQ(view->getPositionData(), cloud->points[0].data());
  EXPECT_EQ(view->getNormalData(), cloud->normals[0].data());
  // Coordinates lie packed, three floats to a point, so index 5 is z of the second point.
  EXPECT_EQ(view->getPositionData()[5], 6.0f);
  const quillmere::Vector3f position = view->getPosition(2);
  const quillmere::Vector3f normal = view->getNormal(1);
  EXPECT_EQ((std::array<float, 3>{position.x, position.y, position.z}),
            (std::array<float, 3>{7, 8, 9}));
  EXPECT_EQ((std::array<float, 3>{normal.x, normal.y, normal.z}), (std::array<float, 3>{0, 1, 0}));
  EXPECT_THROW(view->getPosition(3), std::out_of_range);
  EXPECT_THROW(view->getNormal(3), std::out_of_range);
}

// Rows of normals are read point by point: an array of another length is no normal data.
TEST(MappingPointCloud, NormalsOfAnotherCountAreNoNormals) {
  const std::shared_ptr<tracker::PointCloud> cloud = threePoints();
  cloud->normals = {{0, 0, 1}};
  const std::shared_ptr<const PointCloud> view = slam::createMappingPointCloud(cloud);
  EXPECT_FALSE(view->hasNormals());
  // Null although the source holds one normal: a caller stepping through three rows would run past
  // it.
  EXPECT_EQ(view->getNormalData(), nullptr);
}

TEST(MappingPointCloud, EmptyCloudHasNoData) {
  const std::shared_ptr<const PointCloud> view =
      slam::createMappingPointCloud(std::make_shared<tracker::PointCloud>());
  EXPECT_EQ(view->size(), 0u);
  EXPECT_TRUE(view->empty());
  EXPECT_FALSE(view->hasNormals());
  // data() of an empty std::vector may or may not be null, so null here is a promise of the view
  // itself.
  EXPECT_EQ(view->getPositionData(), nullptr);
  EXPECT_EQ(view->getNormalData(), nullptr);
  EXPECT_THROW(view->getPosition(0), std::out_of_range);
  EXPECT_THROW(view->getNormal(0), std::out_of_range);
}

// A unit right triangle in the z = 0 plane and a degenerate one, with vertex normals that the
// flat normals replace.
std::shared_ptr<denserec::Mesh> twoFaces() {
  auto mesh = std::make_shared<denserec::Mesh>();
  mesh->vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {2, 0, 0}};
  // Face 0 has the edges (1, 0, 0) and (0, 1, 0), whose cross product is (0, 0, 1). The corners of
  // face 1 lie at x = 0, 1 and 2 on one line, so its cross product is zero and has no direction.
  mesh->faces = {{0, 1, 2}, {0, 1, 3}};
  return mesh;
}

class MappingMeshTest : public testsupport::TemporaryDirectoryTest {};

TEST_F(MappingMeshTest, ReadsTheDenseMeshInPlace) {
  const std::shared_ptr<denserec::Mesh> mesh = twoFaces();
  // Two normals for four vertices still count as normals; a mesh does not ask for one per vertex
  // as a point cloud asks for one per point.
  mesh->normals = {{1, 0, 0}, {0, 1, 0}};
  mesh->faceNormals = {{0, 1, 0}, {1, 1, 1}};
  const std::shared_ptr<const Mesh> view = slam::createMappingMesh(mesh);
  EXPECT_FALSE(view->empty());
  EXPECT_TRUE(view->hasNormals());
  EXPECT_EQ(view->vertexCount(), 4u);
  EXPECT_EQ(view->normalCount(), 2u);
  EXPECT_EQ(view->faceCount(), 2u);
  EXPECT_EQ(view->getPositionData(), mesh->vertices[0].data());
  EXPECT_EQ(view->getNormalData(), mesh->normals[0].data());
  EXPECT_EQ(view->getFaceVertices(), mesh->faces[0].data());
  EXPECT_EQ(view->getFaceNormals(), mesh->faceNormals[0].data());

  // Triangle normals come from the corner positions, not from either stored array: the stored
  // normal of face 0 is (0, 1, 0), but z = 1 is expected. The degenerate face must give zeros, not
  // the NaN that dividing by its zero length would produce.
  const Mesh::Triangle flat = view->getTriangle(0);
  const Mesh::Triangle degenerate = view->getTriangle(1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(flat.normals[i].z, 1.0f);
    EXPECT_EQ(flat.normals[i].x, 0.0f);
    EXPECT_EQ(degenerate.normals[i].x, 0.0f);
    EXPECT_EQ(degenerate.normals[i].y, 0.0f);
    EXPECT_EQ(degenerate.normals[i].z, 0.0f);
  }
  EXPECT_EQ(flat.positions[1].x, 1.0f);
  EXPECT_EQ(flat.positions[2].y, 1.0f);
  EXPECT_THROW(view->getTriangle(2), std::out_of_range);

  // Checks that a file appears, not what is in it.
  view->saveObj(path("mesh.obj"));
  EXPECT_TRUE(std::filesystem::exists(path("mesh.obj")));
}

TEST_F(MappingMeshTest, MeshWithoutNormalsOrVerticesHasNoSuchData) {
  const std::shared_ptr<const Mesh> plain = slam::createMappingMesh(twoFaces());
  EXPECT_FALSE(plain->hasNormals());
  EXPECT_EQ(plain->normalCount(), 0u);
  EXPECT_EQ(plain->getNormalData(), nullptr);
  EXPECT_EQ(plain->getFaceNormals(), nullptr);
  EXPECT_NE(plain->getFaceVertices(), nullptr);

  const std::shared_ptr<const Mesh> empty =
      slam::createMappingMesh(std::make_shared<denserec::Mesh>());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(empty->vertexCount(), 0u);
  EXPECT_EQ(empty->faceCount(), 0u);
  EXPECT_EQ(empty->getPositionData(), nullptr);
  EXPECT_EQ(empty->getFaceVertices(), nullptr);
  // Saving a mesh without vertices neither throws nor leaves a file behind.
  empty->saveObj(path("empty.obj"));
  EXPECT_FALSE(std::filesystem::exists(path("empty.obj")));
}

}  // namespace
