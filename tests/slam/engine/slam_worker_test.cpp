// The SLAM service: handles and results from pools, the worker's order, the inline path, and
// failures handed to the submitter.

#include "codegen/slam_loop_closure_parameters.hpp"
#include "codegen/slam_map_parameters.hpp"
#include "slam/slam.hpp"
#include "tracker/ransac.hpp"

#include "engine_walk.hpp"
#include "recording_sink.hpp"
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using engine_test::EngineWalk;

bool ready(const slam::Slam::AsyncResult& handle) {
  return handle.future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

class SlamWorkerTest : public testing::TestWithParam<bool> {
 protected:
  SlamWorkerTest() { walk_.parameters.part<odometry::SlamMapParameters>().slamThread = GetParam(); }

  std::unique_ptr<slam::Slam> makeSlam() {
    return slam::Slam::create(walk_.parameters.whole, nullptr);
  }

  EngineWalk walk_;
};

TEST_P(SlamWorkerTest, ResultsComeBackInSubmissionOrder) {
  auto slam = makeSlam();
  std::vector<std::shared_ptr<slam::Slam::AsyncResult>> handles;
  for (int i = 0; i < 8; ++i) {
    handles.push_back(slam->addFrame(walk_.sharedInput(i * walk_.frameStep)));
    // Inline, the step has run when addFrame returns.
    if (!GetParam()) EXPECT_TRUE(ready(*handles.back()));
  }
  handles.back()->future.wait();
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(ready(*handles[i])) << "results are ready in order";
    const std::shared_ptr<slam::Slam::Result> result = handles[i]->future.get();
    ASSERT_FALSE(result->keyFrames.empty());
    EXPECT_EQ(result->keyFrames.front().frameNumber, i * walk_.frameStep);
    EXPECT_EQ(result->status, i >= 3);
  }
}

// A failing step hands its exception to its submitter; the next input is processed as usual.
TEST_P(SlamWorkerTest, FailingStepReachesItsFutureAndTheWorkerGoesOn) {
  auto slam = makeSlam();
  std::vector<std::shared_ptr<slam::Slam::AsyncResult>> handles;
  for (int i = 0; i < 4; ++i) handles.push_back(slam->addFrame(walk_.sharedInput(i * 6)));
  auto broken = std::make_shared<slam::Slam::Input>(walk_.input(24));
  broken->tracks.back().cameras[0] = 5;
  handles.push_back(slam->addFrame(broken));
  handles.push_back(slam->addFrame(walk_.sharedInput(30)));
  for (int i = 0; i < 4; ++i) handles[i]->future.get();
  EXPECT_THROW(handles[4]->future.get(), std::out_of_range);
  const std::shared_ptr<slam::Slam::Result> after = handles[5]->future.get();
  EXPECT_TRUE(after->status);
  EXPECT_EQ(after->keyFrames.front().frameNumber, 30);
}

// The sink a pipeline gets is the one set when the pipeline is made, by the first input.
TEST_P(SlamWorkerTest, DebugPublisherReachesOnlyPipelinesMadeAfterIt) {
  engine_test::RecordingSink early;
  engine_test::RecordingSink late;
  walk_.parameters.part<odometry::SlamLoopClosureParameters>().skipFirstNCandidates = 0;
  auto slam = makeSlam();
  slam->setDebugPublisher(&early);
  slam->addFrame(walk_.sharedInput(0))->future.get();
  slam->setDebugPublisher(&late);
  slam->addFrame(walk_.sharedInput(6))->future.get();
  EXPECT_EQ(early.calls.back(), "endFrame");
  EXPECT_EQ(std::count(early.calls.begin(), early.calls.end(), "beginFrame"), 2);
  EXPECT_TRUE(late.calls.empty());
}

// processSync runs a pipeline and map of its own: its first input is skipped like any first one.
TEST_P(SlamWorkerTest, ProcessSyncUsesItsOwnPipeline) {
  auto slam = makeSlam();
  for (int i = 0; i < 5; ++i) slam->addFrame(walk_.sharedInput(i * 6))->future.get();
  slam::Slam::Result result;
  slam->processSync(walk_.sharedInput(30), result);
  EXPECT_EQ(result.keyFrames.size(), 1u);
  EXPECT_TRUE(result.mapPoints.empty());
  EXPECT_FALSE(result.status);
  EXPECT_TRUE(slam->addFrame(walk_.sharedInput(36))->future.get()->status);
}

INSTANTIATE_TEST_SUITE_P(ThreadedAndInline,
                         SlamWorkerTest,
                         testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Threaded" : "Inline";
                         });

// The worker thread changes nothing in what the steps compute. The submitting thread draws random
// samples of its own between the inputs, as the odometry's estimators do: inline steps neither
// change its draws nor take theirs from them.
TEST(SlamWorkerThreadingTest, ThreadedAndInlineResultsAreIdentical) {
  std::vector<std::vector<std::shared_ptr<slam::Slam::Result>>> runs;
  std::vector<std::vector<int>> submitterRuns;
  for (const bool threaded : {true, false}) {
    EngineWalk walk;
    walk.parameters.part<odometry::SlamMapParameters>().slamThread = threaded;
    auto slam = slam::Slam::create(walk.parameters.whole, nullptr);
    theia::RandomNumberGenerator submitterDraws(7);
    std::vector<int>& draws = submitterRuns.emplace_back();
    std::vector<std::shared_ptr<slam::Slam::AsyncResult>> handles;
    for (int i = 0; i < 25; ++i) {
      handles.push_back(slam->addFrame(walk.sharedInput(i * 6)));
      draws.push_back(submitterDraws.RandInt(0, 1000000));
    }
    runs.emplace_back();
    for (const auto& handle : handles) runs.back().push_back(handle->future.get());
  }
  EXPECT_EQ(submitterRuns[0], submitterRuns[1]);
  for (std::size_t i = 0; i < runs[0].size(); ++i) {
    const slam::Slam::Result& a = *runs[0][i];
    const slam::Slam::Result& b = *runs[1][i];
    EXPECT_EQ(a.status, b.status);
    ASSERT_EQ(a.keyFrames.size(), b.keyFrames.size());
    for (std::size_t k = 0; k < a.keyFrames.size(); ++k) {
      EXPECT_EQ(a.keyFrames[k].pose, b.keyFrames[k].pose) << i;
      EXPECT_EQ(a.keyFrames[k].observations.size(), b.keyFrames[k].observations.size());
    }
    ASSERT_EQ(a.mapPoints.size(), b.mapPoints.size());
    for (std::size_t m = 0; m < a.mapPoints.size(); ++m) {
      EXPECT_EQ(a.mapPoints[m].mapPointId, b.mapPoints[m].mapPointId);
      EXPECT_EQ(a.mapPoints[m].position, b.mapPoints[m].position);
    }
  }
}

// Unprocessed inputs are dropped at destruction: their futures report a broken promise.
TEST(SlamWorkerShutdownTest, QueuedInputsAreDroppedAtDestruction) {
  EngineWalk walk;
  auto slam = slam::Slam::create(walk.parameters.whole, nullptr);
  std::vector<std::shared_ptr<slam::Slam::AsyncResult>> handles;
  for (int i = 0; i < 40; ++i) handles.push_back(slam->addFrame(walk.sharedInput(i * 6)));
  slam.reset();
  int processed = 0;
  int dropped = 0;
  for (const auto& handle : handles) {
    try {
      handle->future.get();
      ++processed;
    } catch (const std::future_error& error) {
      EXPECT_EQ(error.code(), std::future_errc::broken_promise);
      ++dropped;
    }
  }
  EXPECT_EQ(processed + dropped, 40);
}

// 100 handles may be held at once; the 101st is a leak and stops the process.
TEST(SlamWorkerDeathTest, HoldingMoreThanAHundredHandlesStops) {
  EngineWalk walk;
  walk.parameters.part<odometry::SlamMapParameters>().slamThread = false;
  walk.parameters.part<odometry::SlamLoopClosureParameters>().skipFirstNCandidates =
      1000;  // cheap steps
  auto slam = slam::Slam::create(walk.parameters.whole, nullptr);
  const auto input = walk.sharedInput(0);
  std::vector<std::shared_ptr<slam::Slam::AsyncResult>> handles;
  for (int i = 0; i < 100; ++i) handles.push_back(slam->addFrame(input));
  EXPECT_DEATH(slam->addFrame(input),
               "Allocator `SLAM async result store` reached max capacity: 100.");
  // Handles let go of are used again.
  handles.clear();
  for (int i = 0; i < 200; ++i) slam->addFrame(input)->future.get();
}

TEST(SlamFactoryTest, NextGenerationEngineIsRefused) {
  support::ParameterRecord parameters;
  try {
    slam::builtWithoutSupport(parameters.whole, nullptr);
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "built without support");
  }
  parameters.part<odometry::SlamMapParameters>().mapLoadPath = "map.bin";
  EXPECT_THROW(slam::Slam::create(parameters.whole, nullptr), std::runtime_error);
}

}  // namespace
