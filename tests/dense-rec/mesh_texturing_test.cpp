#include "dense-rec/mesh_texturing.hpp"

#include "api/mapping.hpp"
#include "codegen/slam_reconstruction_parameters.hpp"
#include "dense-rec/fused_octree.hpp"
#include "dense-rec/mesh.hpp"
#include "dense-rec/sync_reconstruction.hpp"
#include "util/bitmap.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <memory>
#include <random>
#include <vector>

namespace {

using denserec::FusedOctree;
using denserec::MeshTexturing;
using denserec::SurfaceSample;
using denserec::VertexInfo;
using quillmere::mapping::Frame;
using quillmere::mapping::FramePose;

constexpr int kWidth = 64;
constexpr int kHeight = 48;

// A camera at the origin looking along +z at the plane z = 1, which it sees for |x| < 0.5.
class MeshTexturingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parameters_.recTexturize = true;
    parameters_.recTexMaxSize = 256;
    parameters_.recCellSize = 0.002f;
    camera_ =
        quillmere::Camera::buildPinhole({{{64, 0, 32}, {0, 64, 24}, {0, 0, 1}}}, kWidth, kHeight);
    pose_ = std::make_shared<FramePose>(
        quillmere::CameraPose{quillmere::Pose::fromMatrix(
                                  0.0, {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}),
                              camera_});
    std::shared_ptr<util::Bitmap> image =
        util::Bitmap::createZeroed(kWidth, kHeight, quillmere::ColorFormat::RGB);
    image->asMat().setTo(cv::Scalar(90, 60, 30));
    colorFrame_ = std::make_shared<Frame>(pose_, image, -1.0);
    imagelessFrame_ = std::make_shared<Frame>(pose_, nullptr, -1.0);
    texturing_ = MeshTexturing::create(parameters_);
  }

  // A 0.02 wide patch of samples of key frame `id` on the plane around (x, y, 1).
  void addPatch(std::int32_t id, float x, float y) {
    for (int i = 0; i <= 10; ++i) {
      for (int j = 0; j <= 10; ++j) {
        samples_.push_back({Eigen::Vector3f(x - 0.01f + 0.002f * i, y - 0.01f + 0.002f * j, 1.0f),
                            Eigen::Vector3f(0, 0, 1),
                            Eigen::Vector3f(0, 0, 1),
                            Eigen::Vector3f(0.5f, 0.5f, 0.5f),
                            id,
                            1.0f});
      }
    }
  }

  // A small triangle on the plane with corners a, a + (0, size), a + (size, 0), facing the camera,
  // whose first vertex has `vertexNormal`.
  void addTriangle(const Eigen::Vector3f& a,
                   float size,
                   const Eigen::Vector3f& vertexNormal = Eigen::Vector3f(0, 0, -1)) {
    const std::size_t first = positions_.size();
    positions_.push_back(a);
    positions_.push_back(a + Eigen::Vector3f(0, size, 0));
    positions_.push_back(a + Eigen::Vector3f(size, 0, 0));
    for (int k = 0; k < 3; ++k) {
      VertexInfo info;
      info.normal = k == 0 ? vertexNormal : Eigen::Vector3f(0, 0, -1);
      info.color = {200, 100, 50};
      vertices_.push_back(info);
    }
    triangles_.push_back({first, first + 1, first + 2});
  }

  void chooseViews() {
    octree_ = std::make_unique<FusedOctree>(parameters_);
    octree_->build(samples_, random_);
    texturing_->chooseViews(*octree_, triangles_, positions_, vertices_);
  }

  std::vector<denserec::QueuedKeyFrame> queueOf(const std::vector<std::int64_t>& ids) {
    std::vector<denserec::QueuedKeyFrame> queue;
    for (const std::int64_t id : ids) queue.push_back({{id, nullptr, nullptr}, nullptr});
    return queue;
  }

  // Whether key frame `id`'s image is still registered: only then does an image-less colour frame
  // give a camera.
  bool registered(std::int32_t id) {
    return texturing_->addKeyFrame(id, imagelessFrame_.get(), Eigen::Matrix4f::Identity()) !=
           nullptr;
  }

  odometry::SlamReconstructionParameters parameters_;
  std::shared_ptr<const quillmere::Camera> camera_;
  std::shared_ptr<FramePose> pose_;
  std::shared_ptr<const Frame> colorFrame_;
  std::shared_ptr<const Frame> imagelessFrame_;
  std::unique_ptr<MeshTexturing> texturing_;
  std::vector<SurfaceSample> samples_;
  std::vector<MeshTexturing::Triangle> triangles_;
  std::vector<Eigen::Vector3f> positions_;
  std::vector<VertexInfo> vertices_;
  std::unique_ptr<FusedOctree> octree_;
  std::mt19937 random_{0};
};

TEST_F(MeshTexturingTest, TexturesOnlyFacesAViewSeesWhole) {
  struct Case {
    const char* name;
    bool vertexColors;
    std::vector<bool> textured;
    std::vector<bool> patch;
  };
  // Faces: facing the camera; its first vertex turned away; a corner on column 64 (= width);
  // a corner on column 63.
  const Case cases[] = {
      {"images only", false, {true, false, false, true}, {false, false, false, false}},
      {"vertex colours elsewhere", true, {true, true, true, true}, {false, true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parameters_.recTexVertexColors = c.vertexColors;
    texturing_ = MeshTexturing::create(parameters_);
    samples_.clear();
    triangles_.clear();
    positions_.clear();
    vertices_.clear();
    ASSERT_NE(texturing_->addKeyFrame(7, colorFrame_.get(), Eigen::Matrix4f::Identity()), nullptr);
    EXPECT_TRUE(texturing_->hasImages());
    addPatch(7, 0.0f, 0.0f);
    addPatch(7, 0.48f, 0.0f);
    addTriangle({-0.004f, -0.004f, 1.0f}, 0.006f);
    addTriangle({-0.004f, -0.004f, 1.0f}, 0.006f, {0, 0, 1});
    addTriangle({0.49f, 0.0f, 1.0f}, 0.01f);      // corner at x = 0.5: column 64
    addTriangle({0.474375f, 0.0f, 1.0f}, 0.01f);  // corner at x = 0.484375: column 63
    chooseViews();
    denserec::Mesh mesh;
    for (std::size_t t = 0; t < triangles_.size(); ++t) {
      SCOPED_TRACE(t);
      const std::size_t before = mesh.texCoords.size();
      ASSERT_EQ(texturing_->addFaceTexture(t, mesh), c.textured[t]);
      if (!c.textured[t]) continue;
      EXPECT_EQ(mesh.faceTextures.back(), 1);
      // The image sits in cell 0 of a 4 x 4 grid: its faces map into u < 1/4, v > 3/4.
      const Eigen::Vector2f uv = mesh.texCoords[before];
      EXPECT_EQ(!(uv.x() < 0.25f && uv.y() > 0.75f), c.patch[t]) << uv.transpose();
    }
    texturing_->attachAtlas(mesh);
    ASSERT_EQ(mesh.textures.size(), 2u);
    EXPECT_TRUE(mesh.textures[0].empty());
    EXPECT_EQ(mesh.textures[1].size(), cv::Size(256, 192));
  }
}

// Seven key frames, each the only view of its own faces: 10, 2, 3, 4, 5, 6 and 10 faces. A keep
// ratio of 0.5 keeps three images: 2, 3, 4 and 5 go, the first and last are never dropped.
TEST_F(MeshTexturingTest, KeepsTheQueueLengthTimesTheKeepRatioOfImages) {
  const int faces[] = {10, 2, 3, 4, 5, 6, 10};
  for (std::int32_t id = 1; id <= 7; ++id) {
    ASSERT_NE(texturing_->addKeyFrame(id, colorFrame_.get(), Eigen::Matrix4f::Identity()), nullptr);
    const float x = -0.45f + 0.15f * static_cast<float>(id - 1);
    addPatch(id, x, 0.0f);
    for (int f = 0; f < faces[id - 1]; ++f) {
      addTriangle({x - 0.009f + 0.0015f * static_cast<float>(f), -0.002f, 1.0f}, 0.003f);
    }
  }
  chooseViews();
  texturing_->finish(queueOf({1, 2, 3, 4, 5, 6, 7}));
  for (std::int32_t id = 1; id <= 7; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(registered(id), id == 1 || id >= 6);
  }
}

// An image stays registered while its key frame is queued; the first reconstruction without it
// removes it.
TEST_F(MeshTexturingTest, RemovesImagesOfKeyFramesThatLeftTheQueue) {
  parameters_.recTexKeepRatio = 1.0f;
  for (std::int32_t id = 1; id <= 2; ++id) {
    texturing_->addKeyFrame(id, colorFrame_.get(), Eigen::Matrix4f::Identity());
  }
  addPatch(1, 0.0f, 0.0f);
  chooseViews();
  texturing_->finish(queueOf({1, 2}));
  EXPECT_TRUE(registered(1));
  EXPECT_TRUE(registered(2));
  chooseViews();
  texturing_->finish(queueOf({1}));
  EXPECT_TRUE(registered(1));
  EXPECT_FALSE(registered(2));
  // Key frame 0 never textures: its image is not registered.
  EXPECT_EQ(texturing_->addKeyFrame(0, colorFrame_.get(), Eigen::Matrix4f::Identity()), nullptr);
}

}  // namespace
