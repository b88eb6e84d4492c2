/*
 * Drives the video, track statistics, covariance and pose views through FakeSession and synthetic
 * outputs, and checks when each one draws, is ready and sizes its target. The usual path is update
 * with an output, then draw into a bitmap, whose pixels are compared with a fill value set
 * beforehand. That fill is what tells "drew nothing" from "drew something". An empty update does
 * not mean the same everywhere: the video view drops its kept output, while the statistics view
 * keeps it.
 */
#include "views/visualization_views.hpp"

#include "tracker/feature_grid.hpp"
#include "tracker/frame_visualization_data.hpp"

#include "view_fixtures.hpp"
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <memory>
#include <stdexcept>

namespace {

using viewstest::matrixOf;
using viewstest::outputAt;

// The single camera region covers the whole 30 x 20 image, so a video view without overlays should
// reproduce one uniform colour.
std::shared_ptr<api::FrameVisualizationData> recordOf(const cv::Scalar& colour) {
  auto record = std::make_shared<api::FrameVisualizationData>();
  record->image = cv::Mat(20, 30, CV_8UC3, colour);
  record->cameraRegions = {cv::Rect(0, 0, 30, 20)};
  return record;
}

// Compares channel by channel, which is why callers fill with Scalar::all or a single-channel
// value: cv::Scalar(3) alone would set the other channels to 0.
bool filledWith(const cv::Mat& image, const cv::Scalar& colour) {
  return viewstest::differingValues(image, colour) == 0;
}

// The video view draws the kept output's record; without one (no output yet, an empty update,
// an output without a record) it leaves the bitmap as it was.
TEST(VisualizationVideo, DrawsTheRecordOfTheKeptOutputOnly) {
  const auto session = std::make_shared<viewstest::FakeSession>();
  const auto view = api::makeVisualizationVideo(session);
  // Nothing has been made through the session's helper yet, so the view has no picture size to
  // offer.
  EXPECT_THROW(view->createDefaultRenderTarget(), std::runtime_error);
  // Deliberately not the record's size: the later check for 30 x 20 then proves that draw replaces
  // the matrix rather than painting into it.
  std::unique_ptr<util::Bitmap> target =
      util::Bitmap::fromOpenCV(cv::Mat(5, 5, CV_8UC3, cv::Scalar::all(3)));
  const auto untouched = [&] { return filledWith(target->asMat(), cv::Scalar::all(3)); };
  view->draw(*target);
  EXPECT_TRUE(untouched());
  view->update(outputAt(1, {}));
  view->draw(*target);
  EXPECT_TRUE(untouched());

  view->update(outputAt(2, {}, recordOf(cv::Scalar::all(90))));
  view->draw(*target);
  EXPECT_EQ(target->asMat().size(), cv::Size(30, 20));
  EXPECT_TRUE(filledWith(target->asMat(), cv::Scalar::all(90)));
  // The fill is restored because the previous draw overwrote it; otherwise the next check could
  // not show that the empty update cleared the kept output. Readiness survives that update.
  target->asMat().setTo(cv::Scalar::all(3));
  view->update(nullptr);
  view->draw(*target);
  EXPECT_TRUE(untouched());
  EXPECT_TRUE(view->ready());
}

// Only an output with track statistics makes the view ready; an empty update keeps the kept
// output, and one without statistics draws nothing.
TEST(VisualizationTrackStatistics, IsReadyOnceAnOutputCarriedStatistics) {
  const auto view = api::makeVisualizationTrackStatistics();
  std::unique_ptr<quillmere::Bitmap> target = view->createDefaultRenderTarget();
  EXPECT_EQ(matrixOf(*target).type(), CV_32FC1);
  EXPECT_TRUE(matrixOf(*target).empty());
  EXPECT_FALSE(view->ready());
  // A record alone is not enough: this one has an image but no statistics, so the view stays
  // unready.
  view->update(outputAt(1, {}, recordOf(cv::Scalar::all(0))));
  EXPECT_FALSE(view->ready());

  auto record = recordOf(cv::Scalar::all(0));
  record->trackStatistics = std::make_unique<tracker::TrackStatistics>();
  record->trackStatistics->cellWidth = record->trackStatistics->cellHeight = 10.0;
  for (Eigen::MatrixXd* block : {&record->trackStatistics->allOrigin,
                                 &record->trackStatistics->allLost,
                                 &record->trackStatistics->recentOrigin,
                                 &record->trackStatistics->recentLost}) {
    block->setOnes(2, 3);
  }
  view->update(outputAt(2, {}, record));
  view->update(nullptr);
  EXPECT_TRUE(view->ready());
  view->draw(*target);
  // cv::Size is width by height, so this is 6 columns and 16 rows from blocks of 2 rows and 3
  // columns.
  EXPECT_EQ(matrixOf(*target).size(), cv::Size(6, 16));

  // This output replaces the kept one although it has no record. Readiness does not fall back, but
  // draw now leaves the 0.5 fill alone.
  view->update(outputAt(3, {}));
  EXPECT_TRUE(view->ready());
  matrixOf(*target).setTo(0.5);
  view->draw(*target);
  EXPECT_TRUE(filledWith(matrixOf(*target), cv::Scalar(0.5)));
}

// Both covariance views size their default target by drawing once; they differ after draw.
TEST(VisualizationCovariance, DefaultTargetsShareTheirSize) {
  const auto session = std::make_shared<viewstest::FakeSession>();
  session->covariance = Eigen::MatrixXd::Identity(157, 157) * 1e-3;
  // Both mirrored entries are set to keep the matrix symmetric. The correlation is 5e-4 / 1e-3 =
  // 0.5, an off-diagonal value that the two modes render differently.
  session->covariance(0, 1) = session->covariance(1, 0) = 5e-4;
  session->firstMapPointIndex = 157;
  const auto magnitudes = api::makeVisualizationCovariance(session, false);
  const auto correlation = api::makeVisualizationCovariance(session, true);
  std::unique_ptr<quillmere::Bitmap> a = magnitudes->createDefaultRenderTarget();
  std::unique_ptr<quillmere::Bitmap> b = correlation->createDefaultRenderTarget();
  EXPECT_EQ(matrixOf(*a).size(), cv::Size(470, 470));
  // Fresh targets are equal in content as well as in size, so the difference found after draw
  // comes from the drawing.
  EXPECT_EQ(cv::countNonZero(matrixOf(*a) != matrixOf(*b)), 0);
  magnitudes->draw(*a);
  correlation->draw(*b);
  EXPECT_GT(cv::countNonZero(matrixOf(*a) != matrixOf(*b)), 0);

  // Without odometry the target stays as it is.
  session->covariance.resize(0, 0);
  matrixOf(*a).setTo(0.25);
  magnitudes->draw(*a);
  EXPECT_TRUE(filledWith(matrixOf(*a), cv::Scalar(0.25)));
}

// The pose view keeps its own store with the reference tracks it is given; drawn before its first
// output it draws nothing.
TEST(VisualizationPose, TakesReferenceTracksAndDrawsOnlyWithOutputs) {
  const auto session = std::make_shared<viewstest::FakeSession>();
  const auto view = api::makeVisualizationPose(session);
  std::unique_ptr<quillmere::Bitmap> target = view->createDefaultRenderTarget();
  EXPECT_EQ(target->getWidth(), 500);
  EXPECT_EQ(target->getHeight(), 1000);
  EXPECT_EQ(target->getColorFormat(), quillmere::ColorFormat::RGB);
  EXPECT_TRUE(view->ready());
  quillmere::Pose reference;
  reference.position = {1, 0, 0};
  api::GnssReading fix;
  fix.coordinates = {60.0, 24.0, 0.0};
  view->addReferenceTracks(
      {{api::PoseHistory::EXTERNAL_POSE, {reference}}}, {{api::PoseHistory::GPS, {fix}}}, true);
  // The reference tracks are already in the store, yet the target stays black: without an output
  // they are not drawn.
  view->draw(*target);
  EXPECT_EQ(cv::countNonZero(matrixOf(*target).reshape(1)), 0);

  view->update(outputAt(0, {0, 0, 0}));
  view->update(outputAt(10, {5, 0, 0}));
  // Here the empty update must not stop the view from drawing the two outputs before it.
  view->update(nullptr);
  view->draw(*target);
  EXPECT_GT(cv::countNonZero(matrixOf(*target).reshape(1)), 0);
}

}  // namespace
