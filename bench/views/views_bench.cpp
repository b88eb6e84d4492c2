/*
 * Times the drawing of the pose, signal, covariance, track statistics and video views, and the
 * building of a stereo record. The drawing benchmarks synthesise their input before the loop and
 * redraw it onto one reused target, so the figures leave out the setup. walkPose supplies the
 * track for the pose view, while cameraPicture and the shared picture size supply the video view
 * and the record benchmark.
 */
#include "codegen/parameters.hpp"
#include "odometry/ekf_state_layout.hpp"
#include "tracker/feature_grid.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "util/bitmap.hpp"
#include "views/api_visualization_helpers.hpp"
#include "views/covariance_drawing.hpp"
#include "views/pose_history_drawing.hpp"
#include "views/pose_track_store.hpp"
#include "views/track_statistics_drawing.hpp"
#include "views/view_fixtures.hpp"
#include "views/visualization_signal.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

// A walk around a loop, 100 samples a second.
quillmere::Pose walkPose(int i) {
  // One lap takes 2 * pi * 20, about 126 s, so 7500 samples (75 s) cover roughly 60% of the loop.
  // The sine and cosine of t / 40 keep the orientation at unit length and, being half angles, turn
  // it by t / 20, in step with the position.
  const double t = 0.01 * i;
  quillmere::Pose pose;
  pose.time = t;
  pose.position = {20 * std::cos(t / 20), 12 * std::sin(t / 20), 0.3 * std::sin(t)};
  pose.orientation = {0, 0, std::sin(t / 40), std::cos(t / 40)};
  return pose;
}

// The pose view with a full store (7500 samples of this session's track) and a reference track of
// as many samples, turned and shifted so that every drawing aligns it.
void BM_PoseViewDraw(benchmark::State& state) {
  const std::unique_ptr<api::PoseTrackStore> store = api::createPoseTrackStore();
  const std::unique_ptr<util::WgsToLocalConverter> converter = util::WgsToLocalConverter::create();
  std::vector<quillmere::Pose> truth;
  std::shared_ptr<viewstest::TestOutput> output;
  for (int i = 0; i < 7500; ++i) {
    quillmere::Pose pose = walkPose(i);
    output = viewstest::outputAt(pose.time, pose.position);
    output->pose = pose;
    store->addOutput(*output, *converter);
    // A quarter turn about z, then a shift: the first sample (20, 0, 0) becomes (3, 18, 0). The
    // braces are evaluated in full before the assignment, so the second entry still reads the old
    // x. The stored output keeps the unturned pose, since pose is a copy.
    pose.position = {-pose.position.y + 3, pose.position.x - 2, pose.position.z};
    truth.push_back(pose);
  }
  store->setTrack(api::PoseHistory::GROUND_TRUTH, truth);
  // After the loop, output is the last sample's. The trail runs backwards from it in steps of 0.1
  // s: samples 7499, 7489 and so on down to 7409.
  for (int k = 0; k < 10; ++k) output->poseTrail.push_back(walkPose(7499 - 10 * k));
  // Symmetric and positive definite: the x-y block has determinant 0.0008 - 0.0001 = 0.0007, so it
  // describes a real, tilted ellipse.
  output->positionCovariance = {{{0.04, 0.01, 0}, {0.01, 0.02, 0}, {0, 0, 0.01}}};
  // cv::Mat takes rows first, so this target is 500 wide and 1000 high.
  cv::Mat target(1000, 500, CV_8UC3);
  for (auto _ : state) {
    api::drawPoseHistory(target, output.get(), *store, false);
    benchmark::DoNotOptimize(target.data);
  }
}
BENCHMARK(BM_PoseViewDraw)->Unit(benchmark::kMillisecond);

// A signal view holding its full 2000 samples, on its default 800 x 400 target.
void BM_SignalViewDraw(benchmark::State& state) {
  const std::shared_ptr<api::VisualizationSignal> view = api::makeVisualizationSignal(5.0);
  for (int i = 0; i < 2000; ++i) {
    // The last sample falls at 1999 * 0.0025 = 4.9975, just inside the 5.0 given to the view.
    const double t = 0.0025 * i;
    view->addSample({std::sin(2 * t), 0.6 * std::cos(3 * t), 0.3 * std::sin(7 * t)}, t);
  }
  const std::unique_ptr<quillmere::Bitmap> target = view->createDefaultRenderTarget();
  for (auto _ : state) view->draw(*target);
}
BENCHMARK(BM_SignalViewDraw)->Unit(benchmark::kMicrosecond);

// The covariance at the default state size (157), magnitudes (0) and correlations (1).
void BM_CovarianceDraw(benchmark::State& state) {
  const odometry::Parameters parameters;
  const int size = 157;
  std::mt19937 random(3);
  std::normal_distribution<double> normal;
  Eigen::MatrixXd factor(size, size);
  for (int r = 0; r < size; ++r) {
    // Rows are scaled by 1 down to 1e-6 in a cycle of seven. The scale enters a variance squared,
    // so the diagonal spans about twelve orders of magnitude, from near 1 to near 1e-12.
    for (int c = 0; c < size; ++c) factor(r, c) = normal(random) * std::pow(10.0, -(r % 7));
  }
  const Eigen::MatrixXd covariance = factor * factor.transpose() / size;
  cv::Mat target;
  const odometry::EkfStateLayout layout(parameters.odometry);
  for (auto _ : state) {
    api::drawCovarianceMatrix(target, covariance, size, state.range(0) != 0, &layout);
    benchmark::DoNotOptimize(target.data);
  }
}
BENCHMARK(BM_CovarianceDraw)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Track statistics of a 1280 x 720 camera: a 15 x 9 grid.
void BM_TrackStatisticsDraw(benchmark::State& state) {
  tracker::TrackStatistics statistics;
  // Cells are square, 85.33 pixels a side. The height of 720 needs 8.44 of them, hence 9 rows with
  // the last one partly outside the picture.
  statistics.cellWidth = statistics.cellHeight = 1280.0 / 15;
  int block = 0;
  for (Eigen::MatrixXd* matrix : {&statistics.recentOrigin,
                                  &statistics.recentLost,
                                  &statistics.allOrigin,
                                  &statistics.allLost}) {
    matrix->resize(9, 15);
    for (int r = 0; r < 9; ++r) {
      // Values stay between 0 and 1. In block 0 the column term vanishes and each row is constant;
      // later blocks vary both ways, so row 1, column 2 of block 1 holds sin(1.0), about 0.84.
      for (int c = 0; c < 15; ++c) (*matrix)(r, c) = std::abs(std::sin(0.4 * r + 0.3 * c * block));
    }
    ++block;
  }
  cv::Mat target;
  for (auto _ : state) {
    api::drawTrackStatistics(target, statistics);
    benchmark::DoNotOptimize(target.data);
  }
}
BENCHMARK(BM_TrackStatisticsDraw)->Unit(benchmark::kMicrosecond);

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

cv::Mat cameraPicture(int k) {
  cv::Mat image(kHeight, kWidth, CV_8UC3);
  // The upper bound is exclusive: picture 0 holds values 0 to 199, picture 1 holds 20 to 219.
  cv::randu(image, cv::Scalar::all(20 * k), cv::Scalar::all(200 + 20 * k));
  return image;
}

// A 2560 x 720 stereo record with 200 tracked features, each with flow, a stereo match, an
// epipolar curve, a trail and a visual-update track, plus boxes, masks, lines and points; drawn
// with every overlay on.
void BM_VideoViewDraw(benchmark::State& state) {
  const odometry::Parameters parameters;
  api::InternalSettings settings;
  settings.showTrackOverlay = settings.showVisualUpdateTracks = settings.showHighlightBoxes =
      settings.showCameraMasks = settings.showAllTrails = settings.showOpticalFlow =
          settings.showTrackStatus = settings.showStereoMatches = true;
  const std::unique_ptr<api::VisualizationHelper> helper =
      api::createVisualizationHelper(kWidth, kHeight, parameters, settings);
  std::unique_ptr<api::FrameVisualizationData> record =
      helper->createStereoFrameData(cameraPicture(0), cameraPicture(1));
  std::mt19937 random(5);
  // The margins keep the feature and its match 15 pixels to the left inside the picture. Some
  // overlay geometry may still cross the left edge: with u = 20 an epipolar curve starts at x =
  // -20.
  std::uniform_real_distribution<float> x(20, kWidth - 40);
  std::uniform_real_distribution<float> y(20, kHeight - 20);
  for (int i = 0; i < 200; ++i) {
    tracker::Feature feature;
    feature.id = i;
    feature.cameras = {0, 1};
    feature.status = {tracker::Feature::Status::TRACKED, tracker::Feature::Status::TRACKED};
    const float u = x(random);
    const float v = y(random);
    feature.pixels = {{{u, v}, {u - 15, v}}};
    feature.age = static_cast<std::uint64_t>(i % 20);
    record->trackedFeatures.push_back(feature);
    tracker::Feature start = feature;
    // The start lies 4 pixels left and 3 above in both cameras, so each flow vector is 5 pixels
    // long.
    start.pixels = {{{u - 4, v - 3}, {u - 19, v - 3}}};
    record->flowStarts.push_back(start);
    tracker::Feature end = feature;
    // Cycles the second camera through status values 1 to 8 while the first stays TRACKED, so the
    // status overlay is drawn with mixed states.
    end.status[1] = static_cast<tracker::Feature::Status>(1 + i % 8);
    record->flowEnds.push_back(end);
    record->stereoPointsFirst.push_back({u, v});
    record->stereoPointsSecond.push_back({u - 15, v});
    record->epipolarCurves.push_back({{u - 40, v - 4}, {u - 15, v}, {u + 10, v + 4}});
    record->trackTrails[i] = {{{u - 10, v + 6}, {u - 5, v + 3}, {u, v}}, i % 2 == 0};
    api::VisualUpdateTrack track;
    // Tracks 0, 3, 6 and so on fail, 67 of the 200, so both outcomes get drawn.
    track.passedTest = i % 3 != 0;
    track.camera = {0, 1};
    for (std::size_t slot = 0; slot < 2; ++slot) {
      // Sizes each vector for four x, y pairs; the segment writes below need that room to exist.
      // For slot 1 and k = 2 the observed point is (u - 23, v + 2) and the projected one (u - 22,
      // v + 3).
      track.projectedPoints[slot].setZero(8);
      track.observedPoints[slot].setZero(8);
      for (int k = 0; k < 4; ++k) {
        track.observedPoints[slot].segment<2>(2 * k) << u - 15.0 * slot - 4 * k, v + k;
        track.projectedPoints[slot].segment<2>(2 * k) << u + 1 - 15.0 * slot - 4 * k, v + 1 + k;
      }
    }
    record->visualUpdateTracks.push_back(track);
  }
  // Has to follow the loop, as it takes its length from the finished feature list.
  record->trackPointLinks.assign(record->trackedFeatures.size(), -1);
  record->overlayPoints = {{{50, 150}, {110, 160}}, {{40, 150}, {98, 160}}};
  record->overlayLines = {{0, 10, 190, 300, 190}, {1, 10, 10, 100, 60}};
  record->highlightBoxes = std::make_shared<api::HighlightBoxes>();
  record->highlightBoxes->boxes = {{0, 0, 200, 20, 460, 160}, {2, 1, 20, 340, 290, 590}};
  cv::Mat mask(kHeight, kWidth, CV_8UC1, cv::Scalar(1));
  mask(cv::Rect(0, 0, kWidth, 40)).setTo(0);
  // Copying a cv::Mat shares its pixels, so both cameras refer to the same mask, zero in the top
  // 40 rows and one elsewhere.
  record->cameraMasks = {mask, mask};
  const std::unique_ptr<quillmere::Bitmap> target = helper->createRenderTarget();
  for (auto _ : state) helper->drawVideo(*record, *target);
}
BENCHMARK(BM_VideoViewDraw)->Unit(benchmark::kMillisecond);

// What a stereo frame input pays with a VIDEO view: colour copies of both 1280 x 720 pictures
// (from grey, as the frame inputs make them) and the record of the pair.
void BM_StereoRecordBuild(benchmark::State& state) {
  const odometry::Parameters parameters;
  const std::unique_ptr<api::VisualizationHelper> helper =
      api::createVisualizationHelper(kWidth, kHeight, parameters, api::InternalSettings());
  cv::Mat gray[2];
  for (int k = 0; k < 2; ++k) cv::cvtColor(cameraPicture(k), gray[k], cv::COLOR_RGB2GRAY);
  cv::Mat colour[2];
  for (auto _ : state) {
    // cvtColor reuses a destination that already has the right size and type, so the colour
    // buffers are allocated in the first iteration and overwritten afterwards.
    for (int k = 0; k < 2; ++k) cv::cvtColor(gray[k], colour[k], cv::COLOR_GRAY2RGB);
    // The returned record is a temporary that dies at the end of this statement, so its
    // destruction is timed too.
    benchmark::DoNotOptimize(helper->createStereoFrameData(colour[0], colour[1]));
  }
}
BENCHMARK(BM_StereoRecordBuild)->Unit(benchmark::kMillisecond);

}  // namespace
