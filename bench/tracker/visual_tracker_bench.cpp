#include "codegen/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "tracker/image_processor.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/optical_flow_tracker.hpp"
#include "tracker/outlier_rejector.hpp"
#include "tracker/tracker_frames.hpp"
#include "tracker/visual_tracker.hpp"
#include "util/pose_math.hpp"

#include "support/bit_hash.hpp"
#include "support/simulator.hpp"
#include <Eigen/Geometry>
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace {

// 2 s of the simulator's walk through its textured room at 20 frames per second, 640 x 480.
constexpr std::size_t kFirstFrame = 60;
constexpr std::size_t kFrames = 40;

struct Recording {
  std::vector<cv::Mat> pictures[2];
  std::shared_ptr<const tracker::Camera> cameras[2];
  std::vector<Eigen::Matrix4d> imuToCameras;
  // The true camera poses of every frame, and the room, for the predictions of a filter that
  // tracks perfectly.
  std::vector<Eigen::Isometry3d> worldFromCameras[2];
  Eigen::AlignedBox3d room;
};

const Recording& recording() {
  static const Recording recorded = [] {
    sim::SimulatorSettings settings;
    settings.duration = (kFirstFrame + kFrames) / settings.frameRate + 1.0;
    const auto simulator = sim::buildSimulator(settings);
    Recording result;
    result.room = simulator->room();
    for (int camera = 0; camera < 2; ++camera) {
      const api::CameraCalibration calibration = simulator->cameraCalibration(camera);
      result.cameras[camera] = tracker::Camera::build(calibration.modelParameters, 640, 480);
      result.imuToCameras.push_back(calibration.imuToCamera);
      for (std::size_t k = 0; k < kFrames; ++k) {
        result.pictures[camera].push_back(
            simulator->renderImage(kFirstFrame + k, camera)->asMat().clone());
        const sim::TrajectoryState state =
            simulator->stateAt(simulator->frameTime(kFirstFrame + k));
        Eigen::Isometry3d worldFromImu = Eigen::Isometry3d::Identity();
        worldFromImu.linear() = util::quaternionFromWxyz(state.orientation).toRotationMatrix();
        worldFromImu.translation() = state.position;
        result.worldFromCameras[camera].push_back(
            worldFromImu * Eigen::Isometry3d(calibration.imuToCamera.inverse()));
      }
    }
    return result;
  }();
  return recorded;
}

// Frames 0, 1, ..., last, last - 1, ..., 1, 0, 1, ...: played back and forth, the motion stays
// continuous however many iterations the benchmark runs.
std::size_t pingPong(std::size_t step) {
  const std::size_t period = 2 * (kFrames - 1);
  const std::size_t phase = step % period;
  return phase < kFrames ? phase : period - phase;
}

// Where a filter that tracks perfectly predicts `source`'s points in `destination`: through the
// room's surface seen at each pixel. `moments` tells each frame's recorded frame and camera.
void predictTruly(const Recording& recorded,
                  const std::map<const tracker::Frame*, std::pair<std::size_t, int>>& moments,
                  const std::vector<cv::Point2f>& sourcePoints,
                  const tracker::Frame& source,
                  const tracker::Frame& destination,
                  std::vector<cv::Point2f>& destinationPoints) {
  const auto [sourceFrame, sourceCamera] = moments.at(&source);
  const auto [destinationFrame, destinationCamera] = moments.at(&destination);
  const Eigen::Isometry3d& worldFromSource = recorded.worldFromCameras[sourceCamera][sourceFrame];
  const Eigen::Isometry3d destinationFromWorld =
      recorded.worldFromCameras[destinationCamera][destinationFrame].inverse();
  destinationPoints = sourcePoints;
  for (cv::Point2f& point : destinationPoints) {
    Eigen::Vector3d ray;
    if (!source.camera->pixelToRay(Eigen::Vector2d(point.x, point.y), ray)) continue;
    const Eigen::Vector3d origin = worldFromSource.translation();
    const Eigen::Vector3d direction = worldFromSource.linear() * ray;
    double distance = std::numeric_limits<double>::infinity();
    for (int axis = 0; axis < 3; ++axis) {
      if (direction(axis) == 0.0) continue;
      const double bound =
          direction(axis) > 0.0 ? recorded.room.max()(axis) : recorded.room.min()(axis);
      distance = std::min(distance, (bound - origin(axis)) / direction(axis));
    }
    Eigen::Vector2d pixel;
    if (destination.camera->rayToPixel(destinationFromWorld * (origin + distance * direction),
                                       pixel)) {
      point = cv::Point2f(static_cast<float>(pixel.x()), static_cast<float>(pixel.y()));
    }
  }
}

// A visual tracker at the default settings (`maxTracks` 200, FAST, three-point and hybrid RANSAC)
// fed the recording played back and forth. `cameraCount` 1: mono, 2: stereo; `images`: processed
// images in the frame set's slots, tracked by the image feature tracker, else frames carrying
// their pictures, tracked by the optical-flow tracker; `truePrediction`: the flow starts where a
// perfect filter predicts, else at the source pixels (what the frame stage gives when the filter
// cannot predict).
class TrackerRun {
 public:
  TrackerRun(int cameraCount, bool images, bool truePrediction)
      : recorded_(recording()),
        cameraCount_(cameraCount),
        images_(images),
        truePrediction_(truePrediction),
        cameras_(recorded_.cameras, recorded_.cameras + cameraCount),
        imuToCameras_(recorded_.imuToCameras.begin(), recorded_.imuToCameras.begin() + cameraCount),
        series_(parameters_.tracker, cameras_, imuToCameras_),
        processor_(tracker::ImageProcessor::create(parameters_)),
        tracker_(tracker::VisualTracker::create(parameters_)) {
    predict_ = [this](const std::vector<cv::Point2f>& sourcePoints,
                      const std::vector<std::int32_t>&,
                      const tracker::Frame& source,
                      const tracker::Frame& destination,
                      int,
                      int,
                      std::vector<cv::Point2f>& destinationPoints) {
      if (truePrediction_) {
        predictTruly(recorded_, moments_, sourcePoints, source, destination, destinationPoints);
      } else {
        destinationPoints = sourcePoints;
      }
    };
  }

  // The input of frame set `step`, built as the input thread builds it.
  tracker::TrackerInput input(std::size_t step) {
    return series_.input(remember(nextFrameSet(pingPong(step)), pingPong(step)), &predict_);
  }

  void process(const tracker::TrackerInput& input, std::vector<tracker::Feature>& output) {
    tracker_->process(input, output);
  }

 private:
  std::shared_ptr<tracker::FrameSet> nextFrameSet(std::size_t k) {
    if (!images_) {
      std::vector<cv::Mat> pictures;
      for (int camera = 0; camera < cameraCount_; ++camera) {
        pictures.push_back(recorded_.pictures[camera][k]);
      }
      return series_.withBitmaps(pictures);
    }
    const auto bitmap0 = util::Bitmap::fromOpenCV(recorded_.pictures[0][k]);
    if (cameraCount_ == 1) {
      return series_.withImages({processor_->createImage(*bitmap0, cameras_[0], 0, imuToCameras_)});
    }
    const auto bitmap1 = util::Bitmap::fromOpenCV(recorded_.pictures[1][k]);
    auto pair =
        processor_->createStereoImages(*bitmap0, *bitmap1, cameras_[0], cameras_[1], imuToCameras_);
    return series_.withImages({std::move(pair.first), std::move(pair.second)});
  }

  std::shared_ptr<tracker::FrameSet> remember(std::shared_ptr<tracker::FrameSet> frameSet,
                                              std::size_t k) {
    for (std::size_t i = 0; i < frameSet->frames.size(); ++i) {
      moments_[frameSet->frames[i].get()] = {k, static_cast<int>(i)};
    }
    return frameSet;
  }

  const Recording& recorded_;
  const int cameraCount_;
  const bool images_;
  const bool truePrediction_;
  odometry::Parameters parameters_;
  std::vector<std::shared_ptr<const tracker::Camera>> cameras_;
  std::vector<Eigen::Matrix4d> imuToCameras_;
  tracker_frames::FrameSetSeries series_;
  std::unique_ptr<tracker::ImageProcessor> processor_;
  std::unique_ptr<tracker::VisualTracker> tracker_;
  std::map<const tracker::Frame*, std::pair<std::size_t, int>> moments_;
  tracker::PredictionFunction predict_;
};

// One call of the visual tracker per iteration, on one core. Args: cameras (1: mono, 2: stereo);
// the road (0: frames carrying their pictures, 1: processed images); the flow's prediction (0: the
// source pixels, 1: a perfect filter's); see TrackerRun. Building the frame set, and on the image
// road the processed images, is the input thread's work and not timed; the pyramids are built
// inside the call and timed.
void BM_VisualTrackerProcess(benchmark::State& state) {
  cv::setNumThreads(1);
  TrackerRun run(static_cast<int>(state.range(0)), state.range(1) == 1, state.range(2) == 1);
  std::vector<tracker::Feature> output;
  std::size_t step = 0;
  // Up to a full track list before timing.
  for (; step < 5; ++step) run.process(run.input(step), output);
  std::size_t reported = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const tracker::TrackerInput input = run.input(step++);
    output.clear();
    state.ResumeTiming();
    run.process(input, output);
    reported += output.size();
  }
  state.counters["tracks"] =
      benchmark::Counter(static_cast<double>(reported), benchmark::Counter::kAvgIterations);
  state.counters["cv_threads"] = cv::getNumThreads();
}
BENCHMARK(BM_VisualTrackerProcess)
    ->ArgNames({"cameras", "images", "truePrediction"})
    ->ArgsProduct({{2, 1}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Not a timing: prints a hash of every output of kHashedFrameSets calls in each configuration of
// BM_VisualTrackerProcess, so that a change meant to leave the tracker's results bit-identical
// can show it did.
constexpr std::size_t kHashedFrameSets = 120;

void BM_VisualTrackerOutputsHash(benchmark::State& state) {
  cv::setNumThreads(1);
  for (auto _ : state) {
    TrackerRun run(static_cast<int>(state.range(0)), state.range(1) == 1, state.range(2) == 1);
    std::vector<tracker::Feature> output;
    support::BitHash hash;
    for (std::size_t step = 0; step < kHashedFrameSets; ++step) {
      run.process(run.input(step), output);
      for (const tracker::Feature& feature : output) {
        hash.addInt(feature.id);
        for (int view = 0; view < 2; ++view) {
          hash.addInt(feature.cameras[view]);
          hash.addInt(static_cast<std::int32_t>(feature.status[view]));
          hash.addBytes(feature.pixels[view].data(), sizeof feature.pixels[view]);
        }
        hash.addBytes(&feature.depth, sizeof feature.depth);
        hash.addBytes(&feature.age, sizeof feature.age);
        hash.addInt(feature.frameIndex);
      }
    }
    std::printf("cameras %lld images %lld truePrediction %lld: outputs hash %016llx\n",
                static_cast<long long>(state.range(0)),
                static_cast<long long>(state.range(1)),
                static_cast<long long>(state.range(2)),
                static_cast<unsigned long long>(hash.value()));
  }
}
BENCHMARK(BM_VisualTrackerOutputsHash)
    ->ArgNames({"cameras", "images", "truePrediction"})
    ->ArgsProduct({{2, 1}, {0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The stages of one call on the frame-set road, timed one by one, for the breakdown of
// BM_VisualTrackerProcess (cameras, 0, 0); what it spends beyond their sum is the visual tracker's
// own bookkeeping (region, masks, crowding, quota, accepting). Each iteration replays frame set k
// of the recording with the full track list a visual tracker started that call from.
enum Stage : std::int64_t {
  // The pyramids of the new frames (the previous frames have theirs from the call before).
  PYRAMIDS,
  // Lucas-Kanade in time per camera and the stereo re-matching.
  FLOW,
  OUTLIER_REJECTION,
  // Corners and the stereo matching of the new ones.
  DETECTION,
};

// For every frame set k of the recording, the track list a visual tracker at the default
// settings started from when given frame set k (frame set k - 1's tracks).
const std::vector<std::vector<tracker::Feature>>& startingTracks(int cameraCount) {
  static std::map<int, std::vector<std::vector<tracker::Feature>>> cache;
  auto found = cache.find(cameraCount);
  if (found != cache.end()) return found->second;
  const Recording& recorded = recording();
  odometry::Parameters parameters;
  // The payload's copy of the starting list.
  parameters.tracker.saveOpticalFlow = odometry::OpticalFlowVisualization::PREDICT;
  tracker_frames::FrameSetSeries series(
      parameters.tracker,
      {recorded.cameras, recorded.cameras + cameraCount},
      {recorded.imuToCameras.begin(), recorded.imuToCameras.begin() + cameraCount});
  const auto visualTracker = tracker::VisualTracker::create(parameters);
  const tracker::PredictionFunction stay = [](const std::vector<cv::Point2f>& sourcePoints,
                                              const std::vector<std::int32_t>&,
                                              const tracker::Frame&,
                                              const tracker::Frame&,
                                              int,
                                              int,
                                              std::vector<cv::Point2f>& destinationPoints) {
    destinationPoints = sourcePoints;
  };
  std::vector<std::vector<tracker::Feature>> result;
  std::vector<tracker::Feature> output;
  for (std::size_t k = 0; k < kFrames; ++k) {
    std::vector<cv::Mat> pictures;
    for (int camera = 0; camera < cameraCount; ++camera) {
      pictures.push_back(recorded.pictures[camera][k]);
    }
    const auto frameSet = series.withBitmaps(pictures);
    frameSet->visualization = std::make_unique<api::FrameVisualizationData>();
    visualTracker->process(series.input(frameSet, &stay), output);
    result.push_back(frameSet->visualization->flowStarts);
  }
  return cache.emplace(cameraCount, std::move(result)).first->second;
}

void BM_VisualTrackerStage(benchmark::State& state) {
  cv::setNumThreads(1);
  const int cameraCount = static_cast<int>(state.range(0));
  const auto stage = static_cast<Stage>(state.range(1));
  const Recording& recorded = recording();
  const std::vector<std::vector<tracker::Feature>>& starting = startingTracks(cameraCount);
  odometry::Parameters parameters;
  tracker_frames::FrameSetSeries series(
      parameters.tracker,
      {recorded.cameras, recorded.cameras + cameraCount},
      {recorded.imuToCameras.begin(), recorded.imuToCameras.begin() + cameraCount});
  const tracker::PredictionFunction stay = [](const std::vector<cv::Point2f>& sourcePoints,
                                              const std::vector<std::int32_t>&,
                                              const tracker::Frame&,
                                              const tracker::Frame&,
                                              int,
                                              int,
                                              std::vector<cv::Point2f>& destinationPoints) {
    destinationPoints = sourcePoints;
  };
  const auto frameSetAt = [&](std::size_t k) {
    std::vector<cv::Mat> pictures;
    for (int camera = 0; camera < cameraCount; ++camera) {
      pictures.push_back(recorded.pictures[camera][k]);
    }
    return series.withBitmaps(pictures);
  };
  const auto pyramidBuilder = tracker::ImagePyramidBuilder::create(parameters.tracker);
  const auto buildPyramids = [&](const tracker::FrameSet& frameSet) {
    for (const auto& frame : frameSet.frames) {
      frame->imagePyramid = pyramidBuilder->build(*frame->bitmap);
    }
  };
  const auto opticalFlow =
      tracker::OpticalFlowTracker::create(*frameSetAt(0), &series.pairs(), parameters);
  const auto outlierRejector = tracker::OutlierRejector::create(parameters.tracker);
  // The detection radius at the visual tracker's starting exponent.
  const int maskRadius = static_cast<int>(std::round(480 * parameters.tracker.relativeMaskRadius));

  std::vector<tracker::Feature> tracks;
  std::vector<tracker::Feature> newFeatures;
  std::vector<tracker::Frame*> previousFrames;
  std::vector<tracker::Frame*> currentFrames;
  std::size_t step = 0;
  std::size_t features = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Past the first frame sets, where the track list is still filling.
    const std::size_t k = 5 + step++ % (kFrames - 5);
    const std::vector<tracker::Feature>& previousTracks = starting[k];
    const auto previous = frameSetAt(k - 1);
    const auto current = frameSetAt(k);
    const tracker::TrackerInput input = series.input(current, &stay);
    buildPyramids(*previous);
    if (stage != PYRAMIDS) buildPyramids(*current);
    tracks = previousTracks;
    if (stage == OUTLIER_REJECTION) {
      opticalFlow->track(input, *previous, previousTracks, tracks, nullptr);
      previous->getFramesToTrack(previousFrames);
      current->getFramesToTrack(currentFrames);
    }
    state.ResumeTiming();
    switch (stage) {
      case PYRAMIDS:
        buildPyramids(*current);
        break;
      case FLOW:
        opticalFlow->track(input, *previous, previousTracks, tracks, nullptr);
        break;
      case OUTLIER_REJECTION:
        outlierRejector->process(
            previousTracks, tracks, previousFrames, currentFrames, series.pairs(), nullptr);
        break;
      case DETECTION:
        opticalFlow->detect(input, previousTracks, newFeatures, maskRadius, nullptr);
        break;
    }
    features += stage == DETECTION ? newFeatures.size() : tracks.size();
  }
  state.counters["features"] =
      benchmark::Counter(static_cast<double>(features), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_VisualTrackerStage)
    ->ArgNames({"cameras", "stage"})
    ->ArgsProduct({{2, 1}, {PYRAMIDS, FLOW, OUTLIER_REJECTION, DETECTION}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
