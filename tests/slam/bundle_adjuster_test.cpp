/*
 * Checks which key frames, points and cameras a bundle adjustment run takes in, which of them it
 * holds constant, and what it does to the map afterwards, all without a real solve. The adjuster
 * builds its problem in a recording adapter, and the tests read back the selection, the fixed
 * flags and the blocks. A test may script the solve result, a change to the map during the solve
 * and the residual costs, and has to do so before the run. Recorded blocks point into the map's
 * own memory, so they are matched to key frames and points by address.
 */
#include "slam/bundle_adjuster.hpp"

#include "codegen/odometry_triangulation_parameters.hpp"
#include "codegen/slam_map_parameters.hpp"
#include "codegen/slam_optimizer_parameters.hpp"
#include "slam/camera_model.hpp"
#include "slam/map.hpp"
#include "slam/map_optimizer.hpp"
#include "slam/optimization_problem.hpp"
#include "slam/recording_problem_adapter.hpp"

#include "support/default_parameters.hpp"
#include "support/synthetic_map.hpp"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using slam::OptimizationProblem;
using slamtest::RecordingProblemAdapter;

// The parts of the parameter record that the scheduler reads.
struct AdjusterParameters {
  odometry::SlamMapParameters map;
  odometry::SlamOptimizerParameters optimization;
};

// A scheduler whose map optimizer assembles into a recording adapter: nothing is solved, the
// blocks and residuals of each run can be read back, and the residual costs are scripted.
struct Scheduler {
  explicit Scheduler(const AdjusterParameters& given,
                     double triangulationMaxDist =
                         odometry::OdometryTriangulationParameters().triangulationMaxDist)
      : parameters(given) {
    auto owned = std::make_unique<RecordingProblemAdapter>();
    // Taken before the move below: the map optimizer then owns the adapter, and this bare pointer
    // lasts only as long as adjuster does.
    adapter = owned.get();
    // Passes the member copies, not the constructor's argument, because the components go on
    // referring to them. The parameters are declared first and so destroyed last; moving a
    // Scheduler would leave those references pointing into the old one.
    adjuster =
        slam::BundleAdjuster::create(parameters.map,
                                     parameters.optimization,
                                     triangulationMaxDist,
                                     slam::MapOptimizer::createWithAdapter(
                                         parameters.map,
                                         parameters.optimization,
                                         support::defaultPart<odometry::SlamLandmarkParameters>(),
                                         std::move(owned)));
  }
  const AdjusterParameters parameters;  // the components keep a reference
  RecordingProblemAdapter* adapter = nullptr;
  std::unique_ptr<slam::BundleAdjuster> adjuster;
};

// Gives 20 points per key frame, so ringMap(25) has 500 points and ringMap(4) has 80.
synthetic::SyntheticMap ringMap(int keyFrameCount) {
  synthetic::MapSettings settings;
  settings.keyFrameCount = keyFrameCount;
  settings.pointCount = 20 * keyFrameCount;
  return synthetic::makeSyntheticMap(settings);
}

AdjusterParameters localParameters() {
  AdjusterParameters parameters;
  parameters.optimization.localBAEnabled = true;
  // Free cameras would show as free extrinsics of camera 1.
  parameters.optimization.optimizeExtrinsicTranslation = true;
  return parameters;
}

bool seenByAnyOf(const slam::Map& map,
                 std::int32_t pointId,
                 std::int32_t first,
                 std::int32_t last) {
  for (const std::int32_t keyFrameId : map.observers(pointId)) {
    if (keyFrameId >= first && keyFrameId <= last) return true;
  }
  return false;
}

// Which key frames the last run selected: "free", "constant" or "" by id from 1.
std::vector<std::string> selection(const slam::BundleAdjuster& adjuster, int keyFrameCount) {
  std::vector<std::string> result;
  for (std::int32_t id = 1; id <= keyFrameCount; ++id) {
    result.push_back(!adjuster.hasKeyFrame(id)      ? ""
                     : adjuster.isKeyFrameFixed(id) ? "constant"
                                                    : "free");
  }
  return result;
}

// The bounds cut the ids into left out, constant and free: (25, 11, 16, 25) leaves out 1 to 10,
// holds 11 to 15 and frees 16 to 25. With firstConstant equal to firstFree nothing is constant.
std::vector<std::string> expectedSelection(int keyFrameCount,
                                           int firstConstant,
                                           int firstFree,
                                           int lastFree) {
  std::vector<std::string> result;
  for (int id = 1; id <= keyFrameCount; ++id) {
    result.push_back(id >= firstFree && id <= lastFree       ? "free"
                     : id >= firstConstant && id < firstFree ? "constant"
                                                             : "");
  }
  return result;
}

// Whether key frame `id` sees a point that one of the key frames `first` to `last` sees.
bool sharesAPointWith(const slam::Map& map,
                      std::int32_t id,
                      std::int32_t first,
                      std::int32_t last) {
  for (const std::int32_t pointId : map.observedMapPointIds(id)) {
    if (seenByAnyOf(map, pointId, first, last)) return true;
  }
  return false;
}

TEST(BundleAdjuster, LocalWindowOptimisesTheNewestKeyFramesWithAConstantRing) {
  struct Case {
    const char* name;
    std::uint32_t maxFixed;
    int firstConstant;
  };
  // Of 25 key frames the ten newest, 16 to 25, are free. A ring of 5 then starts at 11; a ring of
  // 0 starts at 16, where the free ones begin, and so is empty.
  const Case cases[] = {{"constant ring of 5", 5, 11}, {"no constant ring", 0, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdjusterParameters parameters = localParameters();
    parameters.optimization.localBAMaxFixedKeyFrames = c.maxFixed;
    Scheduler scheduler(parameters);
    const synthetic::SyntheticMap map = ringMap(25);
    EXPECT_EQ(scheduler.adjuster->localBundleAdjustment(*map.map), 0);
    EXPECT_STREQ(scheduler.adjuster->lastRun().label, "local BA");
    // Older key frames that see the window's points hold them, constant.
    std::vector<std::string> expected = expectedSelection(25, c.firstConstant, 16, 25);
    int held = 0;
    for (std::int32_t id = 1; id < c.firstConstant; ++id) {
      // Below the ring, a key frame is taken in only through a point it shares with the window;
      // the ring itself is expected whether it shares one or not.
      if (!sharesAPointWith(*map.map, id, 16, 25)) continue;
      expected[static_cast<std::size_t>(id - 1)] = "constant";
      ++held;
    }
    // Some older key frames must be held and some left out, or the loop above would test the rule
    // in one direction only.
    EXPECT_GT(held, 0);
    EXPECT_LT(held, c.firstConstant - 1);
    EXPECT_EQ(selection(*scheduler.adjuster, 25), expected);

    for (const auto& [id, point] : map.map->mapPoints()) {
      // A point that only constant key frames see stays out, as it could not influence a free
      // pose.
      EXPECT_EQ(scheduler.adjuster->hasPoint(id), seenByAnyOf(*map.map, id, 16, 25)) << id;
      EXPECT_FALSE(scheduler.adjuster->isPointFixed(id));
    }
    // Cameras first, then the free key frames newest first, then the constant ones.
    const RecordingProblemAdapter& adapter = *scheduler.adapter;
    for (const auto& camera : adapter.cameras) EXPECT_TRUE(camera.fixPosition);
    // Ids firstConstant to 25 make 26 - firstConstant poses, 15 with the ring of 5 and 10 without
    // it, plus the older ones held for their points.
    ASSERT_EQ(adapter.poses.size(), 26u - c.firstConstant + held);
    for (std::size_t i = 0; i < adapter.poses.size(); ++i) {
      if (i < 26u - c.firstConstant) {
        const std::int32_t id = 25 - static_cast<std::int32_t>(i);
        // Compares addresses: entry 0 must be key frame 25's own position in the map, entry 1 that
        // of 24, and so on down. The older held ones follow, and their order is left open.
        EXPECT_EQ(adapter.poses[i].position, map.map->keyFrame(id, false).pose.position.data());
      }
      EXPECT_EQ(adapter.poses[i].fixOrientation, i >= 10u);
    }
  }
}

TEST(BundleAdjuster, RunsNothingWithTheDefaults) {
  const AdjusterParameters parameters;
  Scheduler scheduler(parameters);
  const synthetic::SyntheticMap map = ringMap(25);
  EXPECT_EQ(scheduler.adjuster->localBundleAdjustment(*map.map), 1);
  EXPECT_EQ(scheduler.adapter->resets, 0);
  EXPECT_EQ(scheduler.adjuster->lastRun().result, 1);
}

TEST(BundleAdjuster, LocalRunOnAMapNoLargerThanTheWindowIsGlobal) {
  Scheduler scheduler(localParameters());
  const synthetic::SyntheticMap map = ringMap(10);
  EXPECT_EQ(scheduler.adjuster->localBundleAdjustment(*map.map), 0);
  EXPECT_STREQ(scheduler.adjuster->lastRun().label, "global BA");
  // Ten key frames are no more than the window, so the run turns global and holds only the oldest
  // one.
  EXPECT_EQ(selection(*scheduler.adjuster, 10), expectedSelection(10, 1, 2, 10));
}

TEST(BundleAdjuster, GatesReturnWithoutSolving) {
  struct Case {
    const char* name;
    int keyFrameCount;
    bool localIsGlobal;
    std::uint32_t minPoints;
    const char* label;
  };
  // The minimum of 100000 is far above the 500 points of 25 key frames. The rows with 4 key frames
  // have 80 points against a minimum of 10, so there the number of key frames stops the run. The
  // label tells which kind of run was chosen before it stopped.
  const Case cases[] = {
      {"window sees too few points", 25, false, 100000, "local BA"},
      {"map has too few points", 8, false, 100000, "global BA"},
      {"too few key frames", 4, false, 10, "global BA"},
      {"too few key frames, global by request", 4, true, 10, "global BA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdjusterParameters parameters = localParameters();
    parameters.optimization.localBAIsGlobalBA = c.localIsGlobal;
    parameters.map.minPoseOptimizationMapPoints = c.minPoints;
    Scheduler scheduler(parameters);
    const synthetic::SyntheticMap map = ringMap(c.keyFrameCount);
    EXPECT_EQ(scheduler.adjuster->localBundleAdjustment(*map.map), 1);
    EXPECT_STREQ(scheduler.adjuster->lastRun().label, c.label);
    EXPECT_EQ(scheduler.adapter->solves, 0);
  }
}

TEST(BundleAdjuster, GlobalProblemFreesCamerasOnLargeMapsAndHoldsTheOldestKeyFrame) {
  struct Case {
    const char* name;
    int keyFrameCount;
    bool disableGauge;
    bool landmark;
    bool camerasFixed;
    bool oldestFixed;
  };
  const Case cases[] = {
      {"50 key frames", 50, false, false, true, true},
      {"100 key frames", 100, false, false, false, true},
      {"gauge fix disabled", 50, true, false, true, false},
      {"landmarks", 50, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AdjusterParameters parameters;
    Scheduler scheduler(parameters);
    const synthetic::SyntheticMap map = ringMap(c.keyFrameCount);
    if (c.disableGauge) scheduler.adjuster->disableGaugeFix();
    if (c.landmark) map.map->addLandmark(1);
    const OptimizationProblem& problem = scheduler.adjuster->buildGlobalProblem(*map.map);
    EXPECT_EQ(scheduler.adapter->solves, 0);
    EXPECT_EQ(problem.gaugeKeyFrameId, -1);
    EXPECT_EQ(problem.fixed.contains({OptimizationProblem::CAMERA, 0}), c.camerasFixed);
    EXPECT_EQ(problem.fixed.contains({OptimizationProblem::CAMERA, 1}), c.camerasFixed);
    EXPECT_EQ(scheduler.adjuster->isKeyFrameFixed(1), c.oldestFixed);
    EXPECT_FALSE(scheduler.adjuster->isKeyFrameFixed(2));
    // The size rules out further fixed blocks: the four rows come to 3, 1, 2 and 2.
    EXPECT_EQ(problem.fixed.size(), (c.camerasFixed ? 2u : 0u) + (c.oldestFixed ? 1u : 0u));
    std::size_t points = 0;
    for (const auto& entry : problem.entries) {
      if (entry.kind != OptimizationProblem::POINT) continue;
      EXPECT_GE(map.map->observerCount(entry.id), 2u);
      ++points;
    }
    std::size_t wellObserved = 0;
    for (const auto& [id, point] : map.map->mapPoints()) {
      wellObserved += map.map->observerCount(id) >= 2 ? 1 : 0;
    }
    EXPECT_EQ(points, wellObserved);
    // Two cameras, every key frame and the points with two or more observers. The landmark in the
    // last case has no observations and adds no entry.
    EXPECT_EQ(problem.entries.size(), 2u + static_cast<std::size_t>(c.keyFrameCount) + points);
  }
}

TEST(BundleAdjuster, LoopClosureRunHoldsTheLoopKeyFrameAndFreesItsPoints) {
  const AdjusterParameters parameters;
  Scheduler scheduler(parameters);
  const synthetic::SyntheticMap map = ringMap(12);
  EXPECT_EQ(scheduler.adjuster->loopClosureBundleAdjustment(*map.map, 7), 0);
  EXPECT_STREQ(scheduler.adjuster->lastRun().label, "loop closure BA post");
  EXPECT_EQ(selection(*scheduler.adjuster, 12), expectedSelection(12, 7, 8, 12));
  for (const auto& [id, point] : map.map->mapPoints()) {
    // Unlike in the local run, a point that only the constant key frame sees is taken in: the
    // range starts at 7, not at 8.
    EXPECT_EQ(scheduler.adjuster->hasPoint(id), seenByAnyOf(*map.map, id, 7, 12)) << id;
    EXPECT_FALSE(scheduler.adjuster->isPointFixed(id));
  }
}

TEST(BundleAdjuster, VioRunHoldsTheListedKeyFramesAndFreesTheRest) {
  const AdjusterParameters parameters;
  Scheduler scheduler(parameters);
  const synthetic::SyntheticMap map = ringMap(12);
  EXPECT_EQ(scheduler.adjuster->vioBundleAdjustment(*map.map, {3, 4}), 0);
  EXPECT_STREQ(scheduler.adjuster->lastRun().label, "VIO BA");
  std::vector<std::string> expected(12, "free");
  expected[2] = expected[3] = "constant";
  EXPECT_EQ(selection(*scheduler.adjuster, 12), expected);
  for (const auto& [id, point] : map.map->mapPoints()) {
    // Two ranges, because free key frames lie on both sides of 3 and 4. A point that only those
    // two see stays out.
    const bool seenByFree = seenByAnyOf(*map.map, id, 1, 2) || seenByAnyOf(*map.map, id, 5, 12);
    EXPECT_EQ(scheduler.adjuster->hasPoint(id), seenByFree) << id;
  }
}

// A solve (scripted) moves key frame 5, which alone sees point 999 at a stored depth, and pushes
// a link weight past 1. Runs that apply their solution re-place the point and clamp the weight;
// the VIO run does neither, and a failed solve changes nothing further.
TEST(BundleAdjuster, ApplyingTheSolutionReplacesPointsThatWereNoVariables) {
  struct Case {
    const char* name;
    bool vio;
    int solveResult;
    bool applied;
  };
  // A solve result of 1 still counts as usable and is applied, whereas 2 means failure. The VIO
  // run returns 0 and yet applies nothing.
  const Case cases[] = {
      {"global", false, 1, true},
      {"VIO", true, 0, false},
      {"failed global", false, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AdjusterParameters parameters;
    Scheduler scheduler(parameters);
    const synthetic::SyntheticMap map = ringMap(12);
    slam::Map& m = *map.map;
    // With a single observer this point is no variable of the solve, so only the step that applies
    // the solution can place it.
    m.addMapPoint(999).position = Eigen::Vector3d::Zero();
    slam::Observation& lonely = m.addObservation(5, 999);
    lonely.keyPoints.push_back({0, 0.05f, -0.02f});
    lonely.depth = 3.0f;
    m.addKeyFrameLink(9, 2);
    const std::size_t observations = m.observedMapPointIds(5).size();
    scheduler.adapter->solveResult = c.solveResult;
    // Runs during the scripted solve and writes to the map itself, so the steps after it see the
    // moved key frame and a weight of 1.5.
    scheduler.adapter->onSolve = [&] {
      m.keyFrame(5, false).pose.position.x() += 0.1;
      m.findOrCreateKeyFrameLink(9, 2).weight = 1.5;
    };
    scheduler.adapter->residualCosts.assign(100000, 1e6);  // every residual an outlier

    const int result = c.vio ? scheduler.adjuster->vioBundleAdjustment(m, {1})
                             : scheduler.adjuster->globalBundleAdjustment(m);
    EXPECT_EQ(result, c.solveResult);
    EXPECT_EQ(scheduler.adjuster->lastRun().result, c.solveResult);
    if (c.solveResult == 2) {
      // Although every residual is scripted as an outlier, a failed solve must end the run before
      // the outlier pass, so no observation goes.
      EXPECT_EQ(m.observedMapPointIds(5).size(), observations);
      EXPECT_EQ(scheduler.adjuster->lastRun().outlierObservationCount, 0);
      EXPECT_EQ(scheduler.adjuster->lastRun().removedPointCount, 0);
    }
    const util::RigidPose& moved = m.keyFrame(5, false).pose;
    // The stored depth is a distance along the ray, hence the normalisation: the ray (0.05, -0.02,
    // 1) has length 1.00145, which puts the point at z = 2.9957 in the key frame, not 3. The moved
    // pose then carries it into the map.
    const Eigen::Vector3d replaced =
        moved.orientation * (3.0 * Eigen::Vector3d(0.05, -0.02, 1.0).normalized()) + moved.position;
    // The outlier pass may have removed the point, and then there is no position to compare.
    if (m.hasMapPoint(999, false)) {
      EXPECT_EQ(m.mapPoint(999, false).position.isApprox(replaced, 1e-6), c.applied);
    }
    EXPECT_EQ(m.findOrCreateKeyFrameLink(9, 2).weight, c.applied ? 1.0 : 1.5);
  }
}

// Key frames 1 to 5 a metre apart along x, looking along +z through camera 0; camera 1 sits
// 0.1 m to the right. Points 10 to 19 are seen well by all five; the others probe one rule each.
struct OutlierScene {
  OutlierScene() : map(slam::Map::create()) {
    for (const std::int32_t id : {0, 1}) {
      slam::Camera& camera = map->addCamera(id);
      // A camera's pose carries points from the key frame into the camera, so a camera 0.1 m to
      // the right has -0.1 here.
      camera.pose.position = Eigen::Vector3d(-0.1 * id, 0.0, 0.0);
      camera.model = slam::CameraModel::create(slam::CameraModel::kNone, nullptr, 0);
    }
    for (std::int32_t id = 1; id <= 5; ++id) {
      map->addKeyFrame(id).pose.position = Eigen::Vector3d(id - 1.0, 0.0, 0.0);
    }
    for (std::int32_t id = 10; id < 20; ++id) add(id, {0.2 * (id - 10), 0.5, 5.0}, {1, 2, 3, 4, 5});
    add(20, {0.0, 0.0, -1.0}, {1, 2, 3});  // behind key frame 1
    add(21, {1.0, 0.0, 0.0}, {1, 2});      // in key frame 1's image plane: z exactly 0
    add(22, {0.0, 0.0, 10.0}, {1});        // exactly the largest distance from key frame 1
    add(23, {0.0, 0.0, 10.5}, {1});        // beyond it
    add(24, {1.0, 1.0, 6.0}, {1, 2, 3});   // key frame 1's view of it is an outlier
    add(25, {1.0, -1.0, 6.0}, {1, 2});     // the same, and only key frame 2 is left
    add(26, {2.0, 0.0, 4.0}, {1, 2});      // key frame 1 sees it through camera 1 first
    map->observation(1, 26).keyPoints.front().cameraId = 1;
    map->observation(1, 26).keyPoints.push_back({0, 0.0f, 0.0f});
    add(27, {3.0, 0.0, 4.0}, {1, 2});  // with a measured depth from key frame 1
    map->observation(1, 27).stereoDepth = true;
  }

  // Key points all sit at (0, 0) whatever the position is: nothing is solved and the costs are
  // scripted, so the two need not agree. Depths start at 1, which lets the depth checks below tell
  // a refreshed value from an untouched one.
  void add(std::int32_t id, const Eigen::Vector3d& position, std::vector<std::int32_t> observers) {
    map->addMapPoint(id).position = position;
    for (const std::int32_t keyFrameId : observers) {
      slam::Observation& observation = map->addObservation(keyFrameId, id);
      observation.keyPoints.push_back({0, 0.0f, 0.0f});
      observation.depth = 1.0f;
    }
  }

  std::unique_ptr<slam::Map> map;
};

// Makes key frame `keyFrameId`'s reprojections of the points far off.
void scriptOutliers(RecordingProblemAdapter& adapter,
                    const slam::Map& map,
                    std::int32_t keyFrameId,
                    const std::vector<std::int32_t>& pointIds) {
  // Takes the addresses of the positions inside the map, which identify the blocks later. The
  // points must therefore exist before this is called and must not move in memory before the run
  // asks for costs.
  const double* keyFrame = map.keyFrame(keyFrameId, false).pose.position.data();
  std::vector<const double*> points;
  for (const std::int32_t id : pointIds) points.push_back(map.mapPoint(id, false).position.data());
  adapter.costOf = [&adapter, keyFrame, points](std::size_t index) {
    const std::vector<const double*>& blocks = adapter.residualBlocks[index];
    // The kind is tested first, so the blocks are read as key frame and point only for
    // reprojections.
    const bool outlier =
        adapter.residualKinds[index] == RecordingProblemAdapter::Kind::REPROJECTION &&
        blocks[0] == keyFrame && std::find(points.begin(), points.end(), blocks[2]) != points.end();
    return outlier ? 100.0 : 0.0;
  };
}

TEST(BundleAdjuster, OutlierPassRemovesOutliersAndPointsLeftWeakOrSeenWrongly) {
  AdjusterParameters parameters;
  // Points 22 and 23 have one observer each, and a minimum of 1 lets them into the problem. The
  // 10.0 below is the distance limit they probe: 10.0 stays, 10.5 goes.
  parameters.optimization.minBAObservations = 1;
  Scheduler scheduler(parameters, 10.0);
  OutlierScene scene;
  slam::Map& map = *scene.map;
  scriptOutliers(*scheduler.adapter, map, 1, {24, 25});

  EXPECT_EQ(scheduler.adjuster->globalBundleAdjustment(map), 0);

  const slam::BundleAdjuster::RunRecord& run = scheduler.adjuster->lastRun();
  EXPECT_EQ(run.outlierObservationCount, 2);
  EXPECT_EQ(run.removedPointCount, 3);  // 20 behind, 23 too far, 25 left with one observer
  for (const std::int32_t id : {20, 23, 25}) EXPECT_FALSE(map.hasMapPoint(id, false)) << id;
  // Point 21 at z = 0 does not count as behind, and 24 keeps two observers. Point 22 has a single
  // observer too but stays, since the observer count is judged only for points that lost an
  // observation in this pass.
  for (const std::int32_t id : {21, 22, 24, 26, 27}) EXPECT_TRUE(map.hasMapPoint(id, false)) << id;
  EXPECT_FALSE(map.hasObservation(1, 24));
  EXPECT_EQ(map.observerCount(24), 2u);
  EXPECT_FALSE(map.hasObservation(2, 20));

  // Depths follow the adjusted geometry, from the first key point's camera, unless measured.
  EXPECT_FLOAT_EQ(map.observation(2, 10).depth, static_cast<float>(std::sqrt(1.0 + 0.25 + 25.0)));
  // Camera 1 sits at x = 0.1, so point 26 at (2, 0, 4) is 1.9 across and 4 deep, about 4.428 away;
  // camera 0 would give 4.472.
  EXPECT_FLOAT_EQ(map.observation(1, 26).depth, static_cast<float>(std::sqrt(1.9 * 1.9 + 16.0)));
  // The geometry would give 5 here, but the measured depth of 1 is kept.
  EXPECT_FLOAT_EQ(map.observation(1, 27).depth, 1.0f);
  EXPECT_FLOAT_EQ(map.observation(1, 22).depth, 10.0f);
}

// The other reading of the removal rule would keep weakly observed points and drop well
// observed ones: with a lower bar, point 25 stays.
TEST(BundleAdjuster, OutlierPassJudgesTouchedPointsByTheCullingBar) {
  AdjusterParameters parameters;
  // Point 25 loses key frame 1's view and has one observer left, which just meets this bar.
  parameters.map.mapPointCullingMinObservationCount = 1;
  Scheduler scheduler(parameters);
  OutlierScene scene;
  slam::Map& map = *scene.map;
  scriptOutliers(*scheduler.adapter, map, 1, {25});
  scheduler.adjuster->globalBundleAdjustment(map);
  EXPECT_TRUE(map.hasMapPoint(25, false));
  EXPECT_EQ(map.observerCount(25), 1u);
  // Lying behind its observers removes point 20 whatever the bar is, though it has three of them.
  EXPECT_FALSE(map.hasMapPoint(20, false));
}

}  // namespace
