#include "tracker/feature_detector.hpp"

#include "codegen/tracker_detector_parameters.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "tracker/test_images.hpp"
#include "util/bitmap.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

namespace {

struct Dot {
  int x;
  int y;
  uchar brightness;
};

// Single bright pixels on black: each is exactly one FAST corner, stronger when brighter.
std::unique_ptr<util::Bitmap> dots(const std::vector<Dot>& list, int width = 64, int height = 48) {
  cv::Mat image(height, width, CV_8UC1, cv::Scalar(0));
  for (const Dot& dot : list) {
    image.at<uchar>(dot.y, dot.x) = dot.brightness;
  }
  return util::Bitmap::fromOpenCV(image);
}

std::vector<cv::Point2f> detect(tracker::FeatureDetector& detector,
                                const util::Bitmap& image,
                                const std::vector<cv::Point2f>& existing = {},
                                int radius = 0,
                                api::FrameVisualizationData* debug = nullptr) {
  std::vector<cv::Point2f> corners = {{-1.0f, -1.0f}};  // stale content to be replaced
  detector.detect(image, corners, existing, radius, debug);
  return corners;
}

TEST(FeatureDetector, NamesItsDetectorExactly) {
  odometry::TrackerDetectorParameters parameters;
  for (const char* name : {"fast", "Gftt", "ORB", ""}) {
    SCOPED_TRACE(name);
    parameters.featureDetector = name;
    EXPECT_THAT([&] { tracker::FeatureDetector::create(64, 48, parameters, nullptr, 0); },
                testing::ThrowsMessage<std::runtime_error>(testing::StrEq(
                    std::string("featureDetector is `") + name + "`; use FAST or GFTT")));
  }
}

// The saved mask shows which squares an existing feature clears: rows and columns from the
// truncated position minus the radius up to, not including, the position plus the radius, never
// the last row or column, and nothing for positions on or beyond the border.
TEST(FeatureDetector, ClearsSquaresAroundExistingFeaturesInsideTheImage) {
  odometry::TrackerDetectorParameters parameters;
  parameters.saveFeatureDetectorMask = true;
  struct Case {
    const char* name;
    cv::Point2f existing;
    cv::Rect cleared;  // empty: nothing
  };
  const Case cases[] = {
      {"inside", {10.7f, 20.2f}, cv::Rect(5, 15, 10, 10)},
      {"at the top-left corner", {2.0f, 3.0f}, cv::Rect(0, 0, 7, 8)},
      {"at the bottom-right corner", {62.9f, 46.5f}, cv::Rect(57, 41, 6, 6)},
      {"on x = 0", {0.0f, 20.0f}, cv::Rect()},
      {"on y = 0", {20.0f, 0.0f}, cv::Rect()},
      {"beyond the width", {64.0f, 20.0f}, cv::Rect()},
      {"negative", {-3.0f, 20.0f}, cv::Rect()},
      {"not a number", {std::nanf(""), 20.0f}, cv::Rect()},
  };
  const auto image = dots({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* kind : {"FAST", "GFTT"}) {
      SCOPED_TRACE(kind);
      parameters.featureDetector = kind;
      const auto detector = tracker::FeatureDetector::create(64, 48, parameters, nullptr, 1);
      api::FrameVisualizationData payload;
      payload.detectionMasks.resize(2);
      detect(*detector, *image, {c.existing}, 5, &payload);
      const cv::Mat& mask = payload.detectionMasks[1];
      ASSERT_EQ(mask.size(), cv::Size(64, 48));
      cv::Mat expected(48, 64, CV_8UC1, cv::Scalar(1));
      expected(c.cleared).setTo(0);
      EXPECT_EQ(cv::norm(mask, expected, cv::NORM_INF), 0.0);
    }
  }
}

TEST(FeatureDetector, SavesTheMaskOnlyWhenAsked) {
  odometry::TrackerDetectorParameters parameters;
  const auto detector = tracker::FeatureDetector::create(64, 48, parameters, nullptr, 0);
  api::FrameVisualizationData payload;
  payload.detectionMasks.resize(1);
  detect(*detector, *dots({}), {{20.0f, 20.0f}}, 5, &payload);
  EXPECT_TRUE(payload.detectionMasks[0].empty());

  parameters.saveFeatureDetectorMask = true;
  const auto saving = tracker::FeatureDetector::create(64, 48, parameters, nullptr, 3);
  api::FrameVisualizationData tooShort;
  tooShort.detectionMasks.resize(3);
  EXPECT_THROW(detect(*saving, *dots({}), {}, 5, &tooShort), std::out_of_range);
}

// Both detectors keep corners out of the cleared squares and out of the camera's mask.
TEST(FeatureDetector, DetectsOnlyWhereMaskAndExistingFeaturesAllow) {
  const auto image = dots({{10, 10, 250}, {30, 10, 250}, {50, 10, 250}, {30, 35, 250}});
  cv::Mat cameraMask(48, 64, CV_8UC1, cv::Scalar(255));
  cameraMask.colRange(40, 64).setTo(0);
  for (const char* kind : {"FAST", "GFTT"}) {
    SCOPED_TRACE(kind);
    odometry::TrackerDetectorParameters parameters;
    parameters.featureDetector = kind;
    parameters.gfttMinDistance = 0.0;
    const auto detector = tracker::FeatureDetector::create(64, 48, parameters, &cameraMask, 0);
    std::vector<cv::Point2f> corners = detect(*detector, *image, {{31.0f, 34.0f}}, 4);
    ASSERT_EQ(corners.size(), 2u);
    std::sort(corners.begin(), corners.end(), [](const cv::Point2f& a, const cv::Point2f& b) {
      return a.x < b.x;
    });
    EXPECT_EQ(corners[0], cv::Point2f(10.0f, 10.0f));
    EXPECT_EQ(corners[1], cv::Point2f(30.0f, 10.0f));

    const auto unmasked = tracker::FeatureDetector::create(64, 48, parameters, nullptr, 0);
    EXPECT_EQ(detect(*unmasked, *image).size(), 4u);
  }
}

// A mask that allows only part of the picture: the detectors look only there (and around it, as
// far as they read), yet find exactly what they find there when detecting in the whole picture,
// which an allowed pixel in the flat far corner forces. Where no corner can be (the outermost
// column and row) or nothing is allowed, they find nothing.
TEST(FeatureDetector, FindsInAMaskedPartWhatTheWholePictureGivesThere) {
  cv::Mat picture = test_images::noiseTexture(160, 120);
  picture(cv::Rect(0, 0, 16, 16)).setTo(128);
  const auto image = util::Bitmap::fromOpenCV(picture);
  struct Case {
    const char* name;
    std::vector<cv::Rect> allowed;
    bool findsSome;
  };
  const Case cases[] = {
      {"a strip at the border", {cv::Rect(0, 0, 12, 120)}, true},
      {"a block inside", {cv::Rect(60, 40, 30, 25)}, true},
      {"a band four pixels wide", {cv::Rect(80, 0, 4, 120)}, true},
      {"the last column and row", {cv::Rect(159, 0, 1, 120), cv::Rect(0, 119, 160, 1)}, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat part(120, 160, CV_8UC1, cv::Scalar(0));
    for (const cv::Rect& allowed : c.allowed) part(allowed).setTo(1);
    cv::Mat whole = part.clone();
    whole.at<uchar>(0, 0) = 1;
    for (const char* kind : {"FAST", "GFTT"}) {
      SCOPED_TRACE(kind);
      odometry::TrackerDetectorParameters parameters;
      parameters.featureDetector = kind;
      const auto partial = tracker::FeatureDetector::create(160, 120, parameters, &part, 0);
      const auto reference = tracker::FeatureDetector::create(160, 120, parameters, &whole, 0);
      const std::vector<cv::Point2f> found = detect(*partial, *image, {{70, 50}}, 4);
      EXPECT_EQ(found, detect(*reference, *image, {{70, 50}}, 4));

      EXPECT_EQ(found.empty(), !c.findsSome);
    }
  }
}

// FAST, which looks only around the pixels its mask leaves, gives what OpenCV's FAST over the
// whole picture gives with that mask: the same corners, strongest first (equal strengths in row
// order), thinned by the radius. Around many existing features, a camera mask, or none.
TEST(FastDetector, FindsWhatTheWholePictureGivesAroundExistingFeatures) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> x(0.0f, 320.0f);
  std::uniform_real_distribution<float> y(0.0f, 240.0f);
  std::vector<cv::Point2f> scattered;
  for (int i = 0; i < 120; ++i) scattered.emplace_back(x(rng), y(rng));
  cv::Mat leftHalf(240, 320, CV_8UC1, cv::Scalar(0));
  leftHalf.colRange(0, 160).setTo(1);
  // Few allowed pixels, in patches across tile boundaries and at the picture's edges.
  cv::Mat patches(240, 320, CV_8UC1, cv::Scalar(0));
  for (int top = 0; top < 240; top += 37) {
    for (int left = 0; left < 320; left += 45)
      patches(cv::Rect(left, top, 10, 7) & cv::Rect(0, 0, 320, 240)).setTo(1);
  }
  struct Case {
    const char* name;
    cv::Mat picture;
    const cv::Mat* cameraMask;
    std::vector<cv::Point2f> existing;
    int radius;
    int maxTracks;
  };
  const Case cases[] = {
      {"texture, no features", test_images::noiseTexture(320, 240), nullptr, {}, 0, 100000},
      {"texture, many features", test_images::noiseTexture(320, 240), nullptr, scattered, 9, 200},
      {"texture, wide squares", test_images::noiseTexture(320, 240), nullptr, scattered, 32, 200},
      {"texture, few allowed pixels", test_images::noiseTexture(320, 240), &patches, {}, 0, 100000},
      {"shapes, camera mask", test_images::shapesScene(320, 240), &leftHalf, scattered, 9, 100000},
      {"shapes, no cap", test_images::shapesScene(320, 240), nullptr, scattered, 5, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    odometry::TrackerDetectorParameters parameters;
    parameters.saveFeatureDetectorMask = true;
    parameters.maxTracks = c.maxTracks;
    const auto detector = tracker::createFastDetector(320, 240, parameters, c.cameraMask, 0);
    const auto image = util::Bitmap::fromOpenCV(c.picture);
    api::FrameVisualizationData payload;
    payload.detectionMasks.resize(1);
    const std::vector<cv::Point2f> found =
        detect(*detector, *image, c.existing, c.radius, &payload);

    std::vector<cv::KeyPoint> keypoints;
    cv::FastFeatureDetector::create(parameters.fastThreshold, true)
        ->detect(c.picture, keypoints, payload.detectionMasks[0]);
    std::stable_sort(
        keypoints.begin(), keypoints.end(), [](const cv::KeyPoint& a, const cv::KeyPoint& b) {
          return a.response > b.response;
        });
    std::vector<cv::Point2f> expected;
    cv::KeyPoint::convert(keypoints, expected);
    tracker::selectByMinimumDistance(expected, {}, c.radius, c.maxTracks);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(found, expected);
  }
}

// FAST returns the strongest corners first and drops any closer than the radius to a stronger
// one: at 4.47 pixels with radius 5 only the stronger stays, at exactly 5 both do.
TEST(FastDetector, ThinsCornersStrongestFirstByTheRadius) {
  odometry::TrackerDetectorParameters parameters;
  const auto detector = tracker::createFastDetector(64, 48, parameters, nullptr, 0);
  const auto close = dots({{20, 20, 120}, {24, 22, 250}});
  EXPECT_EQ(detect(*detector, *close, {}, 5), std::vector<cv::Point2f>({{24.0f, 22.0f}}));
  const auto apart = dots({{20, 20, 120}, {23, 24, 250}});
  EXPECT_EQ(detect(*detector, *apart, {}, 5),
            std::vector<cv::Point2f>({{23.0f, 24.0f}, {20.0f, 20.0f}}));
}

// The cap is `maxTracks` at the time of detection; 0 or less still returns the strongest corner.
TEST(FastDetector, CapsCornersAtTheCurrentMaxTracks) {
  odometry::TrackerDetectorParameters parameters;
  const auto detector = tracker::createFastDetector(64, 48, parameters, nullptr, 0);
  const auto image = dots({{10, 10, 100}, {30, 10, 200}, {50, 10, 150}, {10, 30, 250}});
  struct Case {
    int maxTracks;
    std::vector<cv::Point2f> expected;
  };
  const Case cases[] = {
      {2, {{10.0f, 30.0f}, {30.0f, 10.0f}}},
      {0, {{10.0f, 30.0f}}},
      {-3, {{10.0f, 30.0f}}},
      {10, {{10.0f, 30.0f}, {30.0f, 10.0f}, {50.0f, 10.0f}, {10.0f, 10.0f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxTracks);
    parameters.maxTracks = c.maxTracks;
    EXPECT_EQ(detect(*detector, *image), c.expected);
  }
}

// GFTT takes its cap and spacing from the parameters at creation.
TEST(GfttDetector, KeepsTheSettingsOfCreation) {
  odometry::TrackerDetectorParameters parameters;
  parameters.maxTracks = 2;
  parameters.gfttMinDistance = 0.0;
  const auto detector = tracker::createGfttDetector(64, 48, parameters, nullptr, 0);
  parameters.maxTracks = 10;
  const auto image = dots({{10, 10, 250}, {30, 10, 250}, {50, 10, 250}, {10, 30, 250}});
  EXPECT_EQ(detect(*detector, *image).size(), 2u);

  // 50 pixels at a 720-pixel shorter side are 3.3 pixels at 48: two dots 3 apart merge.
  parameters.gfttMinDistance = 50.0;
  const auto spaced = tracker::createGfttDetector(64, 48, parameters, nullptr, 0);
  const auto pair = dots({{20, 20, 250}, {23, 20, 250}, {40, 20, 250}});
  EXPECT_EQ(detect(*spaced, *pair).size(), 2u);
}

TEST(FeatureDetector, HasNoRendering) {
  const odometry::TrackerDetectorParameters parameters;
  const auto detector = tracker::FeatureDetector::create(64, 48, parameters, nullptr, 0);
  cv::Mat output;
  EXPECT_DEATH(detector->visualize(output), "Quillmere ERROR: not supported");
}

TEST(SelectByMinimumDistance, KeepsOrderedPointsAwayFromOthersAndEachOther) {
  struct Case {
    const char* name;
    std::vector<cv::Point2f> points;
    std::vector<cv::Point2f> others;
    int radius;
    int cap;
    std::vector<cv::Point2f> expected;
  };
  const Case cases[] = {
      {"close to an earlier point", {{0, 0}, {3, 3}, {5, 0}}, {}, 5, 10, {{0, 0}, {5, 0}}},
      {"close to a reference point", {{0, 0}, {10, 0}}, {{8, 0}}, 5, 10, {{0, 0}}},
      {"radius 0 keeps all", {{0, 0}, {0, 0}, {1, 1}}, {{0, 0}}, 0, 10, {{0, 0}, {0, 0}, {1, 1}}},
      {"negative radius keeps all", {{0, 0}, {0, 0}}, {}, -2, 10, {{0, 0}, {0, 0}}},
      {"cap", {{0, 0}, {10, 0}, {20, 0}}, {}, 5, 2, {{0, 0}, {10, 0}}},
      {"cap 0 examines one point", {{0, 0}, {10, 0}}, {}, 5, 0, {{0, 0}}},
      {"cap 0 with a rejected first point", {{0, 0}, {10, 0}}, {{1, 0}}, 5, 0, {}},
      {"rejections do not count to the cap",
       {{0, 0}, {1, 0}, {10, 0}},
       {},
       5,
       2,
       {{0, 0}, {10, 0}}},
      {"no points", {}, {{0, 0}}, 5, 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<cv::Point2f> points = c.points;
    tracker::selectByMinimumDistance(points, c.others, c.radius, c.cap);
    EXPECT_EQ(points, c.expected);
  }
}

}  // namespace
