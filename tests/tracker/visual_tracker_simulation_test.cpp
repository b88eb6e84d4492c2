#include "codegen/tracker_video_parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "tracker/image_processor.hpp"
#include "tracker/tracker_frames.hpp"
#include "tracker/visual_tracker.hpp"
#include "util/pose_math.hpp"

#include "support/default_parameters.hpp"
#include "support/simulator.hpp"
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The visual tracker end to end on the simulator's textured room, seen by the moving stereo rig,
// on both roads a session feeds it: tracker images made by the image processor in the frame
// set's slots, and frames carrying their own pictures. Every reported pixel is checked against
// the ground truth: a track must stay on one point of the room's surface.

namespace {

using tracker::Feature;
using tracker_frames::Status;

// Frames 60 to 160 (3 s to 8 s): the walk is under way, turning by up to 0.5 rad/s.
constexpr std::size_t kFirstFrame = 60;
constexpr std::size_t kFrameCount = 100;
constexpr double kDuration = 8.5;
// A true track: from one frame set to the next, its view 0 stays within this distance of the
// projection of the surface point it showed before, and its view 1 within this distance of the
// projection of the surface point behind its view 0. Within kBorder pixels of the picture's edge
// Lucas-Kanade's window reaches past the picture, and a view may be off by a pixel or two just
// before its track leaves: views there are not judged.
constexpr double kTruePixelError = 1.0;
constexpr float kBorder = 8.0f;
constexpr std::size_t kSurvivalFrames = 30;
// Planted outliers: one track id in this many is moved this far off its epipolar line.
constexpr std::size_t kPlantEvery = 5;
constexpr float kPlantDistance = 12.0f;

// The room, the walk and the calibration of the simulator, in the terms of the checks.
class World {
 public:
  // With `unequalSensors` the second camera's sensor has 0.82 times the first's gain and a black
  // level 2.5 grey levels lower, as two sensors of one model may differ.
  explicit World(bool unequalSensors) {
    sim::SimulatorSettings settings;
    settings.duration = kDuration;
    if (unequalSensors) {
      settings.sensorGain = {1.0, 0.82};
      settings.sensorOffset = {1.0, -1.5};
    }
    simulator_ = sim::buildSimulator(settings);
    for (int i = 0; i < 2; ++i) {
      const api::CameraCalibration calibration = simulator_->cameraCalibration(i);
      cameras_[i] = tracker::Camera::build(calibration.modelParameters, 640, 480);
      imuToCameras_.push_back(calibration.imuToCamera);
    }
  }

  const sim::Simulator& simulator() const { return *simulator_; }
  const std::shared_ptr<const tracker::Camera>& camera(int i) const { return cameras_[i]; }
  const std::vector<Eigen::Matrix4d>& imuToCameras() const { return imuToCameras_; }

  Eigen::Isometry3d worldFromCamera(std::size_t frame, int camera) const {
    const sim::TrajectoryState state = simulator_->stateAt(simulator_->frameTime(frame));
    Eigen::Isometry3d worldFromImu = Eigen::Isometry3d::Identity();
    worldFromImu.linear() = util::quaternionFromWxyz(state.orientation).toRotationMatrix();
    worldFromImu.translation() = state.position;
    return worldFromImu * Eigen::Isometry3d(imuToCameras_[camera].inverse());
  }

  // The point of the room's surface seen at `pixel`.
  std::optional<Eigen::Vector3d> surfacePoint(std::size_t frame,
                                              int camera,
                                              const cv::Point2f& pixel) const {
    Eigen::Vector3d ray;
    if (!cameras_[camera]->pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray)) return {};
    const Eigen::Isometry3d pose = worldFromCamera(frame, camera);
    const Eigen::Vector3d origin = pose.translation();
    const Eigen::Vector3d direction = pose.linear() * ray;
    const Eigen::AlignedBox3d room = simulator_->room();
    double distance = std::numeric_limits<double>::infinity();
    for (int axis = 0; axis < 3; ++axis) {
      if (direction(axis) == 0.0) continue;
      const double bound = direction(axis) > 0.0 ? room.max()(axis) : room.min()(axis);
      distance = std::min(distance, (bound - origin(axis)) / direction(axis));
    }
    return origin + distance * direction;
  }

  std::optional<cv::Point2f> project(std::size_t frame,
                                     int camera,
                                     const Eigen::Vector3d& point) const {
    Eigen::Vector2d pixel;
    if (!cameras_[camera]->rayToPixel(worldFromCamera(frame, camera).inverse() * point, pixel)) {
      return {};
    }
    return cv::Point2f(static_cast<float>(pixel.x()), static_cast<float>(pixel.y()));
  }

 private:
  std::unique_ptr<sim::Simulator> simulator_;
  std::shared_ptr<const tracker::Camera> cameras_[2];
  std::vector<Eigen::Matrix4d> imuToCameras_;
};

// A point moved off its track by a planting image.
struct Planted {
  int id;
  cv::Point2f pixel;
};

// Wraps a processed image. Its flow from the previous image of camera 0 moves the well tracked
// point of every kPlantEvery-th track id kPlantDistance pixels across its epipolar line, where no
// motion of the rig can put it: the outlier stage must reject these.
class PlantingImage final : public tracker::Image {
 public:
  PlantingImage(std::unique_ptr<tracker::Image> inner,
                const World& world,
                std::size_t frame,
                std::vector<Planted>* planted,
                const std::vector<std::int32_t>* trackIds)
      : Image(inner->getWidth(), inner->getHeight(), inner->getCameraIndex()),
        inner_(std::move(inner)),
        world_(world),
        frame_(frame),
        planted_(planted),
        trackIds_(trackIds) {}

  void detect(const std::vector<cv::Point2f>& existing,
              int maskRadius,
              std::vector<cv::Point2f>& corners,
              api::FrameVisualizationData* debug) override {
    inner_->detect(existing, maskRadius, corners, debug);
  }

  void track(const tracker::Image& previous,
             const std::vector<cv::Point2f>& previousPoints,
             std::vector<cv::Point2f>& nextPoints,
             std::vector<Status>& status,
             bool useInitialFlow,
             int maxIterations) override {
    const auto& source = dynamic_cast<const PlantingImage&>(previous);
    inner_->track(
        *source.inner_, previousPoints, nextPoints, status, useInitialFlow, maxIterations);
    if (planted_ == nullptr || getCameraIndex() != 0 || source.getCameraIndex() != 0) return;
    const std::vector<std::int32_t>& ids = *trackIds_;
    ASSERT_EQ(ids.size(), nextPoints.size());
    for (std::size_t i = 0; i < nextPoints.size(); ++i) {
      if (ids[i] % kPlantEvery != 2 || status[i] != Status::TRACKED) continue;
      const cv::Point2f moved =
          nextPoints[i] +
          kPlantDistance * acrossEpipolarLine(source.frame_, previousPoints[i], nextPoints[i]);
      if (!(moved.x > 30 && moved.x < 610 && moved.y > 30 && moved.y < 450)) continue;
      nextPoints[i] = moved;
      planted_->push_back({ids[i], moved});
    }
  }

  float getDistance(const cv::Point2f& pixel) const override { return inner_->getDistance(pixel); }
  bool hasBitmap() const override { return inner_->hasBitmap(); }
  bool isPretracked() const override { return inner_->isPretracked(); }
  bool isPlainImage() const override { return inner_->isPlainImage(); }
  bool differsFrom(const tracker::Image& other) override {
    return inner_->differsFrom(*dynamic_cast<const PlantingImage&>(other).inner_);
  }
  util::Bitmap* getRawBitmap() const override { return inner_->getRawBitmap(); }
  std::shared_ptr<const tracker::Camera> getCamera() const override { return inner_->getCamera(); }
  std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override {
    return inner_->getDepthFrame();
  }
  void visualize(cv::Mat& output, int kind) override { inner_->visualize(output, kind); }

 private:
  // The unit normal, in this frame's camera 0, of the image of the ray through `previousPixel`.
  cv::Point2f acrossEpipolarLine(std::size_t previousFrame,
                                 const cv::Point2f& previousPixel,
                                 const cv::Point2f& pixel) const {
    Eigen::Vector3d ray;
    world_.camera(0)->pixelToRay(Eigen::Vector2d(previousPixel.x, previousPixel.y), ray);
    const Eigen::Isometry3d pose = world_.worldFromCamera(previousFrame, 0);
    const auto near = world_.project(frame_, 0, pose * (1.0 * ray));
    const auto far = world_.project(frame_, 0, pose * (30.0 * ray));
    cv::Point2f along = near && far ? *far - *near : pixel - previousPixel;
    const float length = std::hypot(along.x, along.y);
    // Without motion along the line any direction is off it.
    if (!(length > 1e-3f)) return {1.0f, 0.0f};
    along /= length;
    return {-along.y, along.x};
  }

  std::unique_ptr<tracker::Image> inner_;
  const World& world_;
  std::size_t frame_;
  std::vector<Planted>* planted_;
  // The ids of the points of the last prediction in time within camera 0.
  const std::vector<std::int32_t>* trackIds_;
};

// One reported view of a track.
struct View {
  int camera;
  cv::Point2f pixel;
};

struct Report {
  std::size_t frame;
  std::uint64_t age;
  View view0;
  std::optional<View> view1;
};

cv::Point2f pixelOf(const Feature& feature, int view) {
  return {feature.pixels[view][0], feature.pixels[view][1]};
}

// Whether the reports up to `lastFrame` follow one point of the room's surface (see
// kTruePixelError). The surface point of each view 0 is the one its ray meets: a track that
// slides over the texture or jumps to another point moves off it.
bool isTrue(const World& world, const std::vector<Report>& reports, std::size_t lastFrame) {
  const auto judged = [](const View& view) {
    const cv::Point2f& p = view.pixel;
    return p.x >= kBorder && p.x <= 640 - kBorder && p.y >= kBorder && p.y <= 480 - kBorder;
  };
  // Whether `view` (of frame `frame`) shows the surface point behind `source` (of `sourceFrame`).
  const auto agrees =
      [&](std::size_t sourceFrame, const View& source, std::size_t frame, const View& view) {
        if (!judged(source) || !judged(view)) return true;
        const auto point = world.surfacePoint(sourceFrame, source.camera, source.pixel);
        const auto projected = point ? world.project(frame, view.camera, *point) : std::nullopt;
        return projected && cv::norm(*projected - view.pixel) <= kTruePixelError;
      };
  for (std::size_t i = 0; i < reports.size() && reports[i].frame <= lastFrame; ++i) {
    const Report& report = reports[i];
    if (report.view1 && !agrees(report.frame, report.view0, report.frame, *report.view1)) {
      return false;
    }
    if (i > 0 && !agrees(reports[i - 1].frame, reports[i - 1].view0, report.frame, report.view0)) {
      return false;
    }
  }
  return true;
}

enum class Road { TRACKER_IMAGES, FRAME_PICTURES };

struct Case {
  Road road;
  // Stereo matching must not take the sensors' brightness difference for displacement.
  bool unequalSensors;
};

class VisualTrackerSimulationTest : public ::testing::TestWithParam<Case> {};

// Tracks stay on one surface point and their ids are never reused, ages count up to the trail
// length, planted outliers do not get through the outlier stage, and of the true tracks whose
// point stays in view for the next 30 frame sets, 90 % or more are still tracked then.
TEST_P(VisualTrackerSimulationTest, KeepsTrueTracksAndRejectsPlantedOutliers) {
  const Road road = GetParam().road;
  const World world(GetParam().unequalSensors);
  support::ParameterRecord parameterRecord;
  odometry::TrackerVideoParameters& trackerParameters =
      parameterRecord.part<odometry::TrackerVideoParameters>();
  tracker::TrackerSettings parameters = support::trackerSettings(parameterRecord.tracker);
  // The payload's track lists show the outlier stage's verdict on every planted point.
  trackerParameters.saveOpticalFlow = odometry::OpticalFlowVisualization::PREDICT;
  tracker_frames::FrameSetSeries series(
      parameters.tracker, {world.camera(0), world.camera(1)}, world.imuToCameras());
  const std::unique_ptr<tracker::ImageProcessor> processor =
      tracker::ImageProcessor::create(parameters);
  const std::unique_ptr<tracker::VisualTracker> visualTracker =
      tracker::VisualTracker::create(parameters);
  // The frame stage's fallback when the filter cannot predict: the source pixels. The ids of the
  // run in time within camera 0 tell the planting images which points belong to which track.
  std::vector<std::int32_t> temporalIds;
  const tracker::PredictionFunction predict = [&](const std::vector<cv::Point2f>& source,
                                                  const std::vector<std::int32_t>& ids,
                                                  const tracker::Frame& from,
                                                  const tracker::Frame& to,
                                                  int sourceAge,
                                                  int,
                                                  std::vector<cv::Point2f>& destination) {
    if (from.getCameraIndex() == 0 && to.getCameraIndex() == 0 && sourceAge == 1) {
      temporalIds = ids;
    }
    destination = source;
  };

  std::map<int, std::vector<Report>> histories;
  std::set<int> plantedIds;
  std::vector<std::set<int>> reported(kFrameCount);
  // Planted outliers that the stereo pair can verify (stereo before and after the flow) and the
  // others, with how many of each the outlier stage rejected.
  std::size_t planted[2] = {0, 0};
  std::size_t rejected[2] = {0, 0};
  for (std::size_t n = 0; n < kFrameCount; ++n) {
    const std::size_t frame = kFirstFrame + n;
    const std::shared_ptr<util::Bitmap> pictures[2] = {world.simulator().renderImage(frame, 0),
                                                       world.simulator().renderImage(frame, 1)};
    std::vector<Planted> plantedHere;
    std::shared_ptr<tracker::FrameSet> frameSet;
    if (road == Road::TRACKER_IMAGES) {
      auto images = processor->createStereoImages(
          *pictures[0], *pictures[1], world.camera(0), world.camera(1), world.imuToCameras());
      frameSet =
          series.withImages({std::make_shared<PlantingImage>(
                                 std::move(images.first), world, frame, &plantedHere, &temporalIds),
                             std::make_shared<PlantingImage>(
                                 std::move(images.second), world, frame, nullptr, nullptr)});
    } else {
      frameSet = series.withBitmaps({pictures[0]->asMat().clone(), pictures[1]->asMat().clone()});
    }
    frameSet->visualization = std::make_unique<api::FrameVisualizationData>();
    std::vector<Feature> output;
    visualTracker->process(series.input(frameSet, &predict), output);

    for (const Planted& planted : plantedHere) plantedIds.insert(planted.id);
    const api::FrameVisualizationData& payload = *frameSet->visualization;
    for (std::size_t i = 0; i < payload.flowEnds.size(); ++i) {
      const Feature& feature = payload.flowEnds[i];
      const bool wasPlanted =
          std::any_of(plantedHere.begin(), plantedHere.end(), [&](const Planted& planted) {
            return planted.pixel == pixelOf(feature, 0);
          });
      if (!wasPlanted) continue;
      const bool verifiable =
          payload.flowStarts[i].isStereo() &&
          (Feature::isTracked(feature.status[1]) || feature.status[1] == Status::RANSAC);
      ++planted[verifiable ? 0 : 1];
      if (feature.status[0] == Status::RANSAC) ++rejected[verifiable ? 0 : 1];
    }
    for (const Feature& feature : output) {
      reported[n].insert(feature.id);
      Report report{frame, feature.age, {feature.cameras[0], pixelOf(feature, 0)}, {}};
      if (feature.isStereo()) report.view1 = View{feature.cameras[1], pixelOf(feature, 1)};
      histories[feature.id].push_back(report);
    }
  }

  // Ids: each lives for one unbroken run of frame sets, starting at age 1 and counting up to the
  // trail length.
  const auto trail = static_cast<std::uint64_t>(parameters.odometry.cameraTrailLength);
  std::size_t judgedTracks = 0;
  std::size_t trueTracks = 0;
  for (const auto& [id, reports] : histories) {
    SCOPED_TRACE(id);
    ASSERT_EQ(reports.front().age, 1u);
    for (std::size_t i = 1; i < reports.size(); ++i) {
      ASSERT_EQ(reports[i].frame, reports[i - 1].frame + 1);
      ASSERT_EQ(reports[i].age, std::min(reports[i - 1].age + 1, trail));
    }
    // Planted tracks are off their point on purpose.
    if (plantedIds.count(id) > 0) continue;
    ++judgedTracks;
    if (isTrue(world, reports, kFirstFrame + kFrameCount)) ++trueTracks;
  }

  // Survival of the true tracks whose point stays well inside camera 0's picture.
  std::size_t candidates = 0;
  std::size_t survivors = 0;
  for (std::size_t start = 10; start + kSurvivalFrames < kFrameCount; start += 10) {
    const std::size_t startFrame = kFirstFrame + start;
    for (int id : reported[start]) {
      if (plantedIds.count(id) > 0) continue;
      const std::vector<Report>& reports = histories.at(id);
      if (!isTrue(world, reports, startFrame)) continue;
      const View& view = std::find_if(reports.begin(), reports.end(), [&](const Report& r) {
                           return r.frame == startFrame;
                         })->view0;
      if (view.camera != 0) continue;
      const auto point = world.surfacePoint(startFrame, 0, view.pixel);
      bool inView = point.has_value();
      for (std::size_t n = start; n <= start + kSurvivalFrames && inView; ++n) {
        const auto pixel = world.project(kFirstFrame + n, 0, *point);
        inView = pixel && pixel->x > 20 && pixel->x < 620 && pixel->y > 20 && pixel->y < 460;
      }
      if (!inView) continue;
      ++candidates;
      if (reported[start + kSurvivalFrames].count(id) > 0) ++survivors;
    }
  }

  std::printf(
      "unplanted tracks %zu, true %zu; planted outliers rejected: %zu of %zu verifiable by stereo, "
      "%zu of "
      "%zu others; survivors %zu of %zu\n",
      judgedTracks,
      trueTracks,
      rejected[0],
      planted[0],
      rejected[1],
      planted[1],
      survivors,
      candidates);
  EXPECT_GE(trueTracks, judgedTracks * 98 / 100);
  if (road == Road::TRACKER_IMAGES) {
    EXPECT_GT(planted[0], 100u);
    EXPECT_EQ(rejected[0], planted[0]);
  }
  EXPECT_GT(candidates, 300u);
  EXPECT_GE(survivors, candidates * 9 / 10);
}

INSTANTIATE_TEST_SUITE_P(Roads,
                         VisualTrackerSimulationTest,
                         ::testing::Values(Case{Road::TRACKER_IMAGES, false},
                                           Case{Road::FRAME_PICTURES, false},
                                           Case{Road::TRACKER_IMAGES, true},
                                           Case{Road::FRAME_PICTURES, true}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.road == Road::TRACKER_IMAGES
                                                  ? "TrackerImages"
                                                  : "FramePictures") +
                                  (info.param.unequalSensors ? "UnequalSensors" : "");
                         });

}  // namespace
