#include "tracker/image_conversion.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace {

bool equal(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

TEST(RotateImage, TurnsClockwiseByQuarterTurnsModuloFour) {
  const cv::Mat source = (cv::Mat_<uchar>(2, 3) << 1, 2, 3, 4, 5, 6);
  const cv::Mat clockwise = (cv::Mat_<uchar>(3, 2) << 4, 1, 5, 2, 6, 3);
  const cv::Mat halfTurn = (cv::Mat_<uchar>(2, 3) << 6, 5, 4, 3, 2, 1);
  const cv::Mat counterClockwise = (cv::Mat_<uchar>(3, 2) << 3, 6, 2, 5, 1, 4);
  struct Case {
    int quarterTurns;
    cv::Mat expected;
  };
  const Case cases[] = {
      {0, source},
      {4, source},
      {-4, source},
      {1, clockwise},
      {5, clockwise},
      {2, halfTurn},
      {6, halfTurn},
      {-2, halfTurn},
      {3, counterClockwise},
      {-1, counterClockwise},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quarterTurns);
    cv::Mat destination;
    tracker::rotateImage(source, destination, c.quarterTurns);
    EXPECT_TRUE(equal(destination, c.expected)) << destination;
    EXPECT_NE(destination.data, source.data);
  }
}

TEST(RotateImage, TurnsAnImageInPlace) {
  cv::Mat image = (cv::Mat_<uchar>(2, 3) << 1, 2, 3, 4, 5, 6);
  const uchar* const pixels = image.data;
  tracker::rotateImage(image, image, 4);
  EXPECT_EQ(image.data, pixels);
  EXPECT_TRUE(equal(image, (cv::Mat_<uchar>(2, 3) << 1, 2, 3, 4, 5, 6)));
  tracker::rotateImage(image, image, 1);
  EXPECT_TRUE(equal(image, (cv::Mat_<uchar>(3, 2) << 4, 1, 5, 2, 6, 3)));
}

// Half the pixels at mean - deviation, half at mean + deviation: exact statistics.
cv::Mat twoLevels(int low, int high) {
  cv::Mat image(4, 4, CV_8UC1, cv::Scalar(low));
  image.rowRange(0, 2).setTo(high);
  return image;
}

// Target mean 100 and deviation 10 against a reference of mean 140 and deviation 30 with
// strength 0.5: the scale is 2, the scaled mean 200, the offset 170, so 110 becomes 190 and 90
// becomes 150. Results round halves away from zero and clamp to the byte range.
TEST(MatchImageIntensities, MovesDeviationAndScaledMeanTowardsTheReference) {
  struct Case {
    const char* name;
    cv::Mat reference;
    double strength;
    cv::Mat expected;
  };
  const Case cases[] = {
      {"halfway", twoLevels(110, 170), 0.5, twoLevels(150, 190)},
      {"all the way", twoLevels(110, 170), 1.0, twoLevels(110, 170)},
      {"not at all", twoLevels(110, 170), 0.0, twoLevels(90, 110)},
      {"beyond, clamped at 0", twoLevels(110, 170), 1.5, twoLevels(0, 50)},
      {"beyond, clamped at 255", twoLevels(230, 250), 2.0, twoLevels(255, 255)},
      {"halves rounded up", twoLevels(200, 250), 1.5, twoLevels(143, 208)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat target = twoLevels(90, 110);
    tracker::matchImageIntensities(c.reference, target, c.strength);
    EXPECT_TRUE(equal(target, c.expected)) << target;
  }
}

// A uniform target has no deviation to scale: it stays as it is instead of filling with the
// result of a division by zero.
TEST(MatchImageIntensities, LeavesAUniformOrEmptyTargetUnchanged) {
  cv::Mat uniform(4, 4, CV_8UC1, cv::Scalar(77));
  tracker::matchImageIntensities(twoLevels(110, 170), uniform, 1.0);
  EXPECT_TRUE(equal(uniform, cv::Mat(4, 4, CV_8UC1, cv::Scalar(77))));

  cv::Mat empty;
  tracker::matchImageIntensities(twoLevels(110, 170), empty, 1.0);
  EXPECT_TRUE(empty.empty());
}

// Target 90/110 (mean 100, deviation 10). The map onto the reference moves some grey level by
// more than 4 only when the reference's brightness differs beyond what two views of one scene
// differ by alone; then `matched` holds the mapped target and the target is untouched.
TEST(MatchDifferingIntensities, MapsOnlyATargetOfClearlyOtherBrightness) {
  struct Case {
    const char* name;
    cv::Mat reference;
    bool maps;
  };
  const Case cases[] = {
      {"equal", twoLevels(90, 110), false},
      {"mean 3 higher", twoLevels(93, 113), false},
      {"mean 5 higher", twoLevels(95, 115), true},
      {"0.85 times the reference's gain", twoLevels(106, 129), true},
      {"uniform reference, the target's deviation gone",
       cv::Mat(4, 4, CV_8UC1, cv::Scalar(100)),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat target = twoLevels(90, 110);
    cv::Mat matched(4, 4, CV_8UC1, cv::Scalar(7));
    EXPECT_EQ(tracker::matchDifferingIntensities(c.reference, target, matched), c.maps);
    EXPECT_TRUE(equal(target, twoLevels(90, 110)));
    cv::Mat expected = target.clone();
    tracker::matchImageIntensities(c.reference, expected, 1.0);
    EXPECT_TRUE(equal(matched, c.maps ? expected : cv::Mat(4, 4, CV_8UC1, cv::Scalar(7))))
        << matched;
  }
  cv::Mat matched;
  EXPECT_FALSE(tracker::matchDifferingIntensities(
      twoLevels(110, 170), cv::Mat(4, 4, CV_8UC1, cv::Scalar(77)), matched));
  EXPECT_FALSE(tracker::matchDifferingIntensities(twoLevels(110, 170), cv::Mat(), matched));
  EXPECT_TRUE(matched.empty());
}

}  // namespace
