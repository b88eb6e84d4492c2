/*
 * Pins down how OptimizationProblemBuilder collects the variables of an optimisation and the marks
 * of those held constant. A round starts with reset, which ties the builder to a map; add and
 * ensure calls then select entries, orderEntries may move key frames and cameras to the front, and
 * exportProblem writes the result out. Entries are compared as text, with K, P or C before the id,
 * so the tests cover their order and repeats as well as the choice. After an export the builder
 * still answers what was selected, but selecting from the map needs another reset.
 */
#include "slam/optimization_problem_builder.hpp"

#include "slam/map.hpp"
#include "slam/optimization_problem.hpp"
#include "slam/problem_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using slam::OptimizationProblem;
using slam::OptimizationProblemBuilder;
using slamtest::problemText;
using testing::UnorderedElementsAre;
using Entry = OptimizationProblem::Entry;

constexpr std::int32_t kPoint = OptimizationProblem::POINT;
constexpr std::int32_t kKeyFrame = OptimizationProblem::KEY_FRAME;
constexpr std::int32_t kCamera = OptimizationProblem::CAMERA;

// A single key point makes the observation; the selections tested here do not depend on where it
// lies.
void observe(slam::Map& map, std::int32_t keyFrameId, std::int32_t pointId) {
  map.addObservation(keyFrameId, pointId).keyPoints.push_back({0, 0.0f, 0.0f});
}

TEST(OptimizationProblemBuilder, OrderEntriesPutsKeyFramesFirstInOnePass) {
  struct Case {
    const char* entries;
    const char* ordered;
  };
  // Each key frame swaps places with the first entry not yet known to be a key frame. In the first
  // case K1 swaps with P1, giving K1 P2 P1 P3 K2, and K2 then swaps with P2, giving K1 K2 P1 P3
  // P2.
  const Case cases[] = {
      // The swaps leave the points in an order of their own.
      {"P1 P2 K1 P3 K2", "K1 K2 P1 P3 P2"},
      {"P1 P2 K3", "K3 P2 P1"},
      {"K1 K2", "K1 K2"},
      {"K1 P1 P2", "K1 P1 P2"},
      {"", ""},
  };
  const auto map = slam::Map::create();
  const auto builder = OptimizationProblemBuilder::create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    // One builder serves all cases, so reset also has to drop the entries of the case before.
    builder->reset(*map);
    std::istringstream words(c.entries);
    std::string word;
    while (words >> word) {
      const std::int32_t id = std::stoi(word.substr(1));
      // The map is empty: adding by id does not require that the point or key frame exists.
      if (word[0] == 'P') builder->addPoint(id);
      if (word[0] == 'K') builder->addKeyFrame(id);
    }
    builder->orderEntries();
    OptimizationProblem problem;
    builder->exportProblem(problem);
    EXPECT_EQ(problemText(problem.entries), c.ordered);
  }
}

TEST(OptimizationProblemBuilder, OrderEntriesKeepsCamerasAmongKeyFrames) {
  const auto map = slam::Map::create();
  map->addCamera(0);
  const auto builder = OptimizationProblemBuilder::create();
  builder->reset(*map);
  builder->addPoint(1);
  builder->addFixedCameras();
  builder->addPoint(2);
  builder->addKeyFrame(3);
  // C0 swaps with P1, then K3 swaps with P1 in second place. That leaves P2 before P1, and the
  // camera stays ahead of the key frame because it came first.
  builder->orderEntries();
  OptimizationProblem problem;
  builder->exportProblem(problem);
  EXPECT_EQ(problemText(problem.entries), "C0 K3 P2 P1");
}

TEST(OptimizationProblemBuilder, RepeatsOnlyWhatIsAddedExplicitly) {
  const auto map = slam::Map::create();
  map->addKeyFrame(1);
  map->addKeyFrame(2);
  map->addMapPoint(10);
  map->addMapPoint(11);
  observe(*map, 1, 10);
  observe(*map, 2, 10);
  observe(*map, 2, 11);
  const auto builder = OptimizationProblemBuilder::create();
  builder->reset(*map);
  builder->addKeyFrame(1);
  // addKeyFrame appends without looking, so K1 appears twice. ensureKeyFrame skips 1 and appends
  // 2, and addKeyFramePoints likewise leaves out point 10 when key frame 2 brings it again.
  builder->addKeyFrame(1);
  builder->ensureKeyFrame(1);
  builder->ensureKeyFrame(2);
  builder->addKeyFramePoints(1);
  builder->addKeyFramePoints(2);
  builder->addPoint(11);
  // Counts distinct ids, 10 and 11, although the export lists three point entries.
  EXPECT_EQ(builder->pointCount(), 2u);
  OptimizationProblem problem;
  builder->exportProblem(problem);
  EXPECT_EQ(problemText(problem.entries), "K1 K1 K2 P10 P11 P11");
}

TEST(OptimizationProblemBuilder, FilteredPointsPassObserverAndDescriptorTests) {
  const auto map = slam::Map::create();
  for (const std::int32_t id : {1, 2, 3}) map->addKeyFrame(id);
  // 10: two observers with descriptors; 11: one observer with descriptors; 12: two observers
  // without; 13: two observers with descriptors, already selected.
  for (const std::int32_t id : {10, 11, 12, 13}) map->addMapPoint(id);
  for (const std::int32_t id : {10, 11, 13})
    map->addDescriptor32(id, tracker::BinaryDescriptor32());
  // Key frame 1 sees all four points, so the filter alone decides which of them are taken.
  for (const std::int32_t id : {10, 11, 12, 13}) observe(*map, 1, id);
  for (const std::int32_t id : {10, 12, 13}) observe(*map, 2, id);

  struct Case {
    const char* name;
    slam::PointFilter filter;
    const char* entries;
    std::vector<std::int32_t> fixedPoints;
  };
  // A filter holds whether to mark the points constant, the least number of observers, and a
  // descriptor test: 0 for none, 1 for points with descriptors, 2 for points without. For the
  // anchors, 11 fails with one observer and 12 for want of descriptors, which leaves 10.
  const Case cases[] = {
      {"anchors", {true, 2, 1}, "P13 P10", {10}},
      {"no test", {false, 0, 0}, "P13 P10 P11 P12", {}},
      {"without descriptors", {false, 0, 2}, "P13 P12", {}},
      {"observed twice", {false, 2, 0}, "P13 P10 P12", {}},
  };
  const auto builder = OptimizationProblemBuilder::create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    builder->reset(*map);
    // Selected beforehand, point 13 is neither repeated nor marked constant, even by the filter
    // that marks what it adds.
    builder->addPoint(13);
    builder->addKeyFramePointsFiltered(1, c.filter);
    OptimizationProblem problem;
    builder->exportProblem(problem);
    EXPECT_EQ(problemText(problem.entries), c.entries);
    std::vector<std::int32_t> fixedPoints;
    for (const Entry& entry : problem.fixed) fixedPoints.push_back(entry.id);
    EXPECT_THAT(fixedPoints, testing::UnorderedElementsAreArray(c.fixedPoints));
  }
}

TEST(OptimizationProblemBuilder, WholeMapSelectionsGoInIdOrder) {
  const auto map = slam::Map::create();
  for (const std::int32_t id : {3, 1, 2}) map->addKeyFrame(id);
  // Begun but not committed, so key frame 4 is selected only when addAllKeyFrames gets true.
  map->beginKeyFrame(4);
  for (const std::int32_t id : {12, 10, 11}) map->addMapPoint(id);
  observe(*map, 1, 10);
  observe(*map, 2, 10);
  observe(*map, 1, 11);
  observe(*map, 1, 12);
  observe(*map, 3, 12);
  for (const std::int32_t id : {1, 0}) map->addCamera(id);

  const auto builder = OptimizationProblemBuilder::create();
  builder->reset(*map);
  builder->addFixedCameras();
  builder->addAllKeyFrames(true);
  builder->addPoint(10);
  // Points 10 and 12 have two observers each, while 11 has one and is left out.
  builder->addAllPointsFiltered({true, 2, 0});  // selects 10 again: no recorded-id test here
  OptimizationProblem problem;
  builder->exportProblem(problem);
  EXPECT_EQ(problemText(problem.entries), "C0 C1 K1 K2 K3 K4 P10 P10 P12");
  EXPECT_THAT(problem.fixed,
              UnorderedElementsAre(
                  Entry{kCamera, 0}, Entry{kCamera, 1}, Entry{kPoint, 10}, Entry{kPoint, 12}));

  builder->reset(*map);
  builder->addAllKeyFrames(false);
  builder->addCameras();
  // Exports into the problem used before, whose constant marks have to go: addCameras selects the
  // cameras without marking them.
  builder->exportProblem(problem);
  EXPECT_EQ(problemText(problem.entries), "K1 K2 K3 C0 C1");
  EXPECT_TRUE(problem.fixed.empty());
}

TEST(OptimizationProblemBuilder, ExportReplacesTheDestinationAndKeepsTheSelectionSets) {
  const auto map = slam::Map::create();
  map->addKeyFrame(1);
  const auto builder = OptimizationProblemBuilder::create();
  builder->reset(*map);
  builder->addFixedKeyFrame(1);
  builder->addPoint(5);
  builder->setFixed(kPoint, 5, true);
  // Takes back the mark just set, so point 5 is exported as a plain variable.
  builder->setFixed(kPoint, 5, false);
  builder->setKeyFrameFixed(2, true);  // a mark needs no entry

  OptimizationProblem problem;
  // Old content in all three fields: the export must drop the entry and the mark and put the gauge
  // back to -1.
  problem.entries = {{kPoint, 9}};
  problem.fixed.insert({kPoint, 9});
  problem.gaugeKeyFrameId = 7;
  builder->exportProblem(problem);
  EXPECT_EQ(problemText(problem.entries), "K1 P5");
  EXPECT_THAT(problem.fixed, UnorderedElementsAre(Entry{kKeyFrame, 1}, Entry{kKeyFrame, 2}));
  EXPECT_EQ(problem.gaugeKeyFrameId, -1);
  EXPECT_TRUE(builder->hasKeyFrame(1));
  EXPECT_TRUE(builder->hasPoint(5));
  // Marking key frame 2 constant did not select it, though its mark was exported.
  EXPECT_FALSE(builder->hasKeyFrame(2));

  builder->reset(*map);
  EXPECT_FALSE(builder->hasKeyFrame(1));
  EXPECT_EQ(builder->pointCount(), 0u);
}

TEST(OptimizationProblemBuilderDeathTest, SelectingFromTheMapAfterExportIsABug) {
  const auto map = slam::Map::create();
  map->addKeyFrame(1);
  const auto builder = OptimizationProblemBuilder::create();
  builder->reset(*map);
  OptimizationProblem problem;
  builder->exportProblem(problem);
  // EXPECT_DEATH runs the call in a child process, so the abort does not end the test program. The
  // pattern also requires the error to name the builder's source.
  EXPECT_DEATH(builder->addKeyFramePoints(1), "Quillmere ERROR: .*optimization_problem_builder");
}

}  // namespace
