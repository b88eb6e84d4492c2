#include "tracker/subpixel_refinement.hpp"

#include "codegen/tracker_optical_flow_parameters.hpp"
#include "tracker/test_images.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <functional>
#include <string>
#include <vector>

namespace {

// A grey image of 80 x 60 pixels, 200 where `bright` holds and 40 elsewhere, each pixel the
// average of 8 x 8 samples so that edges fall between pixel centres.
cv::Mat render(const std::function<bool(double, double)>& bright) {
  constexpr int kSamples = 8;
  cv::Mat image(60, 80, CV_8UC1);
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x) {
      int inside = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          inside += bright(x - 0.5 + (sx + 0.5) / kSamples, y - 0.5 + (sy + 0.5) / kSamples);
        }
      }
      image.at<uchar>(y, x) =
          cv::saturate_cast<uchar>(40.0 + 160.0 * inside / (kSamples * kSamples));
    }
  }
  return image;
}

// A wedge 15 pixels long whose apex is at (apexX, apexY), opening towards increasing x (or
// decreasing x when `openRight` is false): its two edges meet at the apex, where refinement
// converges.
std::function<bool(double, double)> wedge(double apexX, double apexY, bool openRight) {
  return [=](double x, double y) {
    const double along = openRight ? x - apexX : apexX - x;
    return along > 0.0 && along < 15.0 && std::abs(y - apexY) < 0.6 * along;
  };
}

TEST(SubpixelRefiner, MovesACornerToItsSubPixelPosition) {
  const odometry::TrackerOpticalFlowParameters parameters;
  const auto refiner = tracker::SubpixelRefiner::create(parameters);
  // The corner of a bright quadrant, between pixel centres.
  const cv::Mat image = render([](double x, double y) { return x > 40.3 && y > 30.6; });
  std::vector<cv::Point2f> points = {{40.0f, 31.0f}};
  refiner->refine(image, points);
  EXPECT_NEAR(points[0].x, 40.3, 0.1);
  EXPECT_NEAR(points[0].y, 30.6, 0.1);
}

// Corners whose refinement leaves the image keep their detected positions; the others are
// refined; none is dropped or reordered.
TEST(SubpixelRefiner, KeepsDetectedPositionsOfCornersRefinedOutOfTheImage) {
  const odometry::TrackerOpticalFlowParameters parameters;
  const auto refiner = tracker::SubpixelRefiner::create(parameters);
  const auto leftApex = wedge(-2.5, 20.0, true);
  const auto rightApex = wedge(81.5, 40.0, false);
  const auto inner = wedge(60.25, 12.0, false);
  const cv::Mat image =
      render([&](double x, double y) { return leftApex(x, y) || rightApex(x, y) || inner(x, y); });
  std::vector<cv::Point2f> points = {{1.0f, 20.0f}, {58.0f, 12.0f}, {78.0f, 40.0f}};
  refiner->refine(image, points);
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0], cv::Point2f(1.0f, 20.0f));
  // Refined towards its apex (a sharp wedge's tip is blurred by the pixels, so not onto it).
  EXPECT_GT(points[1].x, 59.0f);
  EXPECT_LT(points[1].x, 61.0f);
  EXPECT_NEAR(points[1].y, 12.0, 0.15);
  EXPECT_EQ(points[2], cv::Point2f(78.0f, 40.0f));
}

// What the refiner must give: cv::cornerSubPix without a dead zone, then the detected position
// back for every corner refined out of the image.
std::vector<cv::Point2f> openCvRefinement(
    const cv::Mat& image,
    const std::vector<cv::Point2f>& points,
    const odometry::TrackerOpticalFlowParameters& parameters) {
  std::vector<cv::Point2f> refined = points;
  const int halfWindow = parameters.subPixWindowSize;
  cv::cornerSubPix(image,
                   refined,
                   cv::Size(halfWindow, halfWindow),
                   cv::Size(-1, -1),
                   cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS,
                                    parameters.subPixMaxIter,
                                    parameters.subPixEpsilon));
  for (std::size_t i = 0; i < refined.size(); ++i) {
    const cv::Point2f& p = refined[i];
    if (!(p.x >= 0.0f && p.x < image.cols && p.y >= 0.0f && p.y < image.rows)) {
      refined[i] = points[i];
    }
  }
  return refined;
}

// Corners where a detector finds them, and starting points on a grid that are not corners at all
// (flat spots, straight edges, blobs) or lie at and next to the border, where the window reaches
// out of the image and corners get refined out of it.
std::vector<cv::Point2f> startingPoints(const cv::Mat& image) {
  std::vector<cv::KeyPoint> keyPoints;
  cv::FAST(image, keyPoints, 20, true);
  std::vector<cv::Point2f> points;
  cv::KeyPoint::convert(keyPoints, points);
  for (float y = 0.0f; y < image.rows; y += 6.5f) {
    for (float x = 0.0f; x < image.cols; x += 7.25f) points.emplace_back(x, y);
  }
  points.emplace_back(image.cols - 1.0f, image.rows - 1.0f);
  points.emplace_back(image.cols - 0.5f, 0.0f);
  return points;
}

// The refiner computes what cv::cornerSubPix computes, operation by operation, so every corner
// must come out bit for bit the same: on real-looking pictures and synthetic shapes, with windows
// from the smallest up, and with iteration limits and tolerances that stop refinement after one
// step, while corners still move, at OpenCV's cap (150 asks for more than it allows), or only
// when a step is exactly zero.
TEST(SubpixelRefiner, EqualsOpenCvCornerRefinement) {
  const cv::Mat quadrant = render([](double x, double y) { return x > 40.3 && y > 30.6; });
  // Straight edges give a singular system at the first step (the diagonal one up to rounding).
  const cv::Mat edges =
      render([](double x, double y) { return y > 20.4 || (x + y > 70.2 && y <= 20.4); });
  const cv::Mat blob = render(
      [](double x, double y) { return (x - 30.2) * (x - 30.2) + (y - 25.7) * (y - 25.7) < 12.0; });
  // A diagonal step of one grey level: from this start the system's determinant is below 1e-14
  // but not zero, and refinement goes on.
  cv::Mat faintEdge(40, 40, CV_8UC1);
  for (int y = 0; y < faintEdge.rows; ++y) {
    for (int x = 0; x < faintEdge.cols; ++x) faintEdge.at<uchar>(y, x) = x + y > 31.7319 ? 89 : 88;
  }
  const struct {
    std::string name;
    cv::Mat image;
    std::vector<cv::Point2f> morePoints;
  } pictures[] = {
      {"noise texture", test_images::noiseTexture(160, 120), {}},
      {"shapes", test_images::shapesScene(160, 120, 3), {}},
      {"quadrant", quadrant, {}},
      {"edges", edges, {}},
      {"blob", blob, {}},
      {"flat", cv::Mat(60, 80, CV_8UC1, cv::Scalar(90)), {}},
      {"faint edge", faintEdge, {{27.2057076f, 19.0251293f}}},
  };
  const struct {
    int halfWindow;
    int maxIterations;
    double epsilon;
  } settings[] = {
      {7, 20, 0.03},
      {7, 1, 0.03},
      {7, 4, 0.03},
      {7, 150, 0.0},
      {7, 0, 0.03},
      {7, 20, 0.5},
      {1, 20, 0.03},
      {3, 20, 0.03},
      {10, 20, 0.01},
      {5, 20, -1.0},
  };
  for (const auto& picture : pictures) {
    std::vector<cv::Point2f> points = startingPoints(picture.image);
    points.insert(points.end(), picture.morePoints.begin(), picture.morePoints.end());
    for (const auto& setting : settings) {
      odometry::TrackerOpticalFlowParameters parameters;
      parameters.subPixWindowSize = setting.halfWindow;
      parameters.subPixMaxIter = setting.maxIterations;
      parameters.subPixEpsilon = setting.epsilon;
      const auto refiner = tracker::SubpixelRefiner::create(parameters);
      std::vector<cv::Point2f> refined = points;
      refiner->refine(picture.image, refined);
      const std::vector<cv::Point2f> expected = openCvRefinement(picture.image, points, parameters);
      int different = 0;
      for (std::size_t i = 0; i < points.size(); ++i) {
        if (refined[i] != expected[i] && different++ < 3) {
          ADD_FAILURE() << picture.name << ", half window " << setting.halfWindow << ", "
                        << setting.maxIterations << " iterations, epsilon " << setting.epsilon
                        << ": from " << points[i] << " to " << refined[i] << ", OpenCV "
                        << expected[i];
        }
      }
    }
  }
}

// The refiner keeps its buffers between calls: a call with another picture or window must not
// use what the call before sampled or weighed.
TEST(SubpixelRefiner, FollowsChangedPicturesAndWindows) {
  odometry::TrackerOpticalFlowParameters parameters;
  const auto refiner = tracker::SubpixelRefiner::create(parameters);
  const cv::Mat shapes = test_images::shapesScene(160, 120, 5);
  // The same picture moved by a pixel: corners at the same places, other pixels under them.
  const cv::Mat moved = test_images::shapesScene(160, 120, 5)(cv::Rect(1, 0, 159, 120)).clone();
  // Each call starts with points near the top left corner, then moves over the picture.
  std::vector<cv::Point2f> points = {{12.3f, 12.6f}, {13.0f, 11.0f}};
  const std::vector<cv::Point2f> more = startingPoints(shapes);
  points.insert(points.end(), more.begin(), more.end());
  const struct {
    const cv::Mat* image;
    int halfWindow;
  } calls[] = {{&shapes, 7}, {&moved, 7}, {&moved, 3}, {&shapes, 3}, {&shapes, 7}};
  for (const auto& call : calls) {
    parameters.subPixWindowSize = call.halfWindow;
    std::vector<cv::Point2f> refined = points;
    refiner->refine(*call.image, refined);
    EXPECT_EQ(refined, openCvRefinement(*call.image, points, parameters)) << call.halfWindow;
  }
}

// Images cv::cornerSubPix refuses are refused the same way.
TEST(SubpixelRefiner, RefusesImagesOpenCvRefuses) {
  const odometry::TrackerOpticalFlowParameters parameters;
  const auto refiner = tracker::SubpixelRefiner::create(parameters);
  // The default half window of 7 needs 19 x 19 pixels.
  const cv::Mat refused[] = {
      cv::Mat(),
      cv::Mat(18, 40, CV_8UC1, cv::Scalar(0)),
      cv::Mat(40, 18, CV_8UC1, cv::Scalar(0)),
      cv::Mat(40, 40, CV_8UC3, cv::Scalar(0)),
      cv::Mat(40, 40, CV_32FC1, cv::Scalar(0)),
  };
  for (const cv::Mat& image : refused) {
    std::vector<cv::Point2f> points = {{9.0f, 9.0f}};
    EXPECT_THROW(refiner->refine(image, points), cv::Exception) << image.size << image.type();
  }
  std::vector<cv::Point2f> points = {{9.0f, 9.0f}};
  EXPECT_NO_THROW(refiner->refine(cv::Mat(19, 19, CV_8UC1, cv::Scalar(0)), points));
}

// No points: nothing is looked at, so not even an empty image is refused.
TEST(SubpixelRefiner, LeavesAnEmptyListAlone) {
  const odometry::TrackerOpticalFlowParameters parameters;
  const auto refiner = tracker::SubpixelRefiner::create(parameters);
  std::vector<cv::Point2f> points;
  refiner->refine(cv::Mat(), points);
  EXPECT_TRUE(points.empty());
}

}  // namespace
