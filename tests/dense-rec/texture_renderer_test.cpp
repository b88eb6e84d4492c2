#include "dense-rec/texture_renderer.hpp"

#include "codegen/slam_reconstruction_parameters.hpp"
#include "util/bitmap.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

using denserec::TextureCandidate;
using denserec::TextureRenderer;
using quillmere::ColorFormat;

std::unique_ptr<util::Bitmap> uniformImage(int width,
                                           int height,
                                           ColorFormat format,
                                           const cv::Scalar& value) {
  std::unique_ptr<util::Bitmap> image = util::Bitmap::createZeroed(width, height, format);
  image->asMat().setTo(value);
  return image;
}

// The grid cell of image `id`, from the atlas position of its top-left corner.
cv::Point cellOf(const TextureRenderer& renderer, int id, int gridSize) {
  const Eigen::Vector2f corner = renderer.atlasCoordinates(id, {0.0f, 1.0f});
  return {static_cast<int>(std::lround(corner.x() * gridSize)),
          static_cast<int>(std::lround((1.0f - corner.y()) * gridSize))};
}

cv::Vec3b pixel(const cv::Mat& atlas, int x, int y) {
  return atlas.at<cv::Vec3b>(y, x);
}

class TextureRendererTest : public ::testing::Test {
 protected:
  // Images of 8 x 6 in a mosaic of 2 x 2 cells (recTexMaxSize 17), 16 x 12 pixels.
  void SetUp() override {
    parameters_.recTexMaxSize = 17;
    renderer_ = TextureRenderer::create(parameters_);
  }

  void add(int id, const cv::Scalar& rgb = cv::Scalar(0, 0, 0)) {
    renderer_->addImage(id, *uniformImage(8, 6, ColorFormat::RGB, rgb));
  }

  odometry::SlamReconstructionParameters parameters_;
  std::unique_ptr<TextureRenderer> renderer_;
};

// 640 x 480 images at recTexMaxSize 8192: 12 x 12 cells at full size; the 145th image doubles
// the grid and the earlier images shrink into the top-left quadrant, each in its old cell.
TEST(TextureRenderer, GrowsTheGridAndShrinksTheStoredImages) {
  odometry::SlamReconstructionParameters parameters;
  const std::unique_ptr<TextureRenderer> renderer = TextureRenderer::create(parameters);
  std::unique_ptr<util::Bitmap> image = uniformImage(640, 480, ColorFormat::RGB, cv::Scalar());
  const auto colorOf = [](int id) { return cv::Scalar(id, 255 - id, 7); };
  for (int id = 1; id <= 144; ++id) {
    image->asMat().setTo(colorOf(id));
    renderer->addImage(id, *image);
  }
  renderer->clear();
  ASSERT_EQ(renderer->atlas().size(), cv::Size(7680, 5760));
  EXPECT_TRUE(renderer->atlasCoordinates(1, {0, 1}).isApprox(Eigen::Vector2f(0, 1)));
  EXPECT_TRUE(
      renderer->atlasCoordinates(1, {1, 0}).isApprox(Eigen::Vector2f(1.0f / 12, 11.0f / 12)));
  EXPECT_EQ(cellOf(*renderer, 144, 12), cv::Point(11, 11));
  EXPECT_EQ(pixel(renderer->atlas(), 7679, 5759), cv::Vec3b(7, 255 - 144, 144));

  image->asMat().setTo(colorOf(145));
  renderer->addImage(145, *image);
  renderer->clear();
  const cv::Mat& atlas = renderer->atlas();
  ASSERT_EQ(atlas.size(), cv::Size(7680, 5760));
  EXPECT_TRUE(
      renderer->atlasCoordinates(1, {1, 0}).isApprox(Eigen::Vector2f(1.0f / 24, 23.0f / 24)));
  EXPECT_EQ(cellOf(*renderer, 13, 24), cv::Point(0, 1));
  EXPECT_EQ(cellOf(*renderer, 144, 24), cv::Point(11, 11));
  EXPECT_EQ(cellOf(*renderer, 145, 24), cv::Point(12, 0));
  // Cells of 320 x 240: image 13 at (0, 1), image 144 at (11, 11), image 145 at (12, 0).
  EXPECT_EQ(pixel(atlas, 160, 240 + 120), cv::Vec3b(7, 255 - 13, 13));
  EXPECT_EQ(pixel(atlas, 11 * 320 + 160, 11 * 240 + 120), cv::Vec3b(7, 255 - 144, 144));
  EXPECT_EQ(pixel(atlas, 12 * 320, 0), cv::Vec3b(7, 255 - 145, 145));
  EXPECT_EQ(pixel(atlas, 3840 + 320, 2880), cv::Vec3b(0, 0, 0));
}

// Cells fill each block of the first grid's size row by row; the blocks follow a Z order.
TEST_F(TextureRendererTest, NumbersCellsInBlocksAlongAZOrder) {
  const cv::Point expected[] = {{0, 0},
                                {1, 0},
                                {0, 1},
                                {1, 1},
                                {2, 0},
                                {3, 0},
                                {2, 1},
                                {3, 1},
                                {0, 2},
                                {1, 2},
                                {0, 3},
                                {1, 3},
                                {2, 2},
                                {3, 2},
                                {2, 3},
                                {3, 3}};
  for (int id = 1; id <= 16; ++id) add(id);
  for (int id = 1; id <= 16; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(cellOf(*renderer_, id, 4), expected[id - 1]);
  }
}

TEST_F(TextureRendererTest, ReusesTheCellOfARemovedImage) {
  for (int id = 1; id <= 3; ++id) add(id);
  const Eigen::Vector2f second = renderer_->atlasCoordinates(2, {0.5f, 0.5f});
  renderer_->removeImage(2);
  renderer_->removeImage(42);  // unknown: ignored
  EXPECT_THROW(renderer_->atlasCoordinates(2, {0.5f, 0.5f}), std::out_of_range);
  add(9);
  EXPECT_EQ(renderer_->atlasCoordinates(9, {0.5f, 0.5f}), second);
  add(10);  // the never-used cell after image 3
  EXPECT_EQ(cellOf(*renderer_, 10, 2), cv::Point(1, 1));
  EXPECT_EQ(renderer_->atlasCoordinates(0, {0.5f, 0.5f}), Eigen::Vector2f::Zero());
}

TEST_F(TextureRendererTest, StoresEveryImageFormatAsBgr) {
  struct Case {
    const char* name;
    ColorFormat format;
    cv::Scalar value;
    cv::Vec3b stored;
  };
  const Case cases[] = {
      {"grey", ColorFormat::GRAY, cv::Scalar(77), {77, 77, 77}},
      {"RGB", ColorFormat::RGB, cv::Scalar(10, 20, 30), {30, 20, 10}},
      {"RGBA loses alpha", ColorFormat::RGBA, cv::Scalar(10, 20, 30, 40), {30, 20, 10}},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    renderer_->addImage(id, *uniformImage(8, 6, c.format, c.value));
    renderer_->clear();
    const cv::Point cell = cellOf(*renderer_, id, 2);
    EXPECT_EQ(pixel(renderer_->atlas(), cell.x * 8 + 3, cell.y * 6 + 2), c.stored);
  }
}

TEST_F(TextureRendererTest, RefusesImagesTheAtlasCannotHold) {
  EXPECT_THROW(renderer_->addImage(1, *uniformImage(8, 6, ColorFormat::GRAY16, cv::Scalar(1))),
               std::runtime_error);
  EXPECT_THROW(renderer_->addImage(2, *uniformImage(17, 6, ColorFormat::GRAY, cv::Scalar(1))),
               std::runtime_error)
      << "recTexMaxSize must exceed the larger side";
}

// The first patch after clear takes slot 1 of the first free cell; its fourth pixel blends the
// second and third colours, each half rounded to even.
TEST_F(TextureRendererTest, WritesColourPatchesIntoFreeCells) {
  add(1);
  renderer_->reserve(3);
  renderer_->clear();
  TextureCandidate candidate;
  candidate.colors = {{{10, 20, 30}, {255, 0, 0}, {0, 0, 255}}};
  candidate.useVertexColors = true;
  const std::array<Eigen::Vector2f, 3> coordinates = renderer_->addColorPatch(candidate);
  // Cell 1 is at (8, 0); slot 1 of a cell 4 patches wide starts at column 2.
  const cv::Mat& atlas = renderer_->atlas();
  EXPECT_EQ(pixel(atlas, 10, 0), cv::Vec3b(30, 20, 10));
  EXPECT_EQ(pixel(atlas, 11, 0), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(pixel(atlas, 10, 1), cv::Vec3b(255, 0, 0));
  EXPECT_EQ(pixel(atlas, 11, 1), cv::Vec3b(128, 0, 128));
  EXPECT_TRUE(coordinates[0].isApprox(Eigen::Vector2f(10.5f / 16, 1 - 0.5f / 12)));
  EXPECT_TRUE(coordinates[1].isApprox(Eigen::Vector2f(11.5f / 16, 1 - 0.5f / 12)));
  EXPECT_TRUE(coordinates[2].isApprox(Eigen::Vector2f(10.5f / 16, 1 - 1.5f / 12)));
  EXPECT_EQ(pixel(atlas, 8, 0), cv::Vec3b(0, 0, 0)) << "slot 0 stays empty";

  // A clear starts the patches over and drops them from the atlas, which it never draws into
  // pixels shared elsewhere: an atlas kept as a mesh's texture stays as it was, through later
  // atlases and the growth of the grid.
  const cv::Mat kept = renderer_->atlas();
  renderer_->reserve(1000);
  for (int round = 0; round < 3; ++round) {
    renderer_->clear();
    EXPECT_EQ(pixel(renderer_->atlas(), 11, 1), cv::Vec3b(0, 0, 0));
    renderer_->addColorPatch(candidate);
    renderer_->addColorPatch(candidate);
  }
  EXPECT_EQ(pixel(kept, 11, 1), cv::Vec3b(128, 0, 128));
  EXPECT_EQ(pixel(kept, 10, 0), cv::Vec3b(30, 20, 10));
}

// Patches beyond the grid share the atlas origin.
TEST_F(TextureRendererTest, PutsPatchesThatDoNotFitAtTheOrigin) {
  for (int id = 1; id <= 4; ++id) add(id);
  renderer_->clear();
  TextureCandidate candidate;
  candidate.colors = {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}};
  candidate.useVertexColors = true;
  const std::array<Eigen::Vector2f, 3> coordinates = renderer_->addColorPatch(candidate);
  EXPECT_TRUE(coordinates[0].isApprox(Eigen::Vector2f(0.5f / 16, 1 - 0.5f / 12)));
  EXPECT_EQ(pixel(renderer_->atlas(), 0, 0), cv::Vec3b(3, 2, 1));
}

// A face is drawn inside its triangle only, as the score-weighted sum of its views.
TEST(TextureRenderer, BlendsTheViewsOfAFaceInsideItsTriangle) {
  odometry::SlamReconstructionParameters parameters;
  parameters.recTexMaxSize = 81;  // 2 x 2 cells of 40 x 30
  const std::unique_ptr<TextureRenderer> renderer = TextureRenderer::create(parameters);
  renderer->addImage(1, *uniformImage(40, 30, ColorFormat::RGB, cv::Scalar(200, 0, 0)));
  renderer->addImage(2, *uniformImage(40, 30, ColorFormat::RGB, cv::Scalar(0, 0, 200)));
  renderer->clear();
  TextureCandidate first;
  first.imageId = 1;
  first.uv = {
      Eigen::Vector2f(0.1f, 0.9f), Eigen::Vector2f(0.9f, 0.9f), Eigen::Vector2f(0.1f, 0.1f)};
  first.score = 0.5f;
  TextureCandidate second = first;
  second.imageId = 2;
  renderer->copyRegion(first, {first, second});
  const cv::Mat& atlas = renderer->atlas();
  EXPECT_EQ(pixel(atlas, 12, 10), cv::Vec3b(100, 0, 100)) << "inside the triangle";
  EXPECT_EQ(pixel(atlas, 35, 25), cv::Vec3b(0, 0, 200)) << "in the cell, outside the triangle";
  EXPECT_EQ(pixel(atlas, 52, 10), cv::Vec3b(200, 0, 0)) << "the second image's cell";
}

TEST(TextureRenderer, WarnsAndSkipsAFaceWithAnEmptySourceRegion) {
  odometry::SlamReconstructionParameters parameters;
  parameters.recTexMaxSize = 81;
  const std::unique_ptr<TextureRenderer> renderer = TextureRenderer::create(parameters);
  renderer->addImage(1, *uniformImage(40, 30, ColorFormat::RGB, cv::Scalar(200, 0, 0)));
  renderer->clear();
  TextureCandidate face;
  face.imageId = 1;
  face.uv = {Eigen::Vector2f(0.1f, 0.9f), Eigen::Vector2f(0.9f, 0.9f), Eigen::Vector2f(0.1f, 0.1f)};
  face.score = 1.0f;
  TextureCandidate broken = face;
  broken.uv[0] = Eigen::Vector2f::Constant(std::nanf(""));
  broken.uv[1] = broken.uv[0];
  broken.uv[2] = broken.uv[0];
  testing::internal::CaptureStderr();
  renderer->copyRegion(face, {broken});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quillmere WARN: empty src rect\n");
  EXPECT_EQ(pixel(renderer->atlas(), 12, 10), cv::Vec3b(0, 0, 200));
}

}  // namespace
