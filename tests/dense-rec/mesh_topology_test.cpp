#include "dense-rec/mesh_topology.hpp"

#include "dense-rec/texture_renderer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using denserec::MeshTopology;
using denserec::TextureCandidate;
using Triangle = MeshTopology::Triangle;

// A strip of `quads` squares along x, two triangles each: quad q is faces 2q and 2q + 1 over the
// columns q and q + 1 of a two-row vertex grid.
std::vector<Triangle> strip(int quads) {
  std::vector<Triangle> triangles;
  const auto bottom = [](int column) { return static_cast<std::size_t>(2 * column); };
  const auto top = [](int column) { return static_cast<std::size_t>(2 * column + 1); };
  for (int q = 0; q < quads; ++q) {
    triangles.push_back({bottom(q), bottom(q + 1), top(q)});
    triangles.push_back({bottom(q + 1), top(q + 1), top(q)});
  }
  return triangles;
}

TextureCandidate candidate(int image, float score) {
  TextureCandidate c;
  c.imageId = image;
  c.score = score;
  return c;
}

std::vector<int> imagesOf(const MeshTopology& topology, int face) {
  std::vector<TextureCandidate> list;
  topology.getCandidates(face, list);
  std::vector<int> images;
  for (const TextureCandidate& c : list) images.push_back(c.imageId);
  return images;
}

// Without an outside ring and as the best view everywhere, an image keeps its full scores.
TEST(MeshTopology, KeepsTheScoresOfAnImageThatSeesEverything) {
  const std::vector<Triangle> triangles = strip(10);
  const auto topology = MeshTopology::create();
  for (int face = 0; face < 20; ++face) topology->addCandidate(face, candidate(4, 0.8f));
  topology->build(triangles);
  for (int face = 0; face < 20; ++face) {
    std::vector<TextureCandidate> list;
    topology->getCandidates(face, list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FLOAT_EQ(list[0].score, 0.8f) << face;
  }
}

// Image 1 sees quads 0..12, image 2 quads 8..19: both fade toward their region's border, so the
// seam falls in the middle of the overlap. Faces that touch the vertex ring next to the other
// image's best region keep both images; faces further away only their best one.
TEST(MeshTopology, BlendsTwoImagesOnlyAlongTheirSeam) {
  const std::vector<Triangle> triangles = strip(20);
  const auto topology = MeshTopology::create();
  for (int q = 0; q < 20; ++q) {
    for (const int face : {2 * q, 2 * q + 1}) {
      if (q <= 12) topology->addCandidate(face, candidate(1, 1.0f));
      if (q >= 8) topology->addCandidate(face, candidate(2, 1.0f));
    }
  }
  topology->build(triangles);
  // The seam runs through quad 10, between faces 20 and 21; the best regions' next vertex rings
  // reach two quads beyond it.
  for (int face = 0; face < 40; ++face) {
    SCOPED_TRACE(face);
    const std::vector<int> expected = face < 17    ? std::vector<int>{1}
                                      : face <= 20 ? std::vector<int>{1, 2}
                                      : face <= 24 ? std::vector<int>{2, 1}
                                                   : std::vector<int>{2};
    EXPECT_EQ(imagesOf(*topology, face), expected);
  }
}

// The first `lowFaces` of faces 0..3 have image `lowImage`, face 4 image 5, faces 5..7 image 8
// (as their only views), each face its own triangle; face 8 joins face 4 along an edge and face 7
// at a vertex, with image 5 first and image 8 second after the build.
class DropImagesTest : public ::testing::Test {
 protected:
  void build(int lowImage, int lowFaces = 4) {
    triangles_.clear();
    for (std::size_t face = 0; face < 8; ++face) {
      triangles_.push_back({3 * face, 3 * face + 1, 3 * face + 2});
    }
    triangles_.push_back({13, 14, 21});
    topology_ = MeshTopology::create();
    for (int face = 0; face < lowFaces; ++face) {
      topology_->addCandidate(face, candidate(lowImage, 1.0f));
    }
    topology_->addCandidate(4, candidate(5, 1.0f));
    for (int face = 5; face < 8; ++face) topology_->addCandidate(face, candidate(8, 1.0f));
    topology_->addCandidate(8, candidate(5, 0.9f));
    topology_->addCandidate(8, candidate(8, 0.5f));
    topology_->build(triangles_);
  }

  std::vector<Triangle> triangles_;
  std::unique_ptr<MeshTopology> topology_;
};

// Image 5 is best for faces 4 and 8, image 8 for three faces, the low image for four.
TEST_F(DropImagesTest, DropsTheImagesThatAreBestForTheFewestFaces) {
  struct Case {
    const char* name;
    int lowImage;
    int lowFaces;
    int keep;
    std::vector<int> dropped;
  };
  const Case cases[] = {
      {"keep all", 3, 4, 3, {}},
      {"keep more than there are", 3, 4, 10, {}},
      {"image 5 the fewest", 3, 4, 2, {5}},
      // Then images 3 and 8 tie at four faces and the lower, image 3, is never dropped.
      {"down to the lowest and highest", 3, 4, 0, {5}},
      {"the fewest is the lowest image", 6, 4, 2, {}},
      {"the fewest is the highest image", 9, 1, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build(c.lowImage, c.lowFaces);
    std::vector<int> dropped = {99};
    topology_->dropImages(c.keep, dropped);
    EXPECT_EQ(dropped, c.dropped);
  }
}

TEST_F(DropImagesTest, PromotesTheNextViewOfFacesThatLostTheirImage) {
  build(3);
  EXPECT_EQ(imagesOf(*topology_, 8), (std::vector<int>{5, 8}));
  std::vector<int> dropped;
  topology_->dropImages(2, dropped);
  EXPECT_EQ(imagesOf(*topology_, 8), std::vector<int>{8});
  EXPECT_TRUE(imagesOf(*topology_, 4).empty());
}

}  // namespace
