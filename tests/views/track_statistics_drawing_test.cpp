#include "views/track_statistics_drawing.hpp"

#include "tracker/feature_grid.hpp"
#include "tracker/visual_update_track.hpp"

#include <Eigen/Core>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <vector>

namespace {

tracker::TrackStatistics statistics(int rows, int columns) {
  tracker::TrackStatistics result;
  result.cellWidth = 64.0;
  result.cellHeight = 60.0;
  for (Eigen::MatrixXd* block :
       {&result.allOrigin, &result.allLost, &result.recentOrigin, &result.recentLost}) {
    block->setZero(rows, columns);
  }
  return result;
}

// Four blocks of R rows stacked: recent origin, recent lost, all origin, all lost. Cells are
// a fifth of their size: 12.8 x 12 pixels here.
TEST(DrawTrackStatistics, StacksFourBlocksEachNormalisedByItsOwnMaximum) {
  tracker::TrackStatistics input = statistics(9, 15);
  input.allOrigin(2, 3) = 4.0;
  input.allOrigin(0, 0) = 1.0;
  input.recentLost(8, 14) = 0.5;
  cv::Mat target(5, 5, CV_8UC3);
  api::drawTrackStatistics(target, input);
  ASSERT_EQ(target.type(), CV_32FC1);
  EXPECT_EQ(target.size(), cv::Size(192, 432));
  const auto cellValue = [&target](int block, int row, int column) {
    return target.at<float>(block * 108 + row * 12 + 6, column * 64 / 5 + 6);
  };
  EXPECT_FLOAT_EQ(cellValue(2, 2, 3), 1.0f);
  EXPECT_FLOAT_EQ(cellValue(2, 0, 0), 0.25f);
  EXPECT_FLOAT_EQ(cellValue(1, 8, 14), 1.0f);
  EXPECT_FLOAT_EQ(cellValue(0, 8, 14), 0.0f);
  // Separator lines at each quarter of the height.
  for (int i = 1; i <= 3; ++i) EXPECT_FLOAT_EQ(target.at<float>(108 * i, 100), 1.0f) << i;
}

TEST(DrawTrackStatistics, EmptyStatisticsShowOnlyLinesAndLabels) {
  cv::Mat target;
  api::drawTrackStatistics(target, statistics(9, 15));
  const int lit = cv::countNonZero(target);
  // Three full-width lines of 192 pixels, plus the labels' strokes in the top-left corners.
  EXPECT_GT(lit, 3 * 192);
  EXPECT_EQ(cv::countNonZero(target(cv::Rect(150, 30, 40, 70))), 0);
}

// On a 1280 x 720 image the first circle has radius 10 and the others 4; 320 x 240 gives 3 (2.5
// rounds away from zero) and 1; 200 x 100 gives 2 and 1.
TEST(DrawTrackTrail, ScalesItsCirclesWithTheImage) {
  struct Case {
    int width;
    int height;
    int firstRadius;
    int smallRadius;
  };
  for (const Case& c : {Case{1280, 720, 10, 4}, Case{320, 240, 3, 1}, Case{200, 100, 2, 1}}) {
    SCOPED_TRACE(c.width);
    cv::Mat image(c.height, c.width, CV_8UC3, cv::Scalar::all(0));
    Eigen::VectorXd points(4);
    points << 50, 50, 80, 50;
    api::drawTrackTrail(image, points, cv::Scalar(255, 255, 255));
    // The circles cross the row of the points at their radii; the segment joins the centres.
    EXPECT_EQ(image.at<cv::Vec3b>(50 - c.firstRadius, 50)[0], 255);
    EXPECT_EQ(image.at<cv::Vec3b>(50 - c.firstRadius - 1, 50)[0], 0);
    EXPECT_EQ(image.at<cv::Vec3b>(50 - c.smallRadius, 80)[0], 255);
    EXPECT_EQ(image.at<cv::Vec3b>(50 - c.smallRadius - 1, 80)[0], 0);
    EXPECT_EQ(image.at<cv::Vec3b>(50, 65)[0], 255);
  }
}

// (0, 0) marks a pose without a point: it gets no circle, and segments skip it; a leading one
// leaves the trail without segments.
TEST(DrawTrackTrail, SkipsPosesWithoutAPoint) {
  struct Case {
    const char* name;
    std::vector<double> points;
    bool segment;  // a segment crosses (65, 50)
  };
  const Case cases[] = {
      {"gap between two points", {50, 50, 0, 0, 80, 50}, true},
      {"leading gap", {0, 0, 50, 50, 80, 50}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat image(100, 200, CV_8UC3, cv::Scalar::all(0));
    const Eigen::VectorXd points = Eigen::Map<const Eigen::VectorXd>(
        c.points.data(), static_cast<Eigen::Index>(c.points.size()));
    api::drawTrackTrail(image, points, cv::Scalar(255, 255, 255));
    EXPECT_EQ(image.at<cv::Vec3b>(50, 65)[0] == 255, c.segment);
    EXPECT_EQ(image.at<cv::Vec3b>(0, 0)[0], 0);
  }
}

// The projected trail takes the colour of the first rule that holds; a failed triangulation
// shows only its observed points. The image starts (1, 1, 1), so that nothing drawn is told from
// the black of a used track.
TEST(DrawVisualUpdateTrack, ColoursTracksByWhatTheUpdateDid) {
  const cv::Vec3b white(255, 255, 255);
  const cv::Vec3b nothing(1, 1, 1);
  struct Case {
    const char* name;
    int residualError;
    std::uint8_t pointSource;
    int selection;
    bool passed;
    bool blacklisted;
    bool secondCamera;
    cv::Vec3b projected;
    cv::Vec3b observed;
  };
  const Case cases[] = {
      {"failed triangulation", 0, 5, 1, true, false, false, nothing, {170, 0, 0}},
      {"map point", 3, 1, 1, false, true, false, {0, 255, 0}, white},
      {"residual error", 3, 0, 1, false, true, false, {50, 50, 50}, white},
      {"rejected", 0, 0, 1, false, true, false, {0, 0, 255}, white},
      {"blacklisted", 0, 0, 1, true, true, false, {100, 0, 100}, white},
      {"map selection", 0, 0, 2, true, false, false, {0, 255, 0}, white},
      // Selection 0 without a second camera: the other camera's list holds no points.
      {"single camera", 0, 0, 0, true, false, false, {255, 128, 0}, white},
      {"used", 0, 0, 1, true, false, false, {0, 0, 0}, white},
      {"second camera", 0, 0, 1, false, false, true, {0, 0, 255}, white},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::VisualUpdateTrack track;
    track.residualError = c.residualError;
    track.pointSource = c.pointSource;
    track.observationSelection = c.selection;
    track.passedTest = c.passed;
    track.blacklisted = c.blacklisted;
    for (std::size_t slot = 0; slot < 2; ++slot) {
      track.projectedPoints[slot].setZero(4);
      track.observedPoints[slot].setZero(4);
    }
    const std::size_t slot = c.secondCamera ? 1 : 0;
    track.projectedPoints[slot] << 20, 20, 0, 0;
    track.observedPoints[slot] << 60, 20, 0, 0;
    cv::Mat image(40, 100, CV_8UC3, cv::Scalar::all(1));
    api::drawVisualUpdateTrack(image, track, c.secondCamera);
    // Radius-2 circles at the points of this 100-pixel image.
    EXPECT_EQ(image.at<cv::Vec3b>(18, 20), c.projected);
    EXPECT_EQ(image.at<cv::Vec3b>(18, 60), c.observed);
  }
}

}  // namespace
