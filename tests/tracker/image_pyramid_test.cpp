#include "tracker/image_pyramid.hpp"

#include "codegen/tracker_optical_flow_parameters.hpp"
#include "tracker/test_images.hpp"
#include "util/bitmap.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// Levels of OpenCV's layout with a window of 11: the level count follows the image size (a level
// is added while the halved size, rounded up, stays larger than the window) and the maximum
// level, both read at build time.
TEST(ImagePyramidBuilder, BuildsLevelsWithDerivativesUpToTheWindowSize) {
  struct Case {
    int width;
    int height;
    int maxLevel;
    size_t elements;
  };
  const Case cases[] = {
      {640, 480, 3, 8},
      {20, 20, 3, 2},
      {22, 22, 3, 2},
      {24, 24, 3, 4},
      {640, 480, 1, 4},
      {640, 480, 0, 2},
  };
  odometry::TrackerOpticalFlowParameters parameters;
  const auto builder = tracker::ImagePyramidBuilder::create(parameters);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " max level " << c.maxLevel);
    parameters.pyrLKMaxLevel = c.maxLevel;
    const cv::Mat image = test_images::noiseTexture(c.width, c.height);
    const std::vector<cv::Mat>& levels = builder->build(image)->getLevels();
    ASSERT_EQ(levels.size(), c.elements);
    for (size_t i = 0; i < levels.size(); i += 2) {
      const int level = static_cast<int>(i / 2);
      EXPECT_EQ(levels[i].type(), CV_8UC1);
      EXPECT_EQ(levels[i + 1].type(), CV_16SC2);
      EXPECT_EQ(levels[i].cols, (c.width + (1 << level) - 1) >> level);
      EXPECT_EQ(levels[i + 1].size(), levels[i].size());
      // Lucas-Kanade on a prebuilt pyramid needs the window's padding around every image.
      cv::Size whole;
      cv::Point offset;
      levels[i].locateROI(whole, offset);
      EXPECT_GE(offset.x, parameters.pyrLKWindowSize);
      EXPECT_GE(whole.width - offset.x - levels[i].cols, parameters.pyrLKWindowSize);
    }
    EXPECT_EQ(cv::norm(levels[0], image, cv::NORM_INF), 0.0);
  }
}

// A pyramid with fewer derivatives has the same padded level images, and the same padded
// derivatives where it has them; added later, they come out the same too.
TEST(ImagePyramidBuilder, BuildsTheSameLevelsWhateverDerivativesItIsAskedFor) {
  using tracker::PyramidDerivatives;
  struct Case {
    const char* name;
    PyramidDerivatives built;
    PyramidDerivatives added;
    // The levels with derivatives, of four.
    std::vector<int> withDerivatives;
  };
  const Case cases[] = {
      {"none", PyramidDerivatives::NONE, PyramidDerivatives::NONE, {}},
      {"coarsest", PyramidDerivatives::COARSEST, PyramidDerivatives::NONE, {3}},
      {"all", PyramidDerivatives::ALL, PyramidDerivatives::NONE, {0, 1, 2, 3}},
      {"none, then coarsest", PyramidDerivatives::NONE, PyramidDerivatives::COARSEST, {3}},
      {"coarsest, then all", PyramidDerivatives::COARSEST, PyramidDerivatives::ALL, {0, 1, 2, 3}},
      {"all, then none", PyramidDerivatives::ALL, PyramidDerivatives::NONE, {0, 1, 2, 3}},
  };
  // The padding too, which Lucas-Kanade reads past the picture's edge.
  const auto padded = [](cv::Mat level) {
    cv::Size whole;
    cv::Point offset;
    level.locateROI(whole, offset);
    return level.adjustROI(
        offset.y, whole.height - offset.y - level.rows, offset.x, whole.width - offset.x - level.cols);
  };
  const odometry::TrackerOpticalFlowParameters parameters;
  const auto builder = tracker::ImagePyramidBuilder::create(parameters);
  const cv::Mat image = test_images::noiseTexture(160, 120);
  const auto full = tracker::ImagePyramidBuilder::create(parameters)->build(image);
  const std::vector<cv::Mat>& expected = full->getLevels();
  ASSERT_EQ(expected.size(), 8u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds a pooled pyramid that earlier cases left with other derivatives.
    for (int round = 0; round < 6; ++round) {
      const auto pyramid = builder->build(image, c.built);
      pyramid->addDerivatives(c.added);
      const std::vector<cv::Mat>& levels = pyramid->getLevels();
      ASSERT_EQ(levels.size(), expected.size());
      for (int level = 0; level < 4; ++level) {
        SCOPED_TRACE(testing::Message() << "round " << round << " level " << level);
        const cv::Mat& levelImage = levels[2 * level];
        const cv::Mat& derivatives = levels[2 * level + 1];
        ASSERT_EQ(levelImage.size(), expected[2 * level].size());
        EXPECT_EQ(cv::norm(padded(levelImage), padded(expected[2 * level]), cv::NORM_INF), 0.0);
        // Lucas-Kanade and the duplicate check tell the layout by the derivatives' type.
        EXPECT_EQ(derivatives.type(), CV_16SC2);
        if (std::count(c.withDerivatives.begin(), c.withDerivatives.end(), level) == 0) {
          EXPECT_TRUE(derivatives.empty());
          continue;
        }
        ASSERT_EQ(derivatives.size(), expected[2 * level + 1].size());
        const cv::Mat difference = padded(derivatives) != padded(expected[2 * level + 1]);
        EXPECT_EQ(cv::countNonZero(difference.reshape(1)), 0);
      }
    }
  }
}

TEST(ImagePyramidBuilder, BuildsFromBitmapPixels) {
  const odometry::TrackerOpticalFlowParameters parameters;
  const auto builder = tracker::ImagePyramidBuilder::create(parameters);
  const cv::Mat image = test_images::noiseTexture(64, 48);
  const auto bitmap = util::Bitmap::fromOpenCV(image);
  const auto pyramid = builder->build(*bitmap);
  EXPECT_EQ(cv::norm(pyramid->getLevels()[0], image, cv::NORM_INF), 0.0);
}

// A held pyramid is never handed out again; released ones come back in turn.
TEST(ImagePyramidBuilder, HandsOutPooledPyramidsInRotation) {
  const odometry::TrackerOpticalFlowParameters parameters;
  const auto builder = tracker::ImagePyramidBuilder::create(parameters);
  const cv::Mat image = test_images::noiseTexture(64, 48);

  const std::shared_ptr<tracker::ImagePyramid> held = builder->build(image);
  const std::shared_ptr<tracker::ImagePyramid> second = builder->build(image);
  EXPECT_NE(held.get(), second.get());

  std::vector<const tracker::ImagePyramid*> seen;
  const auto fresh = tracker::ImagePyramidBuilder::create(parameters);
  for (int i = 0; i < 6; ++i) {
    seen.push_back(fresh->build(image).get());
  }
  for (int i = 0; i < 5; ++i) {
    for (int j = i + 1; j < 5; ++j) {
      EXPECT_NE(seen[i], seen[j]);
    }
  }
  EXPECT_EQ(seen[5], seen[0]);
}

// Rebuilding a released pyramid at the same size writes into the buffers it already has.
TEST(ImagePyramidBuilder, ReusesLevelBuffersOfReleasedPyramids) {
  odometry::TrackerOpticalFlowParameters parameters;
  const auto builder = tracker::ImagePyramidBuilder::create(parameters);
  std::vector<const uchar*> buffers;
  const tracker::ImagePyramid* first = nullptr;
  {
    const auto pyramid = builder->build(test_images::noiseTexture(64, 48, 0.0, 0.0, 1));
    first = pyramid.get();
    for (const cv::Mat& level : pyramid->getLevels()) {
      buffers.push_back(level.data);
    }
  }
  // Cycle through the pool back to the first pyramid.
  for (int i = 0; i < 4; ++i) {
    builder->build(test_images::noiseTexture(64, 48));
  }
  const cv::Mat other = test_images::noiseTexture(64, 48, 0.0, 0.0, 2);
  const auto again = builder->build(other);
  ASSERT_EQ(again.get(), first);
  ASSERT_EQ(again->getLevels().size(), buffers.size());
  for (size_t i = 0; i < buffers.size(); ++i) {
    EXPECT_EQ(again->getLevels()[i].data, buffers[i]) << "element " << i;
  }
  EXPECT_EQ(cv::norm(again->getLevels()[0], other, cv::NORM_INF), 0.0);
}

// An input already padded by the window becomes level 0 without a copy; rebuilding that pyramid
// later must not write into the earlier input.
TEST(ImagePyramidBuilder, LeavesABorrowedInputAloneWhenRebuilt) {
  const odometry::TrackerOpticalFlowParameters parameters;
  const int pad = parameters.pyrLKWindowSize;
  const auto builder = tracker::ImagePyramidBuilder::create(parameters);
  const cv::Mat padded = test_images::noiseTexture(64 + 2 * pad, 48 + 2 * pad);
  const cv::Mat inner = padded(cv::Rect(pad, pad, 64, 48));
  const cv::Mat original = padded.clone();
  const tracker::ImagePyramid* first = nullptr;
  {
    const auto pyramid = builder->build(inner);
    first = pyramid.get();
    EXPECT_EQ(pyramid->getLevels()[0].data, inner.data);
  }
  for (int i = 0; i < 4; ++i) {
    builder->build(test_images::noiseTexture(64, 48, 0.0, 0.0, 3));
  }
  const cv::Mat other = test_images::noiseTexture(64, 48, 0.0, 0.0, 4);
  const auto again = builder->build(other);
  ASSERT_EQ(again.get(), first);
  EXPECT_EQ(cv::norm(padded, original, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(again->getLevels()[0], other, cv::NORM_INF), 0.0);
}

TEST(ImagePyramidBuilder, AbortsWhenMoreThanAHundredPyramidsAreHeld) {
  const odometry::TrackerOpticalFlowParameters parameters;
  const auto builder = tracker::ImagePyramidBuilder::create(parameters);
  const cv::Mat image = test_images::noiseTexture(20, 20);
  std::vector<std::shared_ptr<tracker::ImagePyramid>> held;
  for (int i = 0; i < 100; ++i) {
    held.push_back(builder->build(image));
  }
  EXPECT_DEATH(builder->build(image),
               "Quillmere ERROR: Allocator `CPU image pyramid` reached max capacity: 100.");
}

TEST(ImagePyramidBuilder, RejectsImagesThatAreNot8Bit) {
  const odometry::TrackerOpticalFlowParameters parameters;
  const auto builder = tracker::ImagePyramidBuilder::create(parameters);
  EXPECT_THROW(builder->build(cv::Mat(48, 64, CV_16UC1, cv::Scalar(0))), cv::Exception);
}

// Level vectors as a pyramid holds them: the full-resolution image first, a coarse derivative
// image last.
std::vector<cv::Mat> levels(const cv::Mat& fine, const cv::Mat& coarse) {
  return {fine, coarse};
}

TEST(ImagePyramidsDiffer, ComparesTheFullResolutionMeanErrorWithTheThreshold) {
  const cv::Mat coarse(15, 20, CV_16SC2, cv::Scalar(3, -4));
  const cv::Mat base(480, 640, CV_8UC1, cv::Scalar(50));
  // 0.1 per pixel over 640 x 480 is an L1 difference of 30720.
  const auto withDifference = [&base](int total) {
    cv::Mat changed = base.clone();
    changed.reshape(1, 1).colRange(0, total).setTo(51);
    return changed;
  };
  struct Case {
    const char* name;
    cv::Mat other;
    double threshold;
    bool differ;
  };
  const Case cases[] = {
      {"identical copy", base.clone(), 0.1, false},
      {"at the threshold", withDifference(30720), 0.1, true},
      {"just below it", withDifference(30719), 0.1, false},
      {"one pixel without threshold", withDifference(1), 0.0, true},
      {"identical without threshold", base.clone(), 0.0, false},
      {"other size", cv::Mat(240, 320, CV_8UC1, cv::Scalar(50)), 0.1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tracker::imagePyramidsDiffer(
                  levels(base, coarse), levels(c.other, coarse.clone()), c.threshold),
              c.differ);
  }
}

// The coarse derivatives decide alone when they differ by 2 per pixel on average, or in size.
TEST(ImagePyramidsDiffer, ReportsCoarseDifferencesWhateverTheThreshold) {
  const cv::Mat fine(48, 64, CV_8UC1, cv::Scalar(50));
  const cv::Mat coarse(6, 8, CV_16SC2, cv::Scalar(0, 0));
  struct Case {
    const char* name;
    cv::Mat other;
    bool differ;
  };
  // 2 per pixel: one unit in each of the two channels.
  const Case cases[] = {
      {"2 per pixel", cv::Mat(6, 8, CV_16SC2, cv::Scalar(1, -1)), true},
      {"just below", cv::Mat(6, 8, CV_16SC2, cv::Scalar(1, 0)), false},
      {"other size", cv::Mat(3, 4, CV_16SC2, cv::Scalar(0, 0)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        tracker::imagePyramidsDiffer(levels(fine, coarse), levels(fine.clone(), c.other), 1e9),
        c.differ);
  }
}

TEST(ImagePyramidsDiffer, TreatsPyramidsSharingPixelsAsEqual) {
  const odometry::TrackerOpticalFlowParameters parameters;
  const auto builder = tracker::ImagePyramidBuilder::create(parameters);
  const auto pyramid = builder->build(test_images::noiseTexture(64, 48));
  const std::vector<cv::Mat> copy = pyramid->getLevels();
  EXPECT_FALSE(tracker::imagePyramidsDiffer(pyramid->getLevels(), copy, 0.0));
}

TEST(ImagePyramidsDiffer, ThrowsOnAnEmptyPyramid) {
  const std::vector<cv::Mat> built = {cv::Mat(4, 4, CV_8UC1, cv::Scalar(0)),
                                      cv::Mat(4, 4, CV_16SC2, cv::Scalar(0, 0))};
  EXPECT_THROW(tracker::imagePyramidsDiffer({}, built, 0.1), std::out_of_range);
  EXPECT_THROW(tracker::imagePyramidsDiffer(built, {}, 0.1), std::out_of_range);
}

}  // namespace
