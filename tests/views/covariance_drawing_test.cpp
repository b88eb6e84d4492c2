#include "views/covariance_drawing.hpp"

#include "codegen/odometry_trail_parameters.hpp"
#include "odometry/ekf_state_layout.hpp"

#include <Eigen/Core>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <vector>

namespace {

// The shade of cell (row, column): its pixel away from the cell's top and left edges, where the
// block lines lie.
float cell(const cv::Mat& image, int row, int column) {
  return image.at<float>(10 * row + 5, 10 * column + 5);
}

// The rows at which a black line crosses column `x`, read down a column that is white elsewhere.
std::vector<int> lineRows(const cv::Mat& image, int x) {
  std::vector<int> rows;
  for (int y = 0; y < image.rows; ++y) {
    if (image.at<float>(y, x) == 0.0f) rows.push_back(y);
  }
  return rows;
}

// The default layout (time shift estimated, no accelerometer transform, 20 trail poses, no map)
// has 157 entries; the image shows the first 47 with lines at the block starts and the first
// four trail poses.
TEST(DrawCovarianceMatrix, ShowsTheLeadingEntriesWithBlockLines) {
  const odometry::EkfStateLayout layout{odometry::OdometryTrailParameters()};
  const Eigen::MatrixXd covariance = Eigen::MatrixXd::Constant(157, 157, 1e-13);
  cv::Mat image;
  api::drawCovarianceMatrix(image, covariance, 157, false, &layout);
  ASSERT_EQ(image.type(), CV_32FC1);
  EXPECT_EQ(image.size(), cv::Size(470, 470));
  EXPECT_EQ(lineRows(image, 5),
            (std::vector<int>{0, 30, 60, 100, 130, 160, 170, 240, 310, 380, 450}));
  EXPECT_EQ(lineRows(image.t(), 5), lineRows(image, 5));

  cv::Mat plain;
  api::drawCovarianceMatrix(plain, covariance, 157, false, nullptr);
  EXPECT_EQ(cv::countNonZero(plain != 1.0f), 0);
}

// 1e-12 and below white, 0.1 and above black, a logarithmic ramp between; with the correlation
// flag one minus the absolute correlation.
TEST(DrawCovarianceMatrix, ShadesMagnitudesAndCorrelations) {
  Eigen::MatrixXd covariance = Eigen::MatrixXd::Identity(3, 3);
  covariance(0, 1) = covariance(1, 0) = 1e-13;
  covariance(0, 2) = covariance(2, 0) = -0.5;
  covariance(1, 2) = 1e-6;
  covariance(2, 1) = 0.0;
  cv::Mat image;
  api::drawCovarianceMatrix(image, covariance, 3, false, nullptr);
  ASSERT_EQ(image.size(), cv::Size(30, 30));
  EXPECT_FLOAT_EQ(cell(image, 0, 1), 1.0f);
  EXPECT_FLOAT_EQ(cell(image, 1, 2), 5.0f / 11.0f);
  EXPECT_FLOAT_EQ(cell(image, 0, 2), 0.0f);
  EXPECT_FLOAT_EQ(cell(image, 2, 1), 1.0f);

  api::drawCovarianceMatrix(image, covariance, 3, true, nullptr);
  EXPECT_FLOAT_EQ(cell(image, 0, 0), 0.0f);
  EXPECT_FLOAT_EQ(cell(image, 0, 2), 0.5f);
}

// After the 47 leading entries come at most three hybrid-map points (whole ones), from the first
// map point's index on, with a line at each.
TEST(DrawCovarianceMatrix, AppendsUpToThreeMapPoints) {
  struct Case {
    const char* name;
    int trailLength;
    int mapPoints;
    int extra;  // entries beyond the map points, as when N - b is not a multiple of 3
    int size;
    std::vector<int> lastLines;
  };
  const Case cases[] = {
      {"five points", 10, 5, 0, 560, {450, 470, 500, 530}},
      {"two points", 10, 2, 0, 530, {450, 470, 500}},
      {"seven entries", 10, 2, 1, 530, {450, 470, 500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    odometry::OdometryTrailParameters parameters;
    parameters.cameraTrailLength = c.trailLength;
    parameters.hybridMapSize = c.mapPoints;
    const int firstMapPoint = 17 + 7 * c.trailLength;
    const int size = firstMapPoint + 3 * c.mapPoints + c.extra;
    Eigen::MatrixXd covariance = Eigen::MatrixXd::Constant(size, size, 1e-13);
    // The first map point's variance shows in the first appended cell.
    covariance(firstMapPoint, firstMapPoint) = 1.0;
    cv::Mat image;
    const odometry::EkfStateLayout layout(parameters);
    api::drawCovarianceMatrix(image, covariance, firstMapPoint, false, &layout);
    EXPECT_EQ(image.size(), cv::Size(c.size, c.size));
    EXPECT_FLOAT_EQ(cell(image, 47, 47), 0.0f);
    EXPECT_FLOAT_EQ(cell(image, 48, 48), 1.0f);
    std::vector<int> rows = lineRows(image, 5);
    rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(c.lastLines.size()));
    EXPECT_EQ(rows, c.lastLines);
  }
}

// A filter smaller than 47 entries is shown whole; the appended map-point entries repeat some.
TEST(DrawCovarianceMatrix, ShowsASmallFilterWhole) {
  const Eigen::MatrixXd covariance = Eigen::MatrixXd::Identity(12, 12);
  cv::Mat image;
  api::drawCovarianceMatrix(image, covariance, 6, false, nullptr);
  EXPECT_EQ(image.size(), cv::Size(180, 180));
  EXPECT_FLOAT_EQ(cell(image, 12, 6), 0.0f);
}

}  // namespace
