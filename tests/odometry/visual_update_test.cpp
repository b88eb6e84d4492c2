#include "odometry/visual_update.hpp"

#include "codegen/odometry_run_parameters.hpp"
#include "codegen/odometry_status_parameters.hpp"
#include "codegen/odometry_trail_parameters.hpp"
#include "codegen/odometry_triangulation_parameters.hpp"
#include "codegen/odometry_visual_parameters.hpp"
#include "codegen/tracker_front_end_parameters.hpp"
#include "odometry/ekf.hpp"
#include "odometry/ekf_state_index.hpp"
#include "odometry/output.hpp"
#include "odometry/state_view.hpp"
#include "odometry/triangulation_input.hpp"
#include "odometry/visual_update_frame.hpp"
#include "odometry/visual_update_output.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame_visualization_data.hpp"

#include "camera_pose_records.hpp"
#include "camera_rig.hpp"
#include "recording_ekf.hpp"
#include "support/default_parameters.hpp"
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace odometry {
namespace {

using Status = tracker::Feature::Status;

constexpr int kTrailLength = 6;
constexpr int kHybridMapSize = 4;
constexpr double kFocalLength = fixtures::TestCamera::kFocalLength;

// A filter whose poses move along x with the IMU looking along world z (identity orientation),
// one camera at the IMU, and mono tracks of landmarks in front, recorded in the state index as the
// bookkeeping would have recorded them (noise-free unless an offset is given).
class Scene {
 public:
  explicit Scene(const support::ParameterRecord& parameters, int poseCount = kTrailLength + 1)
      : parameters_(parameters), poseCount_(poseCount) {
    ekf = std::make_unique<fixtures::RecordingEkf>(support::ekfParameters(parameters_));
    index = std::make_unique<EkfStateIndex>(parameters_.whole);
    rig.add(fixtures::cameraAt(Eigen::Vector3d::Zero()));
    for (int k = 1; k < poseCount_; ++k) index->addFrame(k, 0.1 * k);
    Eigen::VectorXd state = ekf->state();
    for (int k = 0; k < poseCount_; ++k) {
      state.segment<3>(ekf->layout().positionIndex(k - 1)) = position(k);
    }
    ekf->setState(state);
    view = createEkfStateView(*ekf, *index);
    view->update(rig.frames);
  }

  static Eigen::Vector3d position(int pose) {
    return Eigen::Vector3d(-0.15 * pose, 0.02 * pose, 0);
  }

  static Eigen::Vector3d landmark(int i) {
    return Eigen::Vector3d(-0.6 + 0.2 * i, 0.3 * std::sin(i), 4.0 + i % 3);
  }

  // A mono track of landmark(i) seen from poses 0..seen−1; each observation moved by `offset`.
  void addTrack(int id, int i, int seen, const Eigen::Vector2d& offset = Eigen::Vector2d::Zero()) {
    const Eigen::Vector3d X = landmark(i);
    for (int k = 0; k < seen; ++k) {
      const Eigen::Vector3d local = X - position(k);
      EkfStateIndex::TrackObservation& o = index->poses[k].observations[id];
      o.cameraIndex[0] = 0;
      o.camera[0].normalized = local.head<2>() / local.z() + offset;
      o.camera[0].uncorrectedNormalized = o.camera[0].normalized;
      o.camera[0].pixel = fixtures::TestCamera::pixel(o.camera[0].normalized);
    }
    tracker::Feature feature;
    feature.id = id;
    feature.cameras = {0, -1};
    feature.status = {Status::TRACKED, Status::NONE};
    const Eigen::Vector2d pixel = index->poses[0].observations[id].camera[0].pixel;
    feature.pixels[0] = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
    tracks.push_back(feature);
  }

  // A track whose point is hybrid-map slot `slot` of the filter.
  void addHybridTrack(int id, int i, int slot, const Eigen::Vector2d& offset) {
    addTrack(id, i, poseCount_, offset);
    index->hybridMapSlots[slot] = id;
    ekf->setHybridMapPoint(slot, landmark(i));
    ekf->promotedSlots.clear();
  }

  std::vector<std::size_t> allCandidates() const {
    std::vector<std::size_t> candidates(tracks.size());
    std::iota(candidates.begin(), candidates.end(), 0);
    return candidates;
  }

  // One frame's update over `candidates` (all tracks when empty).
  VisualUpdateStats run(VisualUpdate& visualUpdate,
                        std::vector<std::size_t> candidates,
                        bool fullFrame = true,
                        bool isTracking = false,
                        api::FrameVisualizationData* visualization = nullptr) {
    VisualUpdateStats stats;
    order = candidates;
    visualUpdate.update(*ekf,
                        *index,
                        *view,
                        {rig.frames, tracks, {}, {}, fullFrame, isTracking},
                        order,
                        {points, stats, visualization});
    return stats;
  }

  std::unique_ptr<fixtures::RecordingEkf> ekf;
  std::unique_ptr<EkfStateIndex> index;
  fixtures::CameraRig rig;
  std::unique_ptr<EkfStateView> view;
  std::vector<tracker::Feature> tracks;
  std::vector<VisualUpdatePoint> points;
  std::vector<std::size_t> order;  // the candidates as the last run left them

 private:
  const support::ParameterRecord& parameters_;
  int poseCount_;
};

// Sets the scene's trail and hybrid map on `parameters`.
void setSceneParameters(support::ParameterRecord& parameters) {
  parameters.part<OdometryTrailParameters>().cameraTrailLength = kTrailLength;
  parameters.part<OdometryTrailParameters>().hybridMapSize = kHybridMapSize;
}

// The draw order is part of the behaviour for a seed: a plain shuffle, or weighted sampling
// without replacement in which every pick moves the last remaining candidate into its place; then
// hybrid-map tracks move to the front.
TEST(VisualUpdate, OrdersCandidatesBySeedScoreAndHybridMap) {
  std::vector<std::size_t> shuffled = {0, 1, 2, 3, 4, 5};
  std::mt19937 engine(0);
  for (std::size_t i = shuffled.size(); i-- > 1;)
    std::swap(shuffled[i], shuffled[engine() % (i + 1)]);
  struct Case {
    const char* name;
    TrackScoring scoring;
    int stereoTrack;  // the one track with a non-zero weight, -1 none
    int hybridTrack;  // -1 none
    std::vector<std::size_t> expected;
  };
  const Case cases[] = {
      {"shuffle with seed 0", TrackScoring::NONE, -1, -1, shuffled},
      {"all weights zero", TrackScoring::WEIGHT_ONLY, -1, -1, {0, 5, 4, 3, 2, 1}},
      {"one weighted track first", TrackScoring::WEIGHT_ONLY, 2, -1, {2, 0, 4, 3, 5, 1}},
      {"hybrid-map track first", TrackScoring::WEIGHT_ONLY, -1, 3, {3, 5, 4, 0, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ParameterRecord parameters;
    setSceneParameters(parameters);
    parameters.part<OdometryVisualParameters>().scoreVisualUpdateTracks = c.scoring;
    parameters.part<TrackerFrontEndParameters>().monoScoreWeight =
        0.0f;  // mono tracks weigh nothing
    Scene scene(parameters);
    for (int i = 0; i < 6; ++i) {
      if (i == c.hybridTrack) {
        scene.addHybridTrack(i, i, 0, Eigen::Vector2d::Zero());
      } else {
        scene.addTrack(i, i, 2);  // too short to be used
      }
    }
    if (c.stereoTrack >= 0) scene.tracks[c.stereoTrack].status[1] = Status::TRACKED;
    const auto visualUpdate = createVisualUpdate(parameters.whole);
    scene.run(*visualUpdate, scene.allCandidates());
    EXPECT_EQ(scene.order, c.expected);
  }
}

// Hybrid-map tracks measure the filter's own point, so each residual is exactly the injected
// offset: RMS = offset / √2. With the threshold 1 px and growth 1.1, tracks at 1.05, 1.15 and
// 1.25 px are rejected, and each rejection lets the next through more easily: 1.3 px then passes
// the 1.331 px limit. Without growth it does not.
TEST(VisualUpdate, RejectionsLoosenTheGatesForTheRestOfTheFrame) {
  for (const double growth : {1.1, 1.0}) {
    SCOPED_TRACE(::testing::Message() << "growth " << growth);
    support::ParameterRecord parameters;
    setSceneParameters(parameters);
    parameters.part<OdometryVisualParameters>().scoreVisualUpdateTracks = TrackScoring::WEIGHT_ONLY;
    parameters.part<TrackerFrontEndParameters>().monoScoreWeight = 0.0f;
    parameters.part<OdometryVisualParameters>().trackRmseThreshold = 1.0;
    parameters.part<OdometryVisualParameters>().trackChiTestOutlierR = -1.0;  // RMS gate only
    parameters.part<OdometryVisualParameters>().trackOutlierThresholdGrowthFactor = growth;
    Scene scene(parameters);
    // Examined in the order 0, 3, 2, 1 (all weights zero).
    const double rmsPixels[] = {1.05, 1.30, 1.25, 1.15};
    for (int i = 0; i < 4; ++i) {
      const double offset = rmsPixels[i] * std::sqrt(2.0) / kFocalLength;
      scene.addHybridTrack(10 + i, i, i, Eigen::Vector2d(offset, 0.0));
    }
    const auto visualUpdate = createVisualUpdate(parameters.whole);
    const VisualUpdateStats stats = scene.run(*visualUpdate, scene.allCandidates());
    EXPECT_EQ(stats.attemptedUpdates, 4);
    if (growth > 1.0) {
      EXPECT_EQ(stats.rejectedTracks, (std::vector<int>{10, 13, 12}));
      EXPECT_EQ(stats.successfulUpdates, 1);
      EXPECT_EQ(scene.ekf->updateRows.size(), 1u);
    } else {
      EXPECT_EQ(stats.rejectedTracks, (std::vector<int>{10, 13, 12, 11}));
      EXPECT_EQ(stats.successfulUpdates, 0);
      EXPECT_TRUE(scene.ekf->updateRows.empty());
    }
    // Every examined hybrid-map track reports its point, kind 4 when the test rejected it.
    ASSERT_EQ(scene.points.size(), 4u);
    for (const VisualUpdatePoint& point : scene.points) {
      const bool rejected = growth == 1.0 || point.trackId != 11;
      EXPECT_EQ(point.kind, rejected ? 4 : 2) << point.trackId;
    }
  }
}

// A triangulated point must lie within [triangulationMinDist, triangulationMaxDist] of the first
// observing camera; noise-free observations triangulate and pass the chi-square gate.
TEST(VisualUpdate, GatesTriangulatedPointsByDistance) {
  const double distance = (Scene::landmark(0) - Scene::position(0)).norm();
  struct Case {
    const char* name;
    double minDistance;
    double maxDistance;
    bool accepted;
  };
  const Case cases[] = {
      {"within the limits", distance - 0.01, distance + 0.01, true},
      {"nearer than the minimum", distance + 0.01, 1e6, false},
      {"farther than the maximum", 0.25, distance - 0.01, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ParameterRecord parameters;
    setSceneParameters(parameters);
    parameters.part<OdometryTriangulationParameters>().triangulationMinDist = c.minDistance;
    parameters.part<OdometryTriangulationParameters>().triangulationMaxDist = c.maxDistance;
    Scene scene(parameters);
    scene.addTrack(1, 0, kTrailLength + 1);
    const auto visualUpdate = createVisualUpdate(parameters.whole);
    api::FrameVisualizationData visualization;
    const VisualUpdateStats stats =
        scene.run(*visualUpdate, scene.allCandidates(), true, false, &visualization);
    EXPECT_EQ(stats.successfulUpdates, c.accepted ? 1 : 0);
    EXPECT_EQ(stats.rejectedTracks, c.accepted ? std::vector<int>{} : std::vector<int>{1});
    ASSERT_EQ(visualization.visualUpdateTracks.size(), 1u);
    const api::VisualUpdateTrack& record = visualization.visualUpdateTracks[0];
    EXPECT_EQ(record.pointSource, c.accepted ? 0 : kTriangulationDistanceOutOfRange);
    EXPECT_EQ(record.passedTest, c.accepted);
    EXPECT_EQ(record.observedPoints[0].size(), 2 * (kTrailLength + 1));
    if (c.accepted) {
      ASSERT_EQ(scene.points.size(), 1u);
      EXPECT_TRUE(scene.points[0].point.isApprox(Scene::landmark(0), 1e-6));
      // The mono track's depth at the current pose is seeded from the point.
      EXPECT_NEAR(scene.index->getDepth(1), Scene::landmark(0).z(), 1e-4);
      // Its predicted pixels match the observed ones.
      EXPECT_TRUE(record.projectedPoints[0].isApprox(record.observedPoints[0], 1e-6));
    } else {
      EXPECT_TRUE(scene.points.empty());
    }
  }
}

// A rejected track is skipped in every following frame in which it reaches the blacklist check,
// and examined again after a frame in which it does not.
TEST(VisualUpdate, SkipsBlacklistedTracksUntilAFrameWithoutTheCheck) {
  support::ParameterRecord parameters;
  setSceneParameters(parameters);
  parameters.part<OdometryTriangulationParameters>().triangulationMaxDist =
      1.0;  // every point too far
  Scene scene(parameters);
  scene.addTrack(1, 0, kTrailLength + 1);
  const auto visualUpdate = createVisualUpdate(parameters.whole);
  struct Frame {
    bool candidate;
    bool fullFrame;
    int attempted;
  };
  const Frame frames[] = {
      {true, true, 1},   // rejected
      {true, true, 0},   // skipped as blacklisted
      {true, true, 0},   // still blacklisted
      {true, false, 0},  // a non-full frame: no check
      {true, true, 1},   // examined (and rejected) again
      {false, true, 0},  // not a candidate
      {true, true, 1},   // examined again
  };
  for (std::size_t f = 0; f < std::size(frames); ++f) {
    SCOPED_TRACE(::testing::Message() << "frame " << f);
    const VisualUpdateStats stats =
        scene.run(*visualUpdate,
                  frames[f].candidate ? scene.allCandidates() : std::vector<std::size_t>{},
                  frames[f].fullFrame);
    EXPECT_EQ(stats.attemptedUpdates, frames[f].attempted);
    EXPECT_EQ(stats.rejectedTracks.size(), static_cast<std::size_t>(frames[f].attempted));
  }
}

// Batches hold up to the capacity's rows: a batch that the next track would overflow is applied
// first, and a track larger than the capacity on its own.
TEST(VisualUpdate, BatchesUpdatesUpToTheCapacity) {
  const int rows = 2 * (kTrailLength + 1);  // one full-length mono track
  struct Case {
    const char* name;
    double capacityInTracks;
    std::vector<int> expectedUpdates;
  };
  const Case cases[] = {
      {"all three fit", 3.0, {3 * rows}},
      {"two fit", 2.5, {2 * rows, rows}},
      {"one fits", 1.5, {rows, rows, rows}},
      {"none fits: each on its own", 0.5, {rows, rows, rows}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ParameterRecord parameters;
    setSceneParameters(parameters);
    parameters.part<OdometryVisualParameters>().batchVisualUpdate = true;
    Scene scene(parameters);
    parameters.part<OdometryVisualParameters>().batchVisualUpdateMaxSizeMultiplier =
        c.capacityInTracks * rows / scene.ekf->getStateDimension();
    for (int i = 0; i < 3; ++i) scene.addTrack(i, i, kTrailLength + 1);
    const auto visualUpdate = createVisualUpdate(parameters.whole);
    const VisualUpdateStats stats = scene.run(*visualUpdate, scene.allCandidates());
    EXPECT_EQ(stats.successfulUpdates, 3);
    EXPECT_EQ(scene.ekf->updateRows, c.expectedUpdates);
    EXPECT_EQ(scene.ekf->symmetrizations, 1);
  }
}

// While tracking, an accepted camera-0 track takes a free hybrid-map slot instead of updating the
// filter; once the map is full, tracks update the filter again.
TEST(VisualUpdate, PromotesAcceptedTracksIntoFreeHybridMapSlots) {
  support::ParameterRecord parameters;
  setSceneParameters(parameters);
  parameters.part<OdometryTrailParameters>().hybridMapSize = 1;
  Scene scene(parameters);
  for (int i = 0; i < 3; ++i) scene.addTrack(i, i, kTrailLength + 1);
  const auto visualUpdate = createVisualUpdate(parameters.whole);
  const VisualUpdateStats stats = scene.run(*visualUpdate, scene.allCandidates(), true, true);
  EXPECT_EQ(stats.successfulUpdates, 3);
  EXPECT_EQ(scene.ekf->promotedSlots, std::vector<int>{0});
  EXPECT_EQ(scene.ekf->updateRows.size(), 2u);
  const int promoted = scene.index->hybridMapSlots[0];
  ASSERT_GE(promoted, 0);
  EXPECT_EQ(promoted, static_cast<int>(scene.tracks[scene.order[0]].id));
}

// On a frame that is not chosen for a full update, only map-point tracks are examined, in one
// batch at the end.
TEST(VisualUpdate, UpdatesOnlyMapPointTracksOnOtherFrames) {
  support::ParameterRecord parameters;
  setSceneParameters(parameters);
  Scene scene(parameters);
  scene.addTrack(1, 0, kTrailLength + 1);
  scene.addHybridTrack(2, 1, 0, Eigen::Vector2d::Zero());
  scene.addTrack(3, 2, kTrailLength + 1);
  const auto visualUpdate = createVisualUpdate(parameters.whole);
  const VisualUpdateStats stats = scene.run(*visualUpdate, scene.allCandidates(), false);
  EXPECT_EQ(stats.attemptedUpdates, 1);
  EXPECT_EQ(stats.successfulUpdates, 1);
  EXPECT_EQ(scene.ekf->updateRows, std::vector<int>{2 * (kTrailLength + 1)});
  ASSERT_EQ(scene.points.size(), 1u);
  EXPECT_EQ(scene.points[0].trackId, 2);
  EXPECT_EQ(scene.points[0].kind, 2);
}

// Both limits end the frame's walk; 0 removes a limit. Hybrid-map tracks do not count as
// triangulations.
TEST(VisualUpdate, StopsAtTheUpdateLimits) {
  struct Case {
    const char* name;
    int maxTriangulations;
    int maxSuccessful;
    double maxDistance;  // 1 m rejects every point
    int expectedAttempts;
  };
  const Case cases[] = {
      {"successful updates", 10, 2, 1e6, 2},
      {"triangulations of rejected tracks", 3, 5, 1.0, 3},
      {"no limits", 0, 0, 1e6, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ParameterRecord parameters;
    setSceneParameters(parameters);
    parameters.part<OdometryVisualParameters>().maxVisualUpdates = c.maxTriangulations;
    parameters.part<OdometryStatusParameters>().maxSuccessfulVisualUpdates = c.maxSuccessful;
    parameters.part<OdometryTriangulationParameters>().triangulationMaxDist = c.maxDistance;
    Scene scene(parameters);
    for (int i = 0; i < 5; ++i) scene.addTrack(i, i, kTrailLength + 1);
    const auto visualUpdate = createVisualUpdate(parameters.whole);
    const VisualUpdateStats stats = scene.run(*visualUpdate, scene.allCandidates());
    EXPECT_EQ(stats.attemptedUpdates, c.expectedAttempts);
  }
}

// The same seed and inputs give the same order, the same observation draws and the same filter.
TEST(VisualUpdate, RepeatsExactlyForASeed) {
  support::ParameterRecord parameters;
  setSceneParameters(parameters);
  parameters.part<OdometryVisualParameters>().scoreVisualUpdateTracks = TrackScoring::LENGTH;
  parameters.part<OdometryVisualParameters>().trackSampling = TrackSampling::RANDOM;
  parameters.part<OdometryStatusParameters>().maxSuccessfulVisualUpdates = 3;
  std::vector<std::size_t> orders[3];
  Eigen::VectorXd states[3];
  for (int run = 0; run < 3; ++run) {
    parameters.part<OdometryRunParameters>().rngSeed = run < 2 ? 5 : 6;
    Scene scene(parameters);
    for (int i = 0; i < 8; ++i) {
      const Eigen::Vector2d offset(1e-4 * std::sin(3.0 * i), 1e-4 * std::cos(2.0 * i));
      scene.addTrack(i, i, kTrailLength + 1 - i % 3, offset);
    }
    const auto visualUpdate = createVisualUpdate(parameters.whole);
    for (int frame = 0; frame < 2; ++frame) scene.run(*visualUpdate, scene.allCandidates());
    orders[run] = scene.order;
    states[run] = scene.ekf->state();
  }
  EXPECT_EQ(orders[0], orders[1]);
  EXPECT_EQ(states[0], states[1]);
  EXPECT_NE(orders[0], orders[2]);
}

TEST(VisualUpdate, DiesOnAnUnknownScoringMethod) {
  support::ParameterRecord parameters;
  setSceneParameters(parameters);
  parameters.part<OdometryVisualParameters>().scoreVisualUpdateTracks =
      static_cast<TrackScoring>(7);
  Scene scene(parameters);
  scene.addTrack(1, 0, 2);
  const auto visualUpdate = createVisualUpdate(parameters.whole);
  EXPECT_DEATH(scene.run(*visualUpdate, scene.allCandidates()),
               "Quillmere ERROR: invalid scoring method");
}

}  // namespace
}  // namespace odometry
