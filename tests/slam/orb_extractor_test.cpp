/*
 * Tests ORB extraction from the image pyramid up to complete points. The first tests fix the level
 * sizes, the keypoint budget of each level and the corner spacing; the later ones run a whole
 * extractor on synthetic images and recompute its output with the pyramid, orientation and
 * descriptor functions. Points come out in full-resolution coordinates, so checks on a level first
 * divide by 1.2 to the power of that level. Many checks look at level 0 alone, because a dot there
 * may be detected again, at less exact positions, on the smaller levels.
 */
#include "slam/orb_extractor.hpp"

#include "codegen/slam_feature_parameters.hpp"
#include "codegen/tracker_detector_parameters.hpp"
#include "slam/orb_pyramid.hpp"
#include "tracker/test_images.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Each size is the full size divided by a power of 1.2 and rounded, not the previous size divided
// again. Level 4 shows the difference: 640 / 1.2⁴ = 308.6 gives 309, while 370 / 1.2 = 308.3 would
// give 308.
const std::vector<cv::Size> kLevelSizes640x480 = {
    {640, 480}, {533, 400}, {444, 333}, {370, 278}, {309, 231}, {257, 193}, {214, 161}, {179, 134}};

struct Dot {
  int x;
  int y;
  std::uint8_t brightness;
};

// Single bright pixels on black: each is exactly one FAST corner on level 0, stronger when
// brighter.
cv::Mat dots(const std::vector<Dot>& list) {
  cv::Mat image(480, 640, CV_8UC1, cv::Scalar(0));
  for (const Dot& dot : list) image.at<std::uint8_t>(dot.y, dot.x) = dot.brightness;
  return image;
}

// The points with a level-0 descriptor, and how many level-0 descriptors each has.
std::vector<std::pair<cv::Point2f, int>> levelZeroPoints(
    const std::vector<slam::OrbPoint>& points) {
  // Keeps the extractor's order, which some callers rely on when they index the result. A point
  // that carries descriptors from upper levels only is left out, and a count above 1 means that
  // level-0 detections were merged.
  std::vector<std::pair<cv::Point2f, int>> found;
  for (const slam::OrbPoint& point : points) {
    int count = 0;
    for (const slam::OrbDescriptor& descriptor : point.descriptors) {
      count += descriptor.level == 0 ? 1 : 0;
    }
    if (count > 0) found.push_back({cv::Point2f(point.x, point.y), count});
  }
  return found;
}

TEST(OrbPyramid, ShrinksEachLevelByTheScaleFactor) {
  const odometry::SlamFeatureParameters parameters;
  const auto pyramid = slam::OrbPyramid::create(640, 480, parameters);
  // Fatal because the loop below indexes the levels by the expected sizes.
  ASSERT_EQ(pyramid->levelCount(), kLevelSizes640x480.size());
  const cv::Mat image = test_images::noiseTexture(640, 480);
  pyramid->build(image);
  for (std::size_t i = 0; i < kLevelSizes640x480.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pyramid->level(i).size(), kLevelSizes640x480[i]);
    EXPECT_EQ(pyramid->level(i).type(), CV_8UC1);
  }
  EXPECT_EQ(cv::norm(pyramid->level(0), image, cv::NORM_INF), 0.0);
  // Levels run from 0 to 7, so 8 is the first index past the end.
  EXPECT_THROW(pyramid->level(8), std::out_of_range);

  // Each level is resized from the one before, not from level 0.
  cv::Mat expected;
  cv::resize(pyramid->level(1), expected, kLevelSizes640x480[2], 0.0, 0.0, cv::INTER_LINEAR);
  EXPECT_EQ(cv::norm(pyramid->level(2), expected, cv::NORM_INF), 0.0);

  // The mosaic has level 0's size and draws the smaller levels over its top left corner. Level 7
  // is therefore fully visible at the origin, while level 0 shows only where no other level covers
  // it.
  const cv::Mat mosaic = pyramid->mosaicImage();
  ASSERT_EQ(mosaic.size(), cv::Size(640, 480));
  const cv::Rect last(cv::Point(0, 0), kLevelSizes640x480[7]);
  EXPECT_EQ(cv::norm(mosaic(last), pyramid->level(7), cv::NORM_INF), 0.0);
  // Starts at level 1's size and fills the remaining 640 - 533 = 107 columns and 480 - 400 = 80
  // rows.
  const cv::Rect outsideLevel1(533, 400, 107, 80);
  EXPECT_EQ(cv::norm(mosaic(outsideLevel1), image(outsideLevel1), cv::NORM_INF), 0.0);
}

TEST(OrbLevelBudgets, ShareTheKeypointsByPixelsAndAddUp) {
  // The eight levels hold 950532 pixels, 307200 of them on level 0. The shares of 500 are 161.6,
  // 112.1, 77.8, 54.1, 37.5, 26.1, 18.1 and 12.6. The expected upper levels are these rounded
  // down, 336 together, and level 0 has the remaining 164.
  EXPECT_EQ(slam::orbLevelBudgets(kLevelSizes640x480, 500),
            (std::vector<std::int32_t>{164, 112, 77, 54, 37, 26, 18, 12}));
  // Small totals are the hard ones: with 1 keypoint each level's share is below one, yet the
  // budgets still have to add up to 1.
  for (std::uint32_t total : {0u, 1u, 37u, 499u, 2000u}) {
    SCOPED_TRACE(total);
    const std::vector<std::int32_t> budgets = slam::orbLevelBudgets(kLevelSizes640x480, total);
    EXPECT_EQ(std::accumulate(budgets.begin(), budgets.end(), 0), static_cast<int>(total));
    for (std::int32_t budget : budgets) EXPECT_GE(budget, 0);
  }
}

TEST(OrbCornerDistance, IsTheRoundedFractionOfTheRowsAndAtLeast2) {
  // The rows times 0.023, rounded: 480 gives 11.04 and so 11, 333 gives 7.66 and so 8, 161 gives
  // 3.70 and so 4.
  const int expected[] = {11, 9, 8, 6, 5, 4, 4, 3};
  for (std::size_t i = 0; i < kLevelSizes640x480.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(slam::orbCornerDistance(kLevelSizes640x480[i].height, double{0.023f}), expected[i]);
  }
  // 60 * 0.023 = 1.38 would round to 1, so the minimum of 2 applies.
  EXPECT_EQ(slam::orbCornerDistance(60, double{0.023f}), 2);
}

TEST(OrbExtractor, RefusesSettingsThatMakeNoPyramid) {
  struct Case {
    const char* name;
    std::uint32_t levels;
    float factor;
    // The setting that the error message has to name, so that a user can tell which value was
    // refused.
    const char* key;
  };
  // A factor of 1000 is a valid number but leaves no image: 480 / 1000 = 0.48 rounds to zero rows
  // on level 1. The NaN case matters because a plain check for factor <= 0 is false for NaN and
  // would let it through.
  const Case cases[] = {
      {"no levels", 0, 1.2f, "orbScaleLevels"},
      {"zero factor", 8, 0.0f, "orbScaleFactor"},
      {"negative factor", 8, -1.2f, "orbScaleFactor"},
      {"factor not a number", 8, std::numeric_limits<float>::quiet_NaN(), "orbScaleFactor"},
      {"levels shrunk to nothing", 8, 1000.0f, "orbScaleFactor"},
  };
  const odometry::TrackerDetectorParameters tracker;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    odometry::SlamFeatureParameters parameters;
    parameters.orbScaleLevels = c.levels;
    parameters.orbScaleFactor = c.factor;
    // Written out instead of EXPECT_THROW because the message is checked too. Reaching the line
    // after the call means that nothing was thrown.
    try {
      slam::createOrbExtractor(640, 480, tracker, parameters);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.key), std::string::npos) << error.what();
    }
  }
}

// Texture away from the borders (by more than the patch reaches, on every level) offers each
// level more corners than its budget: every level fills its budget, corners of one level keep
// their distance, and the output runs level by level.
TEST(OrbExtractor, FillsEachLevelToItsBudget) {
  const odometry::TrackerDetectorParameters tracker;
  const odometry::SlamFeatureParameters parameters;
  const auto extractor = slam::createOrbExtractor(640, 480, tracker, parameters);
  cv::Mat image(480, 640, CV_8UC1, cv::Scalar(0));
  // The border of 80 pixels shrinks to 80 / 1.2⁷, about 22, on level 7. That is still more than
  // the 19 a patch needs, so no corner in the texture is lost at an edge and a budget can fall
  // short only through selection.
  const cv::Rect textured(80, 80, 480, 320);
  test_images::noiseTexture(480, 320).copyTo(image(textured));

  std::vector<slam::OrbPoint> points;
  extractor->extract(image, points);
  const std::vector<std::int32_t> budgets = slam::orbLevelBudgets(kLevelSizes640x480, 500);
  const int distances[] = {11, 9, 8, 6, 5, 4, 4, 3};
  std::vector<std::vector<cv::Point2f>> byLevel(8);
  int previousLevel = 0;
  for (const slam::OrbPoint& point : points) {
    // One descriptor per point ties each point to a single level, which the grouping below needs.
    ASSERT_EQ(point.descriptors.size(), 1u);
    const int level = point.descriptors[0].level;
    // The order check also keeps the index into byLevel from being negative, since previousLevel
    // starts at 0.
    ASSERT_GE(level, previousLevel);
    previousLevel = level;
    const float scale = static_cast<float>(std::pow(1.2, level));
    // Dividing by the level's scale returns to that level's own pixels, the unit in which the
    // minimum distances are given.
    byLevel[level].push_back(cv::Point2f(point.x, point.y) / scale);
  }
  for (int level = 0; level < 8; ++level) {
    SCOPED_TRACE(level);
    EXPECT_EQ(static_cast<int>(byLevel[level].size()), budgets[level]);
    for (std::size_t a = 0; a < byLevel[level].size(); ++a) {
      for (std::size_t b = 0; b < a; ++b) {
        // The small slack absorbs the float rounding of scaling a position up and back down.
        EXPECT_GE(cv::norm(byLevel[level][a] - byLevel[level][b]), distances[level] - 1e-3);
      }
    }
  }
}

// Orientation on the level as it is, the descriptor on the blurred level, both at the corner's
// level coordinates (not the full-resolution ones).
TEST(OrbExtractor, DescribesEachCornerOnItsOwnLevel) {
  const odometry::TrackerDetectorParameters tracker;
  const odometry::SlamFeatureParameters parameters;
  const auto extractor = slam::createOrbExtractor(640, 480, tracker, parameters);
  const cv::Mat image = test_images::shapesScene(640, 480);
  std::vector<slam::OrbPoint> points;
  extractor->extract(image, points);
  // Makes sure that the comparison loop below has plenty of points to work on; with an empty
  // result it would pass without checking anything.
  ASSERT_GT(points.size(), 300u);

  // A second pyramid from the same image and parameters supplies the reference levels, independent
  // of the extractor's own.
  const auto pyramid = slam::OrbPyramid::create(640, 480, parameters);
  pyramid->build(image);
  std::vector<cv::Mat> blurred(pyramid->levelCount());
  for (std::size_t i = 0; i < blurred.size(); ++i) {
    // Blurs into separate images, because the orientation below still needs the unblurred levels.
    cv::GaussianBlur(pyramid->level(i), blurred[i], cv::Size(7, 7), 2.0, 2.0);
  }
  const auto halfWidths = slam::orbPatchRowHalfWidths();
  for (const slam::OrbPoint& point : points) {
    const slam::OrbDescriptor& descriptor = point.descriptors[0];
    const float scale = static_cast<float>(std::pow(1.2, descriptor.level));
    // The corner was a whole pixel on its level. Rounding removes the float error left by scaling
    // up and dividing back, so the centre matches exactly.
    const int cx = slam::orbRound(point.x / scale);
    const int cy = slam::orbRound(point.y / scale);
    const float angle = slam::orbOrientation(pyramid->level(descriptor.level), cx, cy, halfWidths);
    // Exact equality is expected since the same function runs on the same pixels and centre. A
    // nearby angle would mean that the orientation came from another image or position.
    ASSERT_EQ(descriptor.angle, angle) << "level " << descriptor.level;
    std::array<std::uint8_t, 32> bytes;
    slam::computeOrbDescriptor(blurred[descriptor.level], cx, cy, angle, bytes);
    ASSERT_EQ(descriptor.bytes, bytes) << "level " << descriptor.level;
  }
}

TEST(OrbExtractor, DropsCornersWhosePatchLeavesTheImage) {
  const odometry::TrackerDetectorParameters tracker;
  const odometry::SlamFeatureParameters parameters;
  const auto extractor = slam::createOrbExtractor(640, 480, tracker, parameters);
  std::vector<slam::OrbPoint> points;
  // Each dropped dot is one pixel past a limit: x = 18 and y = 18 are too close to the start, and
  // x = 621 leaves only 18 columns before 639. The dots at 19 and 620 sit exactly on the limits
  // and stay.
  extractor->extract(
      dots({{18, 100, 255}, {19, 200, 255}, {620, 300, 255}, {621, 400, 255}, {300, 18, 255}}),
      points);
  const auto found = levelZeroPoints(points);
  // Fatal because the next lines index both elements.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].first, cv::Point2f(19, 200));
  EXPECT_EQ(found[1].first, cv::Point2f(620, 300));
}

// Three corners on a line, the dimmest (detected last) in the middle, 12 pixels from each of the
// others.
TEST(OrbExtractor, MergesDetectionsStrictlyCloserThanTheThreshold) {
  struct Case {
    const char* name;
    float threshold;
    std::uint8_t left;
    std::uint8_t right;
    // Level-0 descriptors of the points at x = 100, 124 and 112; 0: no point there.
    int counts[3];
  };
  // The middle corner is 12 from both neighbours, so a threshold of 12 does not merge it (12 < 12
  // is false) and 12.5 does. It is equally far from both, so it joins the one detected first, the
  // brighter: the left one with 255 against 200, the right one when the values are swapped. The
  // outer two are 24 apart and stay separate.
  const Case cases[] = {
      {"off", -1.0f, 255, 200, {1, 1, 1}},
      {"exactly at the threshold", 12.0f, 255, 200, {1, 1, 1}},
      {"tie goes to the earlier point (left)", 12.5f, 255, 200, {2, 1, 0}},
      {"tie goes to the earlier point (right)", 12.5f, 200, 255, {1, 2, 0}},
  };
  const odometry::TrackerDetectorParameters tracker;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    odometry::SlamFeatureParameters parameters;
    parameters.mergeMultiLevelPointsThresholdPixels = c.threshold;
    const auto extractor = slam::createOrbExtractor(640, 480, tracker, parameters);
    std::vector<slam::OrbPoint> points;
    extractor->extract(dots({{100, 100, c.left}, {124, 100, c.right}, {112, 100, 150}}), points);
    const auto found = levelZeroPoints(points);
    const float xs[] = {100.0f, 124.0f, 112.0f};
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(xs[i]);
      int count = 0;
      for (const auto& [position, descriptors] : found) {
        // Compares positions exactly, so a merged point has to keep the place of its first
        // detection instead of moving to an average. Without a match the count stays 0, which is
        // the expected value for a corner that was absorbed.
        if (position == cv::Point2f(xs[i], 100.0f)) count = descriptors;
      }
      EXPECT_EQ(count, c.counts[i]);
    }
  }
}

TEST(OrbExtractor, LeavesNothingForAnImageWithoutCorners) {
  const odometry::TrackerDetectorParameters tracker;
  const odometry::SlamFeatureParameters parameters;
  const auto extractor = slam::createOrbExtractor(640, 480, tracker, parameters);
  // Starts with three stale entries, and the first extraction adds real ones. The empty result at
  // the end shows that extract replaces the caller's vector even when it finds nothing.
  std::vector<slam::OrbPoint> points(3);
  extractor->extract(test_images::shapesScene(640, 480), points);
  EXPECT_FALSE(points.empty());
  extractor->extract(cv::Mat(480, 640, CV_8UC1, cv::Scalar(90)), points);
  EXPECT_TRUE(points.empty());
}

// Level 0 takes the image's size, so corners beyond the extractor's size are found and none
// beyond the image; the upper levels and the budgets stay as made.
TEST(OrbExtractor, DetectsLevelZeroAtTheImageSize) {
  const odometry::TrackerDetectorParameters tracker;
  const odometry::SlamFeatureParameters parameters;
  const auto extractor = slam::createOrbExtractor(640, 480, tracker, parameters);
  std::vector<slam::OrbPoint> points;
  // One extractor handles a larger image, a smaller one and then its own size, so state left over
  // from one call would show in the next.
  for (const cv::Size size : {cv::Size(800, 600), cv::Size(320, 240), cv::Size(640, 480)}) {
    SCOPED_TRACE(size);
    extractor->extract(test_images::noiseTexture(size.width, size.height), points);
    const auto found = levelZeroPoints(points);
    // Level 0's budget for 640 by 480 is 164 of 500, and it does not grow with the larger image.
    // The lower bound shows that the smaller one still yields plenty of corners.
    EXPECT_LE(found.size(), 164u);
    EXPECT_GT(found.size(), 100u);
    bool beyondMade = false;
    for (const auto& [position, count] : found) {
      // The last allowed centre leaves 19 pixels before the final column: (width - 1) - 19 = width
      // - 20.
      EXPECT_LE(position.x, size.width - 20);
      EXPECT_LE(position.y, size.height - 20);
      // 620 and 460 are the last allowed centres on 640 by 480. A corner past either one shows
      // that detection used the image's size, which only the 800 by 600 image makes possible.
      beyondMade = beyondMade || position.x > 620 || position.y > 460;
    }
    EXPECT_EQ(beyondMade, size.width > 640);
    EXPECT_EQ(extractor->pyramidDebugImage().size(), size);
  }
}

TEST(OrbExtractor, RefusesImagesThatAreNotGrey) {
  const odometry::TrackerDetectorParameters tracker;
  const odometry::SlamFeatureParameters parameters;
  const auto extractor = slam::createOrbExtractor(640, 480, tracker, parameters);
  std::vector<slam::OrbPoint> points;
  // Three ways to miss the required single 8-bit channel: no image at all, three channels, and
  // 16-bit pixels. Each must be refused with an exception rather than read as if it were grey.
  EXPECT_THROW(extractor->extract(cv::Mat(), points), std::invalid_argument);
  EXPECT_THROW(extractor->extract(cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(0)), points),
               std::invalid_argument);
  EXPECT_THROW(extractor->extract(cv::Mat(480, 640, CV_16UC1, cv::Scalar(0)), points),
               std::invalid_argument);
}

}  // namespace
