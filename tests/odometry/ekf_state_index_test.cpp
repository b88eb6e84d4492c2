/*
 * Exercises EkfStateIndex, which keeps track of the frame held at each trail pose and of the track
 * observations stored there. Pose 0 is the newest: addFrame puts a new pose in front, so existing
 * poses shift towards higher numbers, and once the trail is full it returns the number of the pose
 * it gave up. The first tests pin down that drop order with runs of addFrame calls. The tests on
 * the EkfStateIndexTrack fixture place one track on chosen poses and check selection, marking,
 * velocities, depth and lookups. Frames have to be added before observations are placed, since
 * each addition renumbers the poses.
 */
#include "odometry/ekf_state_index.hpp"

#include "codegen/odometry_trail_parameters.hpp"
#include "codegen/odometry_triangulation_parameters.hpp"
#include "codegen/odometry_visual_parameters.hpp"
#include "codegen/slam_filter_update_parameters.hpp"
#include "codegen/slam_map_parameters.hpp"
#include "codegen/tracker_front_end_parameters.hpp"
#include "odometry/camera_pose_record.hpp"

#include "support/default_parameters.hpp"
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace odometry {
namespace {

using Observation = EkfStateIndex::TrackObservation;

// The id itself has no meaning; tests that need a second, missing or unplaced track use other ids
// such as 1, 3, 5 and 99.
constexpr int kTrack = 7;

// An observation of one camera (slot 0) or of a stereo pair.
Observation observation(double u, double v, bool stereo = false) {
  Observation o;
  o.cameraIndex[0] = 0;
  o.camera[0].pixel = {u, v};
  // Normalized coordinates are simply pixels divided by 100, so expected values can be worked out
  // by hand: pixel (10, 20) becomes (0.1, 0.2).
  o.camera[0].normalized = {u / 100.0, v / 100.0};
  o.camera[0].uncorrectedNormalized = o.camera[0].normalized;
  if (stereo) {
    o.cameraIndex[1] = 1;
    // The second camera sees the point 5 pixels further left, which keeps the two slots
    // distinguishable: for u = 10 the normalized x is 0.1 in slot 0 and 0.05 in slot 1.
    o.camera[1].pixel = {u - 5.0, v};
    o.camera[1].normalized = {(u - 5.0) / 100.0, v / 100.0};
    o.camera[1].uncorrectedNormalized = o.camera[1].normalized;
  }
  return o;
}

// Adds frames 1..count, each observing `kTrack`, 0.1 s apart; returns what addFrame returned.
std::vector<int> addObservedFrames(EkfStateIndex& index, int first, int count) {
  std::vector<int> dropped;
  for (int f = first; f < first + count; ++f) {
    // The number returned uses the numbering from before the new pose went in front. The
    // observation is written afterwards, when pose 0 is already the new frame. For example, first
    // = 21 and count = 1 adds frame 21 alone and gives a single result.
    dropped.push_back(index.addFrame(f, 0.1 * f));
    index.poses[0].observations[kTrack] = observation(f, 2.0 * f);
  }
  return dropped;
}

TEST(EkfStateIndex, StartsWithOnePoseAndReportsTheTrailLengthUntilFull) {
  support::ParameterRecord parameters;
  // Set before the index is built, because the constructor checks the trail settings against each
  // other.
  parameters.part<odometry::OdometryTrailParameters>().cameraTrailLength = 5;
  parameters.part<odometry::OdometryTrailParameters>().cameraTrailHanoiLength = 2;
  EkfStateIndex index(parameters.whole);
  ASSERT_EQ(index.poses.size(), 1u);
  EXPECT_EQ(index.getFrameNumber(0), 0);
  EXPECT_EQ(index.getTime(0), 0.0);
  index.poses[0].observations[kTrack] = observation(0, 0);
  // Nothing is dropped while the trail fills, and each of these five calls reports the trail
  // length, 5. A full trail holds 6 poses: the current one and 5 past ones.
  EXPECT_EQ(addObservedFrames(index, 1, 5), std::vector<int>(5, 5));
  EXPECT_EQ(index.poses.size(), 6u);
  const std::vector<int> dropped = addObservedFrames(index, 6, 3);
  EXPECT_EQ(index.poses.size(), 6u);
  // With the trail full the result names a real pose, so it has to lie in 0 to 5.
  for (int r : dropped) EXPECT_LT(r, 6);
  EXPECT_THROW(index.getFrameNumber(6), std::out_of_range);
  EXPECT_THROW(index.getTime(-1), std::out_of_range);
}

// The drop patterns decide which past frames the filter keeps; every pose observes a track, so
// only the schemes act.
TEST(EkfStateIndex, DropsPosesInTheSchemePatterns) {
  struct Case {
    const char* name;
    int hanoi;
    int stridedLength;
    int stride;
    std::vector<int> expected;
  };
  // The first droppable pose is the trail length less the Hanoi and strided lengths: 20 - 3 = 17
  // by default, 20 - 3 - 4 = 13 when strided. The Hanoi steps follow a ruler pattern: every second
  // one drops 17, every fourth 18, and 19 and 20 take turns at every eighth. With stride 2 the odd
  // calls drop 13 and the even calls carry on the Hanoi pattern. Without levels the oldest pose,
  // 20, goes each time.
  const Case cases[] = {
      {"defaults: dense step at 17 and three Hanoi levels",
       3,
       0,
       2,
       {17, 18, 17, 19, 17, 18, 17, 20, 17, 18, 17, 19, 17, 18, 17, 20}},
      {"strided: every second call a Hanoi step",
       3,
       4,
       2,
       {13, 17, 13, 18, 13, 17, 13, 19, 13, 17, 13, 18, 13, 17, 13, 20}},
      {"no Hanoi levels", 0, 0, 2, std::vector<int>(16, 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ParameterRecord parameters;
    parameters.part<odometry::OdometryTrailParameters>().cameraTrailHanoiLength = c.hanoi;
    parameters.part<odometry::OdometryTrailParameters>().cameraTrailStridedLength = c.stridedLength;
    parameters.part<odometry::OdometryTrailParameters>().cameraTrailStridedStride = c.stride;
    EkfStateIndex index(parameters.whole);
    index.poses[0].observations[kTrack] = observation(0, 0);
    // Together with the starting pose, 20 frames fill the trail exactly, so frame 21 makes the
    // first drop and the expected list begins at the first step of the scheme.
    addObservedFrames(index, 1, 20);
    EXPECT_EQ(addObservedFrames(index, 21, 16), c.expected);
  }
}

TEST(EkfStateIndex, KeepsPosesThatSlamStillNeeds) {
  support::ParameterRecord parameters;
  EkfStateIndex index(parameters.whole);
  index.poses[0].observations[kTrack] = observation(0, 0);
  // At this point pose k holds frame 20 - k.
  addObservedFrames(index, 1, 20);
  // Pose 17 is frame 3; while it is pending, the next attempt (pose 18) is taken.
  index.addPendingSlamFrame(3);
  EXPECT_EQ(addObservedFrames(index, 21, 1), std::vector<int>{18});
  // Frame 3 was at pose 17 and moved to 18 when frame 21 came in front; the pose given up was the
  // old 18, frame 2.
  EXPECT_EQ(index.findFrameNumber(3), 18);
  index.removePendingSlamFramesBefore(4);
  // The refused attempt at 17 and the drop at 18 used up two steps of the pattern 17, 18, 17, 19,
  // so the third step is due, and frame 3 is no longer pending.
  EXPECT_EQ(addObservedFrames(index, 22, 1), std::vector<int>{17});

  // With every frame pending no attempt succeeds and pose 17 goes anyway.
  for (int f = 0; f < 30; ++f) index.addPendingSlamFrame(f);
  EXPECT_EQ(addObservedFrames(index, 23, 1), std::vector<int>{17});
}

TEST(EkfStateIndex, ProtectsSlamMatchedFramesOnlyForPoseFeedingUpdateTypes) {
  struct Case {
    const char* name;
    bool fixedMap;
    SlamEkfUpdateType type;
    int expected;
  };
  // Frame 3 sits at pose 17, the first one the scheme tries. An expected 18 therefore means the
  // matched frame was protected, and 17 means the match was ignored.
  const Case cases[] = {
      {"fixed map with ORB updates", true, SlamEkfUpdateType::ORB, 18},
      {"fixed map with pose updates", true, SlamEkfUpdateType::POSES, 18},
      {"fixed map with hybrid-map updates", true, SlamEkfUpdateType::HYBRID_MAP, 17},
      {"no fixed map", false, SlamEkfUpdateType::ORB, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ParameterRecord parameters;
    parameters.part<odometry::SlamMapParameters>().fixedMap = c.fixedMap;
    parameters.part<odometry::SlamFilterUpdateParameters>().slamEkfUpdateType = c.type;
    EkfStateIndex index(parameters.whole);
    index.poses[0].observations[kTrack] = observation(0, 0);
    addObservedFrames(index, 1, 20);
    index.setSlamMatchedFrames({3});
    EXPECT_EQ(addObservedFrames(index, 21, 1), std::vector<int>{c.expected});
  }
}

// A pose without observations is dropped first (from the oldest end), without using up a step of
// the scheme.
TEST(EkfStateIndex, DropsAPoseWithoutObservationsFirst) {
  support::ParameterRecord parameters;
  EkfStateIndex index(parameters.whole);
  index.poses[0].observations[kTrack] = observation(0, 0);
  addObservedFrames(index, 1, 20);
  index.poses[5].observations.clear();
  // The scheme's own first step would have been 17, so 20 shows that the empty pose overrode it.
  EXPECT_EQ(addObservedFrames(index, 21, 1), std::vector<int>{20});
  // The pose emptied at 5 moved to 6 when frame 21 arrived. Giving it an observation again leaves
  // no empty pose, so the next drop comes from the scheme.
  index.poses[6].observations[kTrack] = observation(1, 1);
  EXPECT_EQ(addObservedFrames(index, 22, 1), std::vector<int>{17}) << "the scheme starts afresh";

  // With the fixed scheme an empty pose makes no difference: pose 5 is cleared just as before, yet
  // the first drop is the regular 17.
  parameters.part<odometry::OdometryTrailParameters>().cameraTrailFixedScheme = true;
  EkfStateIndex fixed(parameters.whole);
  fixed.poses[0].observations[kTrack] = observation(0, 0);
  addObservedFrames(fixed, 1, 20);
  fixed.poses[5].observations.clear();
  EXPECT_EQ(addObservedFrames(fixed, 21, 1), std::vector<int>{17});
}

TEST(EkfStateIndex, RejectsSchemeSettingsThatLeaveNoPoseToDrop) {
  struct Case {
    const char* name;
    int trailLength;
    int hanoi;
    int stridedLength;
    int stride;
    const char* message;  // empty: accepted
  };
  // Trail length minus Hanoi length minus strided length has to be at least 1. The smallest
  // accepted case leaves 4 - 3 - 0 = 1, while 3 - 3 - 0 and 20 - 3 - 17 both leave 0 and are
  // refused. The stride is checked only when there is a strided length to apply it to.
  const Case cases[] = {
      {"defaults", 20, 3, 0, 2, ""},
      {"smallest dense base", 4, 3, 0, 2, ""},
      {"Hanoi levels reach the newest pose",
       3,
       3,
       0,
       2,
       "cameraTrailLength 3 leaves no trail pose"},
      {"strided length too long", 20, 3, 17, 2, "cameraTrailLength 20 leaves no trail pose"},
      {"negative Hanoi length", 20, -1, 0, 2, "cameraTrailHanoiLength must not be negative"},
      {"negative strided length", 20, 3, -2, 2, "cameraTrailStridedLength must not be negative"},
      {"zero stride", 20, 3, 4, 0, "cameraTrailStridedStride must be at least 1"},
      {"zero stride unused without strided length", 20, 3, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ParameterRecord parameters;
    parameters.part<odometry::OdometryTrailParameters>().cameraTrailLength = c.trailLength;
    parameters.part<odometry::OdometryTrailParameters>().cameraTrailHanoiLength = c.hanoi;
    parameters.part<odometry::OdometryTrailParameters>().cameraTrailStridedLength = c.stridedLength;
    parameters.part<odometry::OdometryTrailParameters>().cameraTrailStridedStride = c.stride;
    if (std::string(c.message).empty()) {
      EXPECT_NO_THROW(EkfStateIndex{parameters.whole});
      continue;
    }
    // The exception is caught by hand, not with EXPECT_THROW, because its text has to name the
    // offending setting.
    try {
      EkfStateIndex index(parameters.whole);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// Fixture for tests that follow one track through a short trail of five poses. Call observeAt once
// at the start of a test: it adds the frames, and a second call would add frames 1 to 4 again.
class EkfStateIndexTrack : public testing::Test {
 protected:
  // Frames 0..4 (pose 0 is frame 4); the track is seen at the poses listed.
  void observeAt(const std::vector<int>& poses, bool stereo = false) {
    // The index starts with frame 0, so afterwards pose k holds frame 4 - k at time 0.4 - 0.1k. An
    // empty pose list adds the frames alone.
    for (int f = 1; f <= 4; ++f) index_.addFrame(f, 0.1 * f);
    for (int k : poses) index_.poses[k].observations[kTrack] = observation(10 * k, 20 * k, stereo);
  }

  void markUsed(const std::vector<int>& poses) {
    // operator[] creates a missing entry, so pass only poses that already observe the track;
    // otherwise a blank observation would appear there.
    for (int k : poses) index_.poses[k].observations[kTrack].used = true;
  }

  std::vector<int> selectedPoses(TrackSampling sampling, bool useStereo = false) {
    std::vector<PoseCamera> pairs;
    std::size_t count = 0;
    index_.selectTrackObservations(kTrack, pairs, sampling, engine_, useStereo, count);
    std::vector<int> poses;
    for (const PoseCamera& pair : pairs) poses.push_back(pair.pose);
    // Holds for single-camera selection, with one pair per pose. A stereo selection lists two
    // pairs per counted pose, so those tests call selectTrackObservations directly.
    EXPECT_EQ(count, poses.size());
    return poses;
  }

  // Has to be declared before index_, which is initialized from it. Some tests change a setting
  // after construction and see the index follow, so this record must also outlive it.
  support::ParameterRecord parameters_;
  EkfStateIndex index_{parameters_.whole};
  // The fixed seed makes the random draws repeatable; the engine's state advances from one draw to
  // the next within a test.
  std::mt19937 engine_{42};
};

TEST_F(EkfStateIndexTrack, GapSelectionKeepsTheOldestAndUnusedObservations) {
  observeAt({0, 1, 2, 3});
  EXPECT_EQ(selectedPoses(TrackSampling::GAP), (std::vector<int>{0, 1, 2, 3}));
  markUsed({0, 1, 2, 3});
  // Once all are used only the oldest, pose 3, is kept, whereas ALL pays no attention to the used
  // flags.
  EXPECT_EQ(selectedPoses(TrackSampling::GAP), std::vector<int>{3});
  EXPECT_EQ(selectedPoses(TrackSampling::ALL), (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(EkfStateIndexTrack, SelectionStopsAtAGapUnlessTracksMayMix) {
  observeAt({0, 1, 3});
  // Pose 2 does not see the track, so the walk from the newest pose ends there and pose 3 is not
  // reached.
  EXPECT_EQ(selectedPoses(TrackSampling::ALL), (std::vector<int>{0, 1}));
  // Takes effect on the existing index_, which reads this setting at the time of the call.
  parameters_.part<odometry::TrackerFrontEndParameters>().mixedTracks = true;
  std::vector<PoseCamera> pairs;
  std::size_t count = 0;
  // Stereo is requested although each observation has one camera. With mixed tracks the
  // single-camera pairs are still listed, and count covers only observations with both cameras.
  EXPECT_EQ(index_.selectTrackObservations(kTrack, pairs, TrackSampling::ALL, engine_, true, count),
            0);
  EXPECT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs.back().pose, 3);
  EXPECT_EQ(count, 0u) << "no observation has both cameras";
}

TEST_F(EkfStateIndexTrack, RandomSelectionDrawsItsShareAndAlwaysTheCurrentFrame) {
  observeAt({0, 1, 2, 3, 4});
  // Leaves four unused observations out of five, which is the 4 in the rounding below.
  markUsed({2});
  for (int trial = 0; trial < 20; ++trial) {
    const std::vector<int> poses = selectedPoses(TrackSampling::RANDOM);
    ASSERT_EQ(poses.size(), 3u);  // round(4 × 0.75)
    EXPECT_EQ(poses.front(), 0);
    EXPECT_TRUE(std::is_sorted(poses.begin(), poses.end()));
    EXPECT_EQ(std::count(poses.begin(), poses.end(), 2), 0) << "used observations are not drawn";
  }
}

TEST_F(EkfStateIndexTrack, RandomSelectionClampsItsDrawsAndLeavesNothingEmpty) {
  observeAt({0, 1, 2});
  // A ratio of 2 would ask for 6 draws out of 3 observations; the draw is limited to what exists.
  parameters_.part<odometry::OdometryVisualParameters>().randomTrackSamplingRatio = 2.0;
  EXPECT_EQ(selectedPoses(TrackSampling::RANDOM), (std::vector<int>{0, 1, 2}));
  markUsed({0, 1, 2});
  // Filled with junk on purpose, to show that a selection that finds nothing clears both outputs
  // and leaves no earlier result behind.
  std::vector<PoseCamera> pairs = {{9, 9}};
  std::size_t count = 5;
  EXPECT_EQ(
      index_.selectTrackObservations(kTrack, pairs, TrackSampling::RANDOM, engine_, false, count),
      2);
  EXPECT_TRUE(pairs.empty());
  EXPECT_EQ(count, 0u);
}

TEST_F(EkfStateIndexTrack, RandomSelectionIsReproducibleForASeed) {
  observeAt({0, 1, 2, 3, 4});
  parameters_.part<odometry::OdometryVisualParameters>().randomTrackSamplingRatio = 0.5;
  std::vector<std::vector<int>> first;
  for (int trial = 0; trial < 5; ++trial) first.push_back(selectedPoses(TrackSampling::RANDOM));
  // Returning the engine to its starting seed must replay all five draws in the same order, so the
  // selection may depend on no other source of randomness.
  engine_.seed(42);
  for (int trial = 0; trial < 5; ++trial)
    EXPECT_EQ(selectedPoses(TrackSampling::RANDOM), first[trial]);
}

TEST_F(EkfStateIndexTrack, StereoSelectionListsBothCamerasOnlyWhenEveryPoseHasThem) {
  observeAt({0, 1, 2}, true);
  std::vector<PoseCamera> pairs;
  std::size_t count = 0;
  EXPECT_EQ(index_.selectTrackObservations(kTrack, pairs, TrackSampling::ALL, engine_, true, count),
            1);
  ASSERT_EQ(pairs.size(), 6u);
  EXPECT_EQ(count, 3u);
  // The list is grouped by camera, not by pose: first every pose with camera 0, then the same
  // poses with camera 1.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pairs[i].pose, i);
    EXPECT_EQ(pairs[i].camera, 0u);
    EXPECT_EQ(pairs[3 + i].pose, i);
    EXPECT_EQ(pairs[3 + i].camera, 1u);
  }

  // A camera index of -1 marks the slot as empty. One pose without its partner is enough to reduce
  // the selection to camera 0, giving 3 pairs.
  index_.poses[1].observations[kTrack].cameraIndex[1] = -1;
  EXPECT_EQ(index_.selectTrackObservations(kTrack, pairs, TrackSampling::ALL, engine_, true, count),
            2);
  EXPECT_EQ(pairs.size(), 3u);

  parameters_.part<odometry::TrackerFrontEndParameters>().mixedTracks = true;
  EXPECT_EQ(index_.selectTrackObservations(kTrack, pairs, TrackSampling::ALL, engine_, true, count),
            0);
  // With mixed tracks the partners that exist are kept: 3 pairs of camera 0 plus 2 of camera 1,
  // for poses 0 and 2.
  EXPECT_EQ(pairs.size(), 5u);
  EXPECT_EQ(count, 2u);
}

TEST_F(EkfStateIndexTrack, UnknownSamplingKindIsABrokenInvariant) {
  observeAt({0});
  const auto unknown = static_cast<TrackSampling>(7);
  // EXPECT_DEATH runs its statement in a child process, so the abort leaves this fixture intact
  // for the second check.
  EXPECT_DEATH(selectedPoses(unknown), "Quillmere ERROR: .*ekf_state_index.cpp:[0-9]+");
  EXPECT_DEATH(index_.trackLength(kTrack, unknown), "Quillmere ERROR: .*ekf_state_index.cpp");
}

TEST_F(EkfStateIndexTrack, MarksUsedObservationsBySampling) {
  observeAt({0, 1, 2, 3});
  auto usedPoses = [this] {
    std::vector<int> used;
    // Stops before pose 4, which does not see the track: operator[] would create an entry there,
    // and the out_of_range check below relies on it being absent.
    for (int k = 0; k < 4; ++k) {
      if (index_.poses[k].observations[kTrack].used) used.push_back(k);
    }
    return used;
  };
  // ALL ignores the used flags when selecting, and accordingly marks nothing here; RANDOM marks
  // exactly the pairs it is given.
  index_.markTrackUsed(kTrack, {{0, 0}, {2, 0}}, TrackSampling::ALL);
  EXPECT_TRUE(usedPoses().empty());
  index_.markTrackUsed(kTrack, {{0, 0}, {2, 0}}, TrackSampling::RANDOM);
  EXPECT_EQ(usedPoses(), (std::vector<int>{0, 2}));
  EXPECT_THROW(index_.markTrackUsed(kTrack, {{4, 0}}, TrackSampling::RANDOM), std::out_of_range);
  // GAP marks every observation of the track regardless of the pair list, which is empty here.
  index_.markTrackUsed(kTrack, {}, TrackSampling::GAP);
  EXPECT_EQ(usedPoses(), (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(EkfStateIndexTrack, TrackLengthIsThePixelStepOrTheDrawCount) {
  observeAt({0, 1, 2, 3});
  // Pixels (10k, 20k): the step between poses 0 and 1 is 10 + 20.
  EXPECT_EQ(index_.trackLength(kTrack, TrackSampling::GAP), 30.0f);
  EXPECT_EQ(index_.trackLength(kTrack, TrackSampling::ALL), 30.0f);
  EXPECT_EQ(index_.trackLength(kTrack, TrackSampling::RANDOM), 2.0f);  // round(2 × 0.75)
  markUsed({0});
  // The used observation at pose 0 becomes the reference of the step to pose 1.
  EXPECT_EQ(index_.trackLength(kTrack, TrackSampling::GAP), 30.0f);
  markUsed({1, 2, 3});
  EXPECT_EQ(index_.trackLength(kTrack, TrackSampling::GAP), 30.0f) << "oldest used counts";
  EXPECT_EQ(index_.trackLength(kTrack, TrackSampling::RANDOM), 0.0f);
}

TEST_F(EkfStateIndexTrack, ObservedPixelsFollowThePairsCameras) {
  observeAt({0, 1}, true);
  index_.poses[1].observations[kTrack].camera[1].velocity = {0.5, -0.5};
  std::vector<Eigen::Vector2d> normalized, velocities;
  Eigen::VectorXd measured;
  index_.getObservedPixels(kTrack, {{0, 0}, {1, 1}}, normalized, velocities, measured);
  // Two values per pair, stacked in pair order. The second pair reads camera 1 of pose 1, whose
  // pixel is (10 - 5, 20), hence (0.05, 0.2).
  ASSERT_EQ(measured.size(), 4);
  EXPECT_EQ(measured.head<2>(), Eigen::Vector2d(0.0, 0.0));
  EXPECT_EQ(measured.tail<2>(), Eigen::Vector2d(0.05, 0.2));
  EXPECT_EQ(normalized[1], Eigen::Vector2d(0.05, 0.2));
  EXPECT_EQ(velocities[1], Eigen::Vector2d(0.5, -0.5));
  // Pose 2 exists but does not see the track, while pose 9 in the next check does not exist at
  // all; both have to throw.
  EXPECT_THROW(index_.getObservedPixels(kTrack, {{2, 0}}, normalized, velocities, measured),
               std::out_of_range);
  EXPECT_THROW(index_.getObservedPixels(kTrack, {{9, 0}}, normalized, velocities, measured),
               std::out_of_range);
}

TEST_F(EkfStateIndexTrack, LosingATrackRemovesItEverywhereAndFreesItsSlot) {
  parameters_.part<odometry::OdometryTrailParameters>().hybridMapSize = 2;
  // A separate index is built because index_ was constructed before the hybrid map size was set.
  EkfStateIndex index(parameters_.whole);
  for (int f = 1; f <= 4; ++f) index.addFrame(f, 0.1 * f);
  for (int k = 1; k <= 4; ++k) index.poses[k].observations[kTrack] = observation(k, k);
  for (int k = 0; k <= 4; ++k) index.poses[k].observations[1] = observation(k, k);
  // Sets up a chain of removals: the current frame lacks kTrack, so that track is lost, and pose 2
  // then has nothing left because track 1 was erased there.
  index.poses[2].observations.erase(1);
  EXPECT_EQ(index.allocateHybridMapSlot(1), 0);
  EXPECT_EQ(index.allocateHybridMapSlot(kTrack), 1);
  // Both slots are taken by now, and -1 reports that there is no room.
  EXPECT_EQ(index.allocateHybridMapSlot(3), -1);

  index.removeLostTracks();
  // Each slot holds the id of its track, or -1 when free. Losing kTrack frees slot 1, while track
  // 1 keeps slot 0 because the current frame still sees it.
  EXPECT_EQ(index.hybridMapSlots, (std::vector<int>{1, -1}));
  for (int k = 1; k <= 4; ++k) EXPECT_FALSE(index.poses[k].observations.contains(kTrack)) << k;
  // Pose 2 is left empty, which ends the track of pose 1 in every older pose.
  EXPECT_TRUE(index.poses[1].observations.contains(1));
  EXPECT_TRUE(index.poses[3].observations.empty());
  EXPECT_TRUE(index.poses[4].observations.empty());
  index.clearHybridMap();
  EXPECT_EQ(index.hybridMapSlots, (std::vector<int>{-1, -1}));
}

TEST_F(EkfStateIndexTrack, VelocityUsesTheCentralDifferenceWhenThreePosesSeeTheTrack) {
  observeAt({0, 1});
  index_.estimateTrackVelocity(kTrack, 0.0);
  // Normalized (0.1k, 0.2k) at times 0.4 - 0.1k: moving by (-0.1, -0.2) per 0.1 s.
  const Eigen::Vector2d v(-1.0, -2.0);
  EXPECT_TRUE(index_.poses[0].observations[kTrack].camera[0].velocity.isApprox(v));
  EXPECT_TRUE(index_.poses[1].observations[kTrack].camera[0].velocity.isApprox(v));

  index_.poses[2].observations[kTrack] = observation(10, 20);  // at rest until pose 1
  index_.estimateTrackVelocity(kTrack, 0.0);
  // Pose 1 now has neighbours on both sides, so its velocity is (pose 0 - pose 2) over 0.2 s:
  // (-0.1, -0.2) / 0.2 = (-0.5, -1), half of v.
  EXPECT_TRUE(index_.poses[1].observations[kTrack].camera[0].velocity.isApprox(v / 2));
}

TEST_F(EkfStateIndexTrack, AStereoPartnerOnlyOnePoseSawStaysWhereItWasRead) {
  // Poses 0, 1, 2 at 0.4, 0.3, 0.2 s, pose 0's frame read 2 ms after its IMU sample. The partner
  // slot is empty at pose 1 (the partner came at pose 0), then at pose 2 (it came at pose 1).
  observeAt({});
  index_.poses[0].frameOffset = 0.002;
  index_.poses[0].observations[kTrack] = observation(10, 20, true);
  index_.poses[1].observations[kTrack] = observation(0, 0);
  index_.estimateTrackVelocity(kTrack, 0.0);
  // This reference is read again after the second estimate. It stays valid because the steps in
  // between change only the observations of poses 1 and 2 and add no frame.
  const auto& partner = index_.poses[0].observations[kTrack].camera[1];
  EXPECT_EQ(partner.velocity, Eigen::Vector2d::Zero());
  EXPECT_EQ(partner.normalized, partner.uncorrectedNormalized);

  index_.poses[1].observations[kTrack] = observation(0, 0, true);
  index_.poses[2].observations[kTrack] = observation(-10, -20);
  index_.estimateTrackVelocity(kTrack, 0.0);
  // Both slots move (0.1, 0.2) from pose 1's frame to pose 0's; pose 1's partner, which pose 2
  // did not see, keeps that velocity instead of a difference with the empty slot.
  const Eigen::Vector2d v = Eigen::Vector2d(0.1, 0.2) / 0.102;
  // The divisor 0.102 is the time between the two reads: pose 0 was read at 0.4 + 0.002 s and pose
  // 1 at 0.3 s.
  EXPECT_TRUE(partner.velocity.isApprox(v));
  EXPECT_TRUE(index_.poses[1].observations[kTrack].camera[1].velocity.isApprox(v));
  EXPECT_TRUE(partner.normalized.isApprox(partner.uncorrectedNormalized - 0.002 * v));
}

TEST_F(EkfStateIndexTrack, ObservationsMoveFromTheirReadTimeToTheirPosesTime) {
  // Poses 0 and 1 at 0.4 and 0.3 s; each frame read `frameOffset` after its pose's IMU sample,
  // each observation's line `readoutFraction` of the readout into it.
  struct Case {
    const char* name;
    double readout;
    bool compensation;
    double frameOffset[2];
    double readoutFraction[2];
  };
  const Case cases[] = {
      {"rolling shutter", 0.02, true, {0.0, 0.0}, {0.75, 0.25}},
      {"rolling shutter not compensated", 0.02, false, {0.0, 0.0}, {0.75, 0.25}},
      {"frames between IMU samples", 0.0, true, {0.002, -0.0015}, {0.0, 0.0}},
      {"both", 0.02, true, {-0.0025, 0.001}, {0.75, 0.25}},
      {"frames between samples, shutter not compensated", 0.02, false, {0.002, 0.0}, {0.75, 0.25}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parameters_.part<odometry::OdometryTriangulationParameters>().useRollingShutterCompensation =
        c.compensation;
    // Each case gets a fresh index, so corrections from the previous case cannot carry over.
    EkfStateIndex index(parameters_.whole);
    for (int f = 1; f <= 4; ++f) index.addFrame(f, 0.1 * f);
    // Read time relative to the pose's time, with the middle of the readout as zero. In the first
    // case the fractions 0.75 and 0.25 of 0.02 s give +0.005 and -0.005 s, so the reads are 0.1 +
    // 0.005 + 0.005 = 0.11 s apart. Without compensation only the frame offset counts.
    double read[2];
    for (int k = 0; k < 2; ++k) {
      index.poses[k].frameOffset = c.frameOffset[k];
      auto& o = index.poses[k].observations[kTrack] = observation(10 * k, 20 * k);
      o.camera[0].readoutFraction = c.readoutFraction[k];
      read[k] =
          c.frameOffset[k] + (c.compensation ? (c.readoutFraction[k] - 0.5) * c.readout : 0.0);
    }
    index.estimateTrackVelocity(kTrack, c.readout);
    const auto& o0 = index.poses[0].observations[kTrack].camera[0];
    const auto& o1 = index.poses[1].observations[kTrack].camera[0];
    // The velocity spans the two read moments; each observation is where it would have been at
    // its pose's time.
    const Eigen::Vector2d v =
        (o0.uncorrectedNormalized - o1.uncorrectedNormalized) / (0.1 + read[0] - read[1]);
    EXPECT_TRUE(o0.velocity.isApprox(v, 1e-12));
    EXPECT_TRUE(o0.normalized.isApprox(o0.uncorrectedNormalized - read[0] * v, 1e-12));
    EXPECT_TRUE(o1.normalized.isApprox(o1.uncorrectedNormalized - read[1] * v, 1e-12));
  }
}

TEST_F(EkfStateIndexTrack, LooksUpDepthPointsAndTriangulationPairs) {
  observeAt({0, 1, 2});
  EXPECT_EQ(index_.getDepth(kTrack), -1.0f);
  EXPECT_EQ(index_.getDepth(99), -1.0f);
  DepthPoint found;
  EXPECT_FALSE(index_.findDepthPoint(kTrack, found, 0, 0));

  // Stored as x/z, y/z and 1/z. The inverse depth 0.5 means z = 2, so the point returned is (0.5 *
  // 2, -0.25 * 2, 2) = (1, -0.5, 2).
  index_.poses[1].observations[kTrack].inverseDepthPoint = {0.5, -0.25, 0.5};
  EXPECT_TRUE(index_.findDepthPoint(kTrack, found, 0, 0));
  EXPECT_EQ(found.pose, 1u);
  EXPECT_EQ(found.camera, 0);
  EXPECT_EQ(found.point, Eigen::Vector3d(1.0, -0.5, 2.0));
  // Passing 2 where the earlier call passed 0 skips the point at pose 1, and no older pose has
  // one.
  EXPECT_FALSE(index_.findDepthPoint(kTrack, found, 2, 0));
  index_.poses[0].observations[kTrack].inverseDepthPoint = {0, 0, 0.25};
  EXPECT_EQ(index_.getDepth(kTrack), 4.0f);

  TriangulationPair pair;
  EXPECT_TRUE(index_.findTriangulationPair(kTrack, pair));
  // The pair spans the newest and oldest observations of the track. With a single observation
  // left, as below, no pair can be formed.
  EXPECT_EQ(pair.firstPose, 0);
  EXPECT_EQ(pair.secondPose, 2);
  EXPECT_EQ(pair.secondPoint, Eigen::Vector2d(0.2, 0.4));
  index_.poses[1].observations.erase(kTrack);
  index_.poses[2].observations.erase(kTrack);
  EXPECT_FALSE(index_.findTriangulationPair(kTrack, pair));

  Eigen::Vector2f pixel;
  std::size_t pose = 0;
  int camera = -1;
  EXPECT_TRUE(index_.findObservation(kTrack, pixel, pose, camera));
  EXPECT_EQ(pose, 0u);
  EXPECT_FALSE(index_.findObservation(99, pixel, pose, camera));
  EXPECT_EQ(pose, 2u) << "the number of poses searched";
}

// Only poses whose observation holds a stereo point fill their record; the result says whether all
// did.
TEST_F(EkfStateIndexTrack, FillsStereoPointsOfStereoObservations) {
  observeAt({0, 1, 2}, true);
  Observation& stereo = index_.poses[1].observations[kTrack];
  stereo.stereo = true;
  stereo.inverseDepthPoint = {0.1, 0.2, 0.5};
  stereo.pointJacobian.setConstant(2.0);
  stereo.pointCovariance = 3.0 * Eigen::Matrix3d::Identity();
  // All three observations have both camera slots filled, so this shows that the stereo flag
  // decides, not the presence of a second camera.
  index_.poses[0].observations[kTrack].stereo = false;
  index_.poses[2].observations[kTrack].stereo = true;

  std::vector<CameraPoseRecord> records(2);
  EXPECT_FALSE(index_.fillStereoPoints(kTrack, {{0, 0}, {1, 0}}, records));
  EXPECT_FALSE(records[0].hasStereoPoint);
  EXPECT_TRUE(records[1].hasStereoPoint);
  // The point is copied in its inverse-depth form, without the conversion that findDepthPoint
  // makes.
  EXPECT_EQ(records[1].stereoPoint, Eigen::Vector3d(0.1, 0.2, 0.5));
  EXPECT_EQ(records[1].stereoPointJacobian, stereo.pointJacobian);
  EXPECT_EQ(records[1].stereoPointCovariance, stereo.pointCovariance);
  // Record i belongs to pair i, so the same two records now serve poses 1 and 2. An empty list
  // counts as complete.
  EXPECT_TRUE(index_.fillStereoPoints(kTrack, {{1, 1}, {2, 0}}, records));
  EXPECT_TRUE(index_.fillStereoPoints(kTrack, {}, records));
  EXPECT_THROW(index_.fillStereoPoints(kTrack, {{7, 0}}, records), std::out_of_range);
  // Three pairs need three records and only two are supplied, which has to be refused instead of
  // writing past the end.
  EXPECT_THROW(index_.fillStereoPoints(kTrack, {{0, 0}, {1, 0}, {2, 0}}, records),
               std::out_of_range);
}

TEST_F(EkfStateIndexTrack, FindsPosesByFrameAndTime) {
  observeAt({0});
  EXPECT_EQ(index_.findFrameNumber(2), 2);
  EXPECT_EQ(index_.findFrameNumber(17), -1);
  EXPECT_EQ(index_.findClosestTime(0.22), 2);
  // The times 1.0, 1.5 and 1.25 are exact in binary, so the two distances are truly equal and
  // rounding cannot settle the tie.
  index_.poses[1].time = 1.0;
  index_.poses[2].time = 1.5;
  EXPECT_EQ(index_.findClosestTime(1.25), 1) << "ties go to the lower pose number";
  EXPECT_EQ(index_.findClosestTime(-3.0), 4);
  index_.poses.clear();
  // An empty trail gives 0, unlike findFrameNumber, which reports a miss as -1, so the result
  // alone does not prove that a pose exists.
  EXPECT_EQ(index_.findClosestTime(1.0), 0);
}

TEST_F(EkfStateIndexTrack, CollectsHistoriesAndCurrentTracks) {
  observeAt({0, 1, 2});
  index_.poses[3].observations[5] = observation(1, 1);
  std::map<int, EkfStateIndex::TrackHistory> histories;
  index_.collectTrackHistories(histories);
  ASSERT_EQ(histories.size(), 2u);
  EXPECT_TRUE(histories[kTrack].inCurrentFrame);
  // Pixels run from the newest pose to the oldest.
  EXPECT_EQ(histories[kTrack].pixels, (std::vector<Eigen::Vector2d>{{0, 0}, {10, 20}, {20, 40}}));
  EXPECT_FALSE(histories[5].inCurrentFrame);

  // Starts with ids that are not in the current frame, to show that the set is replaced and not
  // added to.
  absl::btree_set<int> ids = {1, 2};
  index_.currentTrackIds(ids);
  EXPECT_EQ(ids, (absl::btree_set<int>{kTrack}));
}

TEST_F(EkfStateIndexTrack, DroppingTheFirstPoseClearsTheNewFirst) {
  observeAt({0, 1});
  index_.dropFirstPose();
  EXPECT_EQ(index_.poses.size(), 4u);
  EXPECT_EQ(index_.getFrameNumber(0), 3);
  // The new first pose, frame 3, did observe the track, so the empty map shows that its
  // observations were cleared along with the drop.
  EXPECT_TRUE(index_.poses[0].observations.empty());
}

}  // namespace
}  // namespace odometry
