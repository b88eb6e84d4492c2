/*
 * Keeps a chain of ever rescaled grey images whose sizes are worked out once in the constructor.
 * Until build has run the levels have a size but no defined pixels, so it must come before level
 * or mosaicImage is used for content. level hands out the stored image itself, so whatever a
 * caller writes there also appears in the mosaic.
 */
#include "slam/orb_pyramid.hpp"

#include "codegen/slam_feature_parameters.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace slam {

namespace {

class OrbPyramidImpl final : public OrbPyramid {
 public:
  OrbPyramidImpl(int width, int height, const odometry::SlamFeatureParameters& parameters) {
    if (parameters.orbScaleLevels == 0) {
      throw std::invalid_argument("orbScaleLevels is 0: ORB extraction needs at least 1 level");
    }
    // Written as a negation so that NaN, for which every comparison is false, is rejected too.
    if (!(parameters.orbScaleFactor > 0.0f)) {
      throw std::invalid_argument("orbScaleFactor is " + std::to_string(parameters.orbScaleFactor) +
                                  ": ORB pyramid levels need a positive scale factor");
    }
    const double factor = static_cast<double>(parameters.orbScaleFactor);
    double scale = 1.0;
    levels_.resize(parameters.orbScaleLevels);
    for (std::size_t i = 0; i < levels_.size(); ++i) {
      // Adding 0.5 before truncation rounds to nearest. Sizes come from the unrounded scale, so
      // rounding errors do not build up: width 752 with factor 1.2 gives 627, then 522.
      const int cols = static_cast<int>(width * scale + 0.5);
      const int rows = static_cast<int>(height * scale + 0.5);
      if (cols <= 0 || rows <= 0) {
        throw std::invalid_argument(
            "orbScaleLevels " + std::to_string(parameters.orbScaleLevels) +
            " with orbScaleFactor " + std::to_string(parameters.orbScaleFactor) +
            " leaves ORB pyramid level " + std::to_string(i) + " of " + std::to_string(width) +
            "x" + std::to_string(height) + " images without pixels");
      }
      levels_[i].create(rows, cols, CV_8UC1);
      scale /= factor;
    }
  }

  void build(const cv::Mat& image) override {
    image.copyTo(levels_[0]);
    for (std::size_t i = 1; i < levels_.size(); ++i) {
      // Reads the level just written, so the order matters. Passing the level's present size keeps
      // the size chosen at creation.
      cv::resize(levels_[i - 1], levels_[i], levels_[i].size(), 0.0, 0.0, cv::INTER_LINEAR);
    }
  }

  std::size_t levelCount() const override { return levels_.size(); }

  cv::Mat& level(std::size_t n) override { return levels_.at(n); }

  cv::Mat mosaicImage() const override {
    cv::Mat mosaic = levels_.at(0).clone();
    for (std::size_t i = 1; i < levels_.size(); ++i) {
      // Both images start at the same corner, so one clipped rectangle serves as source and
      // target; without clipping, a level larger than level 0 would make the region invalid.
      const cv::Rect shown = cv::Rect(0, 0, levels_[i].cols, levels_[i].rows) &
                             cv::Rect(0, 0, mosaic.cols, mosaic.rows);
      levels_[i](shown).copyTo(mosaic(shown));
    }
    return mosaic;
  }

 private:
  std::vector<cv::Mat> levels_;
};

}  // namespace

std::unique_ptr<OrbPyramid> OrbPyramid::create(int width,
                                               int height,
                                               const odometry::SlamFeatureParameters& parameters) {
  return std::make_unique<OrbPyramidImpl>(width, height, parameters);
}

}  // namespace slam
