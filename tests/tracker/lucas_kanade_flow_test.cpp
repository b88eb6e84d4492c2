#include "tracker/lucas_kanade_flow.hpp"

#include "tracker/test_images.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/video/tracking.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace {

using tracker::LucasKanadeSettings;

std::vector<cv::Mat> pyramid(const cv::Mat& image, int window, int maxLevel) {
  std::vector<cv::Mat> levels;
  cv::buildOpticalFlowPyramid(image,
                              levels,
                              cv::Size(window, window),
                              maxLevel,
                              true,
                              cv::BORDER_REFLECT_101,
                              cv::BORDER_CONSTANT,
                              true);
  return levels;
}

struct Result {
  std::vector<cv::Point2f> points;
  std::vector<unsigned char> found;
};

Result openCvFlow(const std::vector<cv::Mat>& previous,
                  const std::vector<cv::Mat>& next,
                  const std::vector<cv::Point2f>& points,
                  const std::vector<cv::Point2f>& starts,
                  const LucasKanadeSettings& settings) {
  Result result;
  result.points = starts;
  cv::calcOpticalFlowPyrLK(previous,
                           next,
                           points,
                           result.points,
                           result.found,
                           cv::noArray(),
                           cv::Size(settings.window, settings.window),
                           settings.maxLevel,
                           cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS,
                                            settings.maxIterations,
                                            settings.epsilon),
                           settings.useInitialFlow ? cv::OPTFLOW_USE_INITIAL_FLOW : 0,
                           settings.minEigThreshold);
  return result;
}

bool sameBits(const cv::Point2f& a, const cv::Point2f& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The picture moved by an integer shift (what leaves on one side is filled by reflection), its
// grey levels scaled by `gain`.
cv::Mat moved(const cv::Mat& image, int dx, int dy, double gain) {
  cv::Mat padded;
  const int margin = 20;
  cv::copyMakeBorder(image, padded, margin, margin, margin, margin, cv::BORDER_REFLECT_101);
  cv::Mat result;
  padded(cv::Rect(margin - dx, margin - dy, image.cols, image.rows)).convertTo(result, CV_8U, gain);
  return result;
}

// Black and white squares of 3 pixels: the largest gradients and differences there are, so that
// the window sums pass the range where single precision counts exactly.
cv::Mat checkerboard(int width, int height) {
  cv::Mat image(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) image.at<uchar>(y, x) = (x / 3 + y / 3) % 2 == 0 ? 0 : 255;
  }
  return image;
}

// Corners a detector finds, a grid reaching the border and points just inside and outside it,
// some with windows out to the far end of the padding.
std::vector<cv::Point2f> startingPoints(const cv::Mat& image) {
  std::vector<cv::KeyPoint> keyPoints;
  cv::FAST(image, keyPoints, 20, true);
  std::vector<cv::Point2f> points;
  cv::KeyPoint::convert(keyPoints, points);
  if (points.size() > 150) points.resize(150);
  for (float y = 0.0f; y < image.rows; y += 9.5f) {
    for (float x = 0.0f; x < image.cols; x += 10.25f) points.emplace_back(x, y);
  }
  const float right = static_cast<float>(image.cols);
  const float bottom = static_cast<float>(image.rows);
  const cv::Point2f edges[] = {{right - 1.0f, bottom - 1.0f},
                               {right - 0.01f, bottom - 0.5f},
                               {right - 4.3f, bottom - 2.7f},
                               {0.0f, bottom - 1.0f},
                               {right - 1.0f, 0.0f},
                               {-0.5f, 10.0f},
                               {-7.0f, -7.0f},
                               {right + 3.0f, 40.0f},
                               {50.0f, bottom + 20.0f},
                               // Windows reaching the last padding row and column.
                               {right + 4.9f, bottom + 4.9f},
                               {right + 4.5f, bottom + 3.0f},
                               {-5.5f, -5.5f}};
  points.insert(points.end(), std::begin(edges), std::end(edges));
  return points;
}

// Starts near where each point went, some far off and some outside the image.
std::vector<cv::Point2f> initialFlow(const std::vector<cv::Point2f>& points,
                                     const cv::Point2f& shift) {
  std::vector<cv::Point2f> starts;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const float wobble = static_cast<float>(static_cast<int>(i % 7) - 3) * 0.35f;
    cv::Point2f start = points[i] + shift + cv::Point2f(wobble, -0.5f * wobble);
    if (i % 23 == 5) start += cv::Point2f(25.0f, -18.0f);
    if (i % 31 == 7) start = cv::Point2f(-30.0f, start.y);
    starts.push_back(start);
  }
  return starts;
}

// Every position and flag must equal OpenCV's bit for bit: over smooth and fine textures, shapes
// under a gain change, a checkerboard whose sums OpenCV rounds, and a flat picture; windows
// narrower than a vector register, with and without leftover columns, and wider than the
// integer sums allow; no pyramid, pyramids shallower than asked for, and full ones; no, one,
// few and capped iterations, and tolerances that never or soon stop; thresholds that refuse
// nothing, flat windows or most windows; with and without starts. One flow serves the whole
// table, so stale window buffers of an earlier call would show.
TEST(LucasKanadeFlow, EqualsOpenCvFlow) {
  const int width = 160;
  const int height = 120;
  const cv::Mat shapes = test_images::shapesScene(width, height, 4);
  const cv::Mat board = checkerboard(width, height);
  const struct {
    std::string name;
    cv::Mat previous;
    cv::Mat next;
    cv::Point2f shift;
  } pictures[] = {
      {"smooth texture",
       test_images::noiseTexture(width, height),
       test_images::noiseTexture(width, height, 2.5, -1.25),
       {2.5f, -1.25f}},
      {"fine texture",
       test_images::noiseTexture(width, height, 0.0, 0.0, 3, 0.3),
       test_images::noiseTexture(width, height, 5.75, 3.5, 3, 0.3),
       {5.75f, 3.5f}},
      {"shapes, darker", shapes, moved(shapes, 3, -2, 0.85), {3.0f, -2.0f}},
      {"checkerboard", board, moved(board, 1, 1, 0.9), {1.0f, 1.0f}},
      {"flat",
       cv::Mat(height, width, CV_8UC1, cv::Scalar(90)),
       cv::Mat(height, width, CV_8UC1, cv::Scalar(95)),
       {0.0f, 0.0f}},
  };
  struct Setting {
    int window;
    int pyramidLevels;
    int maxLevel;
    int maxIterations;
    double epsilon;
    double minEigThreshold;
  };
  const Setting settings[] = {
      {11, 3, 3, 20, 0.03, 0.001},
      {11, 3, 3, 1, 0.03, 0.001},
      {11, 3, 3, 0, 0.03, 0.001},
      {11, 3, 3, 150, 0.0, 0.001},
      {11, 3, 0, 20, 0.03, 0.001},
      {11, 1, 3, 20, 0.5, 0.001},
      {11, 3, 2, 20, -1.0, 0.0},
      {11, 3, 3, 20, 0.03, 0.05},
      {3, 2, 2, 20, 0.03, 0.001},
      {4, 3, 3, 20, 0.03, 1e-4},
      {8, 3, 3, 20, 0.03, 0.001},
      {9, 3, 3, 20, 0.01, 0.001},
      {16, 3, 3, 20, 0.03, 0.001},
      {21, 2, 2, 30, 0.01, 0.001},
  };
  const auto flow = tracker::LucasKanadeFlow::create();
  for (const auto& picture : pictures) {
    const std::vector<cv::Point2f> points = startingPoints(picture.previous);
    for (const Setting& setting : settings) {
      const std::vector<cv::Mat> previous =
          pyramid(picture.previous, setting.window, setting.pyramidLevels);
      const std::vector<cv::Mat> next =
          pyramid(picture.next, setting.window, setting.pyramidLevels);
      for (const bool useInitialFlow : {false, true}) {
        LucasKanadeSettings lucasKanade;
        lucasKanade.window = setting.window;
        lucasKanade.maxLevel = setting.maxLevel;
        lucasKanade.maxIterations = setting.maxIterations;
        lucasKanade.epsilon = setting.epsilon;
        lucasKanade.minEigThreshold = setting.minEigThreshold;
        lucasKanade.useInitialFlow = useInitialFlow;
        const std::vector<cv::Point2f> starts =
            useInitialFlow ? initialFlow(points, picture.shift) : std::vector<cv::Point2f>();
        Result ours;
        ours.points = starts;
        flow->track(previous, next, points, ours.points, ours.found, lucasKanade);
        const Result expected = openCvFlow(previous, next, points, starts, lucasKanade);
        ASSERT_EQ(ours.points.size(), points.size());
        ASSERT_EQ(ours.found.size(), points.size());
        int different = 0;
        for (std::size_t i = 0; i < points.size(); ++i) {
          if ((!sameBits(ours.points[i], expected.points[i]) ||
               ours.found[i] != expected.found[i]) &&
              different++ < 3) {
            ADD_FAILURE() << picture.name << ", window " << setting.window << ", levels "
                          << setting.pyramidLevels << "/" << setting.maxLevel << ", "
                          << setting.maxIterations << " iterations, epsilon " << setting.epsilon
                          << ", threshold " << setting.minEigThreshold
                          << (useInitialFlow ? ", with starts" : "") << ": from " << points[i]
                          << " to " << ours.points[i] << " (" << int(ours.found[i]) << "), OpenCV "
                          << expected.points[i] << " (" << int(expected.found[i]) << ")";
          }
        }
      }
    }
  }
}

// The previous pyramid's first level may be the caller's picture itself, inside a larger buffer
// that pads it; points at its far corner must not read past that buffer.
TEST(LucasKanadeFlow, TracksOnAPictureThatPadsItsOwnBuffer) {
  const int window = 11;
  const cv::Mat texture = test_images::noiseTexture(96, 64, 0.0, 0.0, 7, 0.5);
  cv::Mat buffer;
  cv::copyMakeBorder(texture, buffer, window, window, window, window, cv::BORDER_REFLECT_101);
  const cv::Mat inside = buffer(cv::Rect(window, window, texture.cols, texture.rows));
  const std::vector<cv::Mat> previous = pyramid(inside, window, 2);
  ASSERT_EQ(previous[0].data, inside.data);
  const std::vector<cv::Mat> next = pyramid(moved(texture, -1, -1, 1.0), window, 2);
  const std::vector<cv::Point2f> points = {
      {95.0f, 63.0f}, {95.9f, 63.9f}, {90.5f, 60.25f}, {0.0f, 0.0f}, {48.0f, 32.0f}};
  LucasKanadeSettings settings;
  settings.window = window;
  settings.maxLevel = 2;
  settings.maxIterations = 20;
  settings.epsilon = 0.03;
  settings.minEigThreshold = 0.001;
  const auto flow = tracker::LucasKanadeFlow::create();
  Result ours;
  flow->track(previous, next, points, ours.points, ours.found, settings);
  const Result expected = openCvFlow(previous, next, points, {}, settings);
  EXPECT_EQ(ours.found, expected.found);
  ASSERT_EQ(ours.points.size(), points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    EXPECT_TRUE(sameBits(ours.points[i], expected.points[i]))
        << points[i] << ": " << ours.points[i] << ", OpenCV " << expected.points[i];
  }
}

// What OpenCV refuses, and a previous pyramid without derivatives, which OpenCV would derive
// anew on every call.
TEST(LucasKanadeFlow, RefusesUnusableInputs) {
  const cv::Mat texture = test_images::noiseTexture(64, 48);
  const std::vector<cv::Mat> padded = pyramid(texture, 11, 2);
  const std::vector<cv::Mat> narrow = pyramid(texture, 5, 2);
  const std::vector<cv::Mat> smaller = pyramid(test_images::noiseTexture(60, 48), 11, 2);
  std::vector<cv::Mat> withoutDerivatives;
  cv::buildOpticalFlowPyramid(texture, withoutDerivatives, cv::Size(11, 11), 2, false);
  LucasKanadeSettings good;
  good.window = 11;
  good.maxLevel = 2;
  good.maxIterations = 20;
  good.epsilon = 0.03;
  const struct {
    std::string name;
    const std::vector<cv::Mat>* previous;
    const std::vector<cv::Mat>* next;
    int window;
    int maxLevel;
  } cases[] = {
      {"window of 2", &padded, &padded, 2, 2},
      {"negative level", &padded, &padded, 11, -1},
      {"previous padded for a smaller window", &narrow, &padded, 11, 2},
      {"next padded for a smaller window", &padded, &narrow, 11, 2},
      {"different sizes", &padded, &smaller, 11, 2},
      {"no derivatives", &withoutDerivatives, &padded, 11, 2},
  };
  const auto flow = tracker::LucasKanadeFlow::create();
  for (const auto& c : cases) {
    LucasKanadeSettings settings = good;
    settings.window = c.window;
    settings.maxLevel = c.maxLevel;
    std::vector<cv::Point2f> points = {{30.0f, 20.0f}};
    std::vector<cv::Point2f> moved;
    std::vector<unsigned char> found;
    EXPECT_THROW(flow->track(*c.previous, *c.next, points, moved, found, settings), cv::Exception)
        << c.name;
  }
}

TEST(LucasKanadeFlow, EmptiesItsOutputsForNoPoints) {
  const std::vector<cv::Mat> levels = pyramid(test_images::noiseTexture(64, 48), 11, 1);
  LucasKanadeSettings settings;
  settings.window = 11;
  settings.maxLevel = 1;
  std::vector<cv::Point2f> moved = {{1.0f, 2.0f}};
  std::vector<unsigned char> found = {1, 1};
  tracker::LucasKanadeFlow::create()->track(levels, levels, {}, moved, found, settings);
  EXPECT_TRUE(moved.empty());
  EXPECT_TRUE(found.empty());
}

}  // namespace
