#include "dense-rec/texture_renderer.hpp"

#include "codegen/slam_reconstruction_parameters.hpp"
#include "util/bitmap.hpp"
#include "util/diagnostics.hpp"

#include <absl/container/flat_hash_map.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Grid geometry. The first image (W x H) fixes the mosaic at g0 = recTexMaxSize / max(W, H)
// images per side. Cell indices are numbered in blocks of g0 x g0 cells, row by row inside a
// block, the blocks placed along a Z-order curve. When the grid doubles (and the stored images
// shrink to half size into the top-left quadrant), every cell keeps its position in units of
// cells, so no cell is renumbered and the new indices fill the three new blocks.

namespace denserec {

namespace {

// Atlases of earlier reconstructions kept for reuse.
constexpr std::size_t kEarlierAtlases = 2;

// Half of each of two pixels, each rounded to the nearest integer (ties to even), summed.
std::uint8_t blendHalves(std::uint8_t a, std::uint8_t b) {
  const double sum = std::nearbyint(a / 2.0) + std::nearbyint(b / 2.0);
  return static_cast<std::uint8_t>(std::min(sum, 255.0));
}

// OpenCV's bounding rectangle; empty when a corner is not finite.
cv::Rect boundingRectangle(const std::array<cv::Point2f, 3>& triangle) {
  for (const cv::Point2f& point : triangle) {
    if (!std::isfinite(point.x) || !std::isfinite(point.y)) return {};
  }
  return cv::boundingRect(triangle);
}

// Bit 2i of `block` to bit i of the first result, bit 2i + 1 to bit i of the second.
std::pair<int, int> splitZOrder(int block) {
  int d = 0;
  int e = 0;
  for (int i = 0; i < 16; ++i) {
    d |= ((block >> (2 * i)) & 1) << i;
    e |= ((block >> (2 * i + 1)) & 1) << i;
  }
  return {d, e};
}

class TextureRendererImpl final : public TextureRenderer {
 public:
  explicit TextureRendererImpl(const odometry::SlamReconstructionParameters& parameters)
      : parameters_(parameters), patch_(2, 2, CV_8UC3, cv::Scalar::all(0)) {}

  void addImage(int id, const quillmere::Bitmap& image) override {
    QUILLMERE_CHECK(id != 0 && !imageCells_.contains(id));
    // asOpenCV is not const only because the view it returns could write; this one is only read.
    const cv::Mat source = const_cast<quillmere::Bitmap&>(image).asOpenCV(true);
    toThreeChannels(source);
    int cell;
    if (freeCells_.empty()) {
      if (usedCells_ >= gridSize_ * gridSize_) grow(source.cols, source.rows);
      cell = usedCells_++;
    } else {
      cell = freeCells_.back();
      freeCells_.pop_back();
    }
    imageCells_[id] = cell;
    const cv::Mat target = mosaic_(cellRectangle(cell));
    if (subdivision_ > 1 || converted_.size() != target.size()) {
      cv::resize(converted_, target, target.size(), 0, 0, cv::INTER_LINEAR);
    } else {
      converted_.copyTo(target);
    }
  }

  void removeImage(int id) override {
    const auto found = imageCells_.find(id);
    if (found == imageCells_.end()) return;
    freeCells_.push_back(found->second);
    imageCells_.erase(found);
  }

  Eigen::Vector2f atlasCoordinates(int id, const Eigen::Vector2f& uv) const override {
    if (id == 0) return Eigen::Vector2f::Zero();
    const auto [x, y] = cellPosition(imageCells_.at(id));
    const float grid = static_cast<float>(gridSize_);
    return {(static_cast<float>(x) + uv.x()) / grid,
            1.0f - (static_cast<float>(y) + 1.0f - uv.y()) / grid};
  }

  void clear() override {
    patchCell_ = 0;
    patchSlot_ = 0;
    if (gridSize_ == 0) return;
    // The last atlases may live on as published meshes' textures, the SLAM results carrying them
    // lagging a reconstruction or two: the new one goes into the oldest that nothing else holds
    // any more, else into a new buffer. Reusing matters: a new buffer of this size costs more in
    // page faults than the copy.
    if (!atlas_.empty()) earlierAtlases_.push_back(atlas_);
    atlas_.release();
    for (auto earlier = earlierAtlases_.begin(); earlier != earlierAtlases_.end(); ++earlier) {
      if (earlier->size() == mosaic_.size() && !heldElsewhere(*earlier)) {
        atlas_ = *earlier;
        earlierAtlases_.erase(earlier);
        break;
      }
    }
    if (atlas_.empty()) {
      atlas_ = mosaic_.clone();
    } else {
      mosaic_.copyTo(atlas_);
    }
    if (earlierAtlases_.size() > kEarlierAtlases) earlierAtlases_.erase(earlierAtlases_.begin());
  }

  void reserve(std::size_t patchCount) override {
    if (patchCount == 0 || gridSize_ == 0) return;
    const std::size_t freeCount =
        freeCells_.size() + static_cast<std::size_t>(gridSize_ * gridSize_ - usedCells_);
    if (patchCount > freeCount * patchesPerCell()) grow(0, 0);
  }

  void copyRegion(const TextureCandidate& face,
                  const std::vector<TextureCandidate>& candidates) override {
    if (gridSize_ == 0 || atlas_.empty()) return;
    atlasTriangle(face, target_);
    const cv::Rect targetRect = boundingRectangle(target_);
    if (targetRect.width <= 0 || targetRect.height <= 0) return;
    growScratch(targetRect.size());
    for (cv::Point2f& point : target_) point -= cv::Point2f(targetRect.tl());
    cv::Mat warped = warp_(cv::Rect(cv::Point(), targetRect.size()));
    cv::Mat sum = sum_(cv::Rect(cv::Point(), targetRect.size()));
    cv::Mat mask = mask_(cv::Rect(cv::Point(), targetRect.size()));
    sum.setTo(cv::Scalar::all(0));
    mask.setTo(cv::Scalar::all(0));
    for (int k = 0; k < 3; ++k) {
      maskCorners_[k] = cv::Point(static_cast<int>(target_[k].x), static_cast<int>(target_[k].y));
    }
    cv::fillConvexPoly(mask, maskCorners_.data(), 3, cv::Scalar::all(1), cv::LINE_8);

    for (const TextureCandidate& candidate : candidates) {
      fillPatch(candidate, patch_);
      atlasTriangle(candidate, source_);
      const cv::Rect sourceRect = boundingRectangle(source_);
      if (sourceRect.width <= 0 || sourceRect.height <= 0) {
        util::warn("empty src rect\n");
        return;
      }
      cv::Mat region;
      if (candidate.useVertexColors) {
        region = patch_;
        source_ = {cv::Point2f(0, 0), cv::Point2f(1, 0), cv::Point2f(0, 1)};
      } else {
        region = mosaic_(sourceRect);
        for (cv::Point2f& point : source_) point -= cv::Point2f(sourceRect.tl());
      }
      const cv::Mat transform = cv::getAffineTransform(source_.data(), target_.data());
      cv::warpAffine(
          region, warped, transform, warped.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
      cv::multiply(warped, cv::Scalar::all(candidate.score), warped);
      cv::add(sum, warped, sum);
    }
    sum.copyTo(atlas_(targetRect), mask);
  }

  std::array<Eigen::Vector2f, 3> addColorPatch(const TextureCandidate& candidate) override {
    const int halfWidth = cellWidth() / 2;
    const int perCell = static_cast<int>(patchesPerCell());
    if (patchSlot_ == perCell - 1) {
      ++patchCell_;
      patchSlot_ = 0;
    } else {
      ++patchSlot_;
    }
    const int freeCount = static_cast<int>(freeCells_.size());
    const int cell =
        patchCell_ < freeCount ? freeCells_[patchCell_] : usedCells_ + patchCell_ - freeCount;
    cv::Point corner(0, 0);
    if (cell < gridSize_ * gridSize_ && perCell > 0) {
      const auto [x, y] = cellPosition(cell);
      corner = {cellWidth() * x + 2 * (patchSlot_ % halfWidth),
                cellHeight() * y + 2 * (patchSlot_ / halfWidth)};
    }
    fillPatch(candidate, atlas_(cv::Rect(corner, cv::Size(2, 2))));
    std::array<Eigen::Vector2f, 3> coordinates;
    for (int i = 0; i < 3; ++i) {
      const float px = static_cast<float>(corner.x + i % 2);
      const float py = static_cast<float>(corner.y + i / 2);
      coordinates[i] = {(px + 0.5f) / static_cast<float>(atlas_.cols),
                        1.0f - (py + 0.5f) / static_cast<float>(atlas_.rows)};
    }
    return coordinates;
  }

  const cv::Mat& atlas() const override { return atlas_; }

 private:
  // Whether another matrix shares `matrix`'s pixels. Other threads may let go of theirs meanwhile,
  // so the count is read atomically; none can take a new share of pixels only this one holds.
  static bool heldElsewhere(const cv::Mat& matrix) {
    return matrix.u != nullptr && CV_XADD(&matrix.u->refcount, 0) > 1;
  }

  int cellWidth() const { return mosaic_.cols / gridSize_; }
  int cellHeight() const { return mosaic_.rows / gridSize_; }
  std::size_t patchesPerCell() const {
    return static_cast<std::size_t>(cellWidth() / 2) * static_cast<std::size_t>(cellHeight() / 2);
  }

  std::pair<int, int> cellPosition(int cell) const {
    const int blockSide = gridSize_ / subdivision_;
    const int blockCells = blockSide * blockSide;
    const auto [d, e] = splitZOrder(cell / blockCells);
    const int inBlock = cell % blockCells;
    return {blockSide * d + inBlock % blockSide, blockSide * e + inBlock / blockSide};
  }

  cv::Rect cellRectangle(int cell) const {
    const auto [x, y] = cellPosition(cell);
    return {x * cellWidth(), y * cellHeight(), cellWidth(), cellHeight()};
  }

  // The first growth makes the mosaic for images of `width` x `height`; later ones double the
  // grid and shrink the stored images into the top-left quadrant.
  void grow(int width, int height) {
    if (gridSize_ == 0) {
      const int largest = std::max(width, height);
      if (static_cast<long long>(parameters_.recTexMaxSize) <= largest) {
        throw std::runtime_error("recTexMaxSize " + std::to_string(parameters_.recTexMaxSize) +
                                 " must be greater than the larger side of the " +
                                 std::to_string(width) + "x" + std::to_string(height) +
                                 " texture images");
      }
      gridSize_ = static_cast<int>(parameters_.recTexMaxSize) / largest;
      mosaic_.create(height * gridSize_, width * gridSize_, CV_8UC3);
      mosaic_.setTo(cv::Scalar::all(0));
      mosaic_.copyTo(atlas_);
      return;
    }
    gridSize_ *= 2;
    subdivision_ *= 2;
    // Into a new buffer, not the atlas, which a published mesh may share.
    cv::Mat grown(mosaic_.size(), mosaic_.type(), cv::Scalar::all(0));
    const cv::Mat quadrant = grown(cv::Rect(0, 0, mosaic_.cols / 2, mosaic_.rows / 2));
    cv::resize(mosaic_, quadrant, quadrant.size(), 0, 0, cv::INTER_LINEAR);
    mosaic_ = grown;
  }

  // `converted_` = `image` as 8-bit BGR.
  void toThreeChannels(const cv::Mat& image) {
    if (image.depth() != CV_8U) {
      throw std::runtime_error("texture images need 8 bits per channel");
    }
    switch (image.channels()) {
      case 1:
        cv::cvtColor(image, converted_, cv::COLOR_GRAY2BGR);
        break;
      case 3:
        converted_ = image;
        break;
      case 4:
        cv::cvtColor(image, converted_, cv::COLOR_BGRA2BGR);
        break;
      default:
        throw std::runtime_error("invalid channels: " + std::to_string(image.channels()));
    }
  }

  // The candidate's triangle in atlas pixels, clamped to the atlas.
  void atlasTriangle(const TextureCandidate& candidate, std::array<cv::Point2f, 3>& out) const {
    for (int k = 0; k < 3; ++k) {
      const Eigen::Vector2f uv = atlasCoordinates(candidate.imageId, candidate.uv[k]);
      const float x = uv.x() * static_cast<float>(atlas_.cols);
      const float y = (1.0f - uv.y()) * static_cast<float>(atlas_.rows) - 1.0f;
      out[k] = {std::clamp(x, 0.0f, static_cast<float>(atlas_.cols - 1)),
                std::clamp(y, 0.0f, static_cast<float>(atlas_.rows - 1))};
    }
  }

  // Corner i at pixel (i mod 2, i div 2), the fourth pixel between corners 1 and 2.
  static void fillPatch(const TextureCandidate& candidate, cv::Mat patch) {
    for (int i = 0; i < 3; ++i) {
      const std::array<std::uint8_t, 3>& rgb = candidate.colors[i];
      patch.at<cv::Vec3b>(i / 2, i % 2) = cv::Vec3b(rgb[2], rgb[1], rgb[0]);
    }
    const cv::Vec3b right = patch.at<cv::Vec3b>(0, 1);
    const cv::Vec3b below = patch.at<cv::Vec3b>(1, 0);
    cv::Vec3b& fourth = patch.at<cv::Vec3b>(1, 1);
    for (int c = 0; c < 3; ++c) fourth[c] = blendHalves(right[c], below[c]);
  }

  void growScratch(const cv::Size& size) {
    const cv::Size grown(std::max(size.width, warp_.cols), std::max(size.height, warp_.rows));
    if (grown == warp_.size()) return;
    warp_.create(grown, CV_8UC3);
    sum_.create(grown, CV_8UC3);
    mask_.create(grown, CV_8UC1);
  }

  const odometry::SlamReconstructionParameters& parameters_;
  int subdivision_ = 1;
  // Cells per side; 0 until the first image.
  int gridSize_ = 0;
  // Cells below this were handed to images at some time (in use or on the free list).
  int usedCells_ = 0;
  absl::flat_hash_map<int, int> imageCells_;
  // Cells of removed images, reused last in, first out.
  std::vector<int> freeCells_;
  cv::Mat mosaic_;
  cv::Mat atlas_;
  // Atlases of earlier reconstructions, oldest first, to draw the next one into once nothing
  // else holds them.
  std::vector<cv::Mat> earlierAtlases_;
  // The colour-patch cursor.
  int patchCell_ = 0;
  int patchSlot_ = 0;
  // Scratch, reused; the warp, sum and mask buffers only grow.
  cv::Mat converted_;
  cv::Mat patch_;
  cv::Mat warp_;
  cv::Mat sum_;
  cv::Mat mask_;
  std::array<cv::Point2f, 3> source_;
  std::array<cv::Point2f, 3> target_;
  std::array<cv::Point, 3> maskCorners_;
};

}  // namespace

std::unique_ptr<TextureRenderer> TextureRenderer::create(
    const odometry::SlamReconstructionParameters& parameters) {
  return std::make_unique<TextureRendererImpl>(parameters);
}

}  // namespace denserec
