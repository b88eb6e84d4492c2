#include "tracker/descriptor_matching.hpp"

#include "codegen/tracker_front_end_parameters.hpp"
#include "codegen/tracker_video_parameters.hpp"
#include "tracker/bucketed_feature_grid.hpp"
#include "tracker/descriptor_frames.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "tracker/match_selector.hpp"

#include "support/default_parameters.hpp"
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using descriptor_frames::FrameRig;
using descriptor_frames::randomDescriptor;
using descriptor_frames::stayingPrediction;
using descriptor_frames::withFlippedBits;
using Mode = odometry::OpticalFlowVisualization;

// Parameters under which the cost is the plain normalised Hamming distance and stereo pairs are
// not checked against epipolar curves.
odometry::TrackerFrontEndParameters plainCost() {
  odometry::TrackerFrontEndParameters parameters;
  parameters.descriptor2dDistanceWeight = 0.0f;
  parameters.descriptorScaleRatioWeight = 0.0f;
  parameters.maxStereoEpipolarDistance = 0.0f;
  return parameters;
}

// One matching pass between two frames of a rig, with the matcher's collaborators.
template <std::size_t Bits>
struct Pass {
  using Keypoint = tracker::DescriptorKeypoint<Bits>;
  using Bytes = std::array<std::uint8_t, Bits / 8>;

  std::vector<Keypoint> query;
  std::vector<Keypoint> target;
  absl::btree_map<std::int32_t, tracker::Feature> tracks;
  tracker::BucketedFeatures buckets;
  std::unique_ptr<tracker::MatchSelector> selector = tracker::MatchSelector::create();
  tracker::DescriptorMatchScratch scratch;
  std::vector<tracker::DescriptorMatch> matches;
  // The visualisation keys the pass runs with.
  odometry::TrackerVideoParameters video;

  static Keypoint keypoint(const Bytes& bytes, float x, float y, float scale = -1.0f) {
    Keypoint keypoint;
    std::memcpy(keypoint.descriptor.data(), bytes.data(), bytes.size());
    keypoint.x = x;
    keypoint.y = y;
    keypoint.trackId = -1;
    keypoint.scale = scale;
    keypoint.usable = true;
    return keypoint;
  }

  // A query keypoint of a live track (id = its position + 1) whose view 1 is in `partner`.
  void addQuery(const Bytes& bytes, float x, float y, int partner = -1, float scale = -1.0f) {
    Keypoint added = keypoint(bytes, x, y, scale);
    added.trackId = static_cast<std::int32_t>(query.size()) + 1;
    tracker::Feature track;
    track.id = added.trackId;
    track.cameras = {0, partner};
    tracks[track.id] = track;
    query.push_back(added);
  }

  // Matches `query` of frame `from` into `target` of frame `to`; ages (1, 0) unless `stereo`.
  void run(FrameRig& rig,
           std::size_t from,
           std::size_t to,
           bool stereo,
           const odometry::TrackerFrontEndParameters& parameters,
           const tracker::PredictionFunction& predict = stayingPrediction(),
           api::FrameVisualizationData* visualization = nullptr) {
    support::ParameterRecord record;
    record.part<odometry::TrackerFrontEndParameters>() = parameters;
    record.part<odometry::TrackerVideoParameters>() = video;
    const tracker::Frame& targetFrame = rig.frame(to);
    buckets.reset(
        targetFrame.getWidth(), targetFrame.getHeight(), parameters.descriptorRelativeMaxDistance);
    for (std::size_t k = 0; k < target.size(); ++k) buckets.add(k, target[k].x, target[k].y);
    buckets.rebuildIndex();
    tracker::matchDescriptors<Bits>({query,
                                     target,
                                     buckets,
                                     rig.frame(from),
                                     targetFrame,
                                     stereo ? 0 : 1,
                                     0,
                                     tracks,
                                     predict,
                                     *selector,
                                     support::trackerSettings(record.tracker),
                                     stereo ? Mode::PREDICT_STEREO : Mode::PREDICT,
                                     visualization},
                                    matches,
                                    scratch);
  }
};

// Predicts every point at `where`.
tracker::PredictionFunction predictAt(cv::Point2f where) {
  return
      [where](const std::vector<cv::Point2f>& source,
              const std::vector<std::int32_t>&,
              const tracker::Frame&,
              const tracker::Frame&,
              int,
              int,
              std::vector<cv::Point2f>& destination) { destination.assign(source.size(), where); };
}

// The matches of one query against one target `differing` bits away.
template <std::size_t Bits>
std::vector<tracker::DescriptorMatch> matchAtDistance(int differing, float maxDistance) {
  std::mt19937 rng(7);
  const auto bytes = randomDescriptor<Bits / 8>(rng);
  odometry::TrackerFrontEndParameters parameters = plainCost();
  parameters.maxDescriptorDistance = maxDistance;
  FrameRig rig(1, 64, 48);
  Pass<Bits> pass;
  pass.addQuery(bytes, 20.0f, 20.0f);
  pass.target.push_back(Pass<Bits>::keypoint(withFlippedBits(bytes, differing), 20.5f, 20.0f));
  pass.run(rig, 0, 0, false, parameters);
  return pass.matches;
}

// The distance is the count of differing bits over the descriptor length, and the limit itself
// passes: an off-by-one or a wrong divisor moves one of these cases to the other side.
TEST(MatchDescriptors, AcceptsDistancesUpToTheLimit) {
  struct Case {
    const char* name;
    std::size_t bits;
    int differing;
    float maxDistance;
    bool matched;
  };
  const Case cases[] = {
      {"256 bits, 51 differ", 256, 51, 0.2f, true},
      {"256 bits, 52 differ", 256, 52, 0.2f, false},
      {"512 bits, 102 differ", 512, 102, 0.2f, true},
      {"512 bits, 103 differ", 512, 103, 0.2f, false},
      {"distance equal to the limit", 256, 64, 0.25f, true},
      {"identical", 512, 0, 0.0f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<tracker::DescriptorMatch> matches =
        c.bits == 256 ? matchAtDistance<256>(c.differing, c.maxDistance)
                      : matchAtDistance<512>(c.differing, c.maxDistance);
    ASSERT_EQ(matches.size(), c.matched ? 1u : 0u);
    if (c.matched) {
      EXPECT_EQ(matches[0].cost, static_cast<float>(c.differing) / static_cast<float>(c.bits));
    }
  }
}

// A prediction on the right or bottom border, or not a number, is outside the image; the target
// frame's size counts, also when the query frame is larger.
TEST(MatchDescriptors, SkipsPredictionsOutsideTheTargetImage) {
  struct Case {
    const char* name;
    cv::Point2f predicted;
    std::size_t targetFrame;
    cv::Point2f target;
    bool matched;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"at the origin", {0.0f, 0.0f}, 0, {0.5f, 0.5f}, true},
      {"just inside the far corner", {63.9f, 47.9f}, 0, {63.5f, 47.5f}, true},
      {"on the right border", {64.0f, 10.0f}, 0, {63.5f, 10.0f}, false},
      {"on the bottom border", {10.0f, 48.0f}, 0, {10.0f, 47.5f}, false},
      {"negative", {-0.1f, 10.0f}, 0, {0.0f, 10.0f}, false},
      {"not a number", {nan, 10.0f}, 0, {10.0f, 10.0f}, false},
      {"inside the query image only", {40.0f, 10.0f}, 1, {31.5f, 10.0f}, false},
      {"inside the smaller target image", {31.0f, 10.0f}, 1, {31.5f, 10.0f}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(3);
    const auto bytes = randomDescriptor<32>(rng);
    FrameRig rig({{64, 48}, {32, 24}});
    Pass<256> pass;
    pass.addQuery(bytes, 5.0f, 5.0f);
    pass.target.push_back(Pass<256>::keypoint(bytes, c.target.x, c.target.y));
    const bool stereo = c.targetFrame != 0;
    pass.run(rig, 0, c.targetFrame, stereo, plainCost(), predictAt(c.predicted));
    EXPECT_EQ(pass.matches.size(), c.matched ? 1u : 0u);
  }
}

// Candidates are taken cheapest first and each query and target at most once; on a tie the
// earlier query wins and the other one falls back to its next candidate.
TEST(MatchDescriptors, GivesEachTargetToTheCheapestQuery) {
  struct Case {
    const char* name;
    int query0Differing;
    int query1Differing;
    // Target of each query.
    std::size_t query0Target;
    std::size_t query1Target;
  };
  const Case cases[] = {
      {"second query closer", 10, 4, 1, 0},
      {"first query closer", 4, 10, 0, 1},
      {"tie", 6, 6, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(11);
    const auto bytes = randomDescriptor<32>(rng);
    FrameRig rig(1, 64, 48);
    Pass<256> pass;
    pass.addQuery(withFlippedBits(bytes, c.query0Differing), 20.0f, 20.0f);
    pass.addQuery(withFlippedBits(bytes, c.query1Differing), 21.0f, 20.0f);
    // Target 0 is each query's best candidate, target 1 (20 bits further) the second best.
    pass.target.push_back(Pass<256>::keypoint(bytes, 20.5f, 20.0f));
    pass.target.push_back(Pass<256>::keypoint(withFlippedBits(bytes, 40), 20.5f, 21.0f));
    pass.run(rig, 0, 0, false, plainCost());
    ASSERT_EQ(pass.matches.size(), 2u);
    for (const tracker::DescriptorMatch& match : pass.matches) {
      EXPECT_EQ(match.targetIndex, match.queryIndex == 0 ? c.query0Target : c.query1Target);
    }
    EXPECT_LE(pass.matches[0].cost, pass.matches[1].cost);
  }
}

// Temporal passes continue usable keypoints only and may reuse tracked targets; stereo passes take
// any query but only free targets, and keep a track to the partner camera it has.
TEST(MatchDescriptors, AppliesTheRulesOfTemporalAndStereoPasses) {
  struct Case {
    const char* name;
    bool stereo;
    bool queryUsable;
    int queryPartner;
    bool targetTracked;
    bool matched;
  };
  const Case cases[] = {
      {"temporal, usable", false, true, -1, false, true},
      {"temporal, unusable", false, false, -1, false, false},
      {"temporal, target tracked", false, true, -1, true, true},
      {"stereo, unusable query", true, false, -1, false, true},
      {"stereo, target tracked", true, true, -1, true, false},
      {"stereo, partner is the target camera", true, true, 1, false, true},
      {"stereo, partner in another camera", true, true, 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(5);
    const auto bytes = randomDescriptor<32>(rng);
    FrameRig rig(3, 64, 48);
    Pass<256> pass;
    pass.addQuery(bytes, 30.0f, 20.0f, c.queryPartner);
    pass.query[0].usable = c.queryUsable;
    pass.target.push_back(Pass<256>::keypoint(bytes, 30.0f, 20.0f));
    if (c.targetTracked) pass.target[0].trackId = 99;
    pass.run(rig, 0, c.stereo ? 1 : 0, c.stereo, plainCost());
    EXPECT_EQ(pass.matches.size(), c.matched ? 1u : 0u);
  }
}

// A keypoint without a track, or with one that is not live, is never a query.
TEST(MatchDescriptors, MatchesOnlyQueriesOfLiveTracks) {
  std::mt19937 rng(6);
  const auto bytes = randomDescriptor<32>(rng);
  FrameRig rig(1, 64, 48);
  Pass<256> pass;
  pass.query.push_back(Pass<256>::keypoint(bytes, 10.0f, 10.0f));
  pass.query.push_back(Pass<256>::keypoint(bytes, 30.0f, 30.0f));
  pass.query[1].trackId = 42;
  pass.target.push_back(Pass<256>::keypoint(bytes, 10.0f, 10.0f));
  pass.target.push_back(Pass<256>::keypoint(bytes, 30.0f, 30.0f));
  pass.run(rig, 0, 0, false, plainCost());
  EXPECT_TRUE(pass.matches.empty());
}

// Camera 1 is 10 cm right of camera 0 (f = 50): the curve of camera 0's centre pixel runs along
// row 24 from x = 12 (depth 0.25 m) to the centre. Off the curve a candidate fails even when it is
// nearer the prediction, and is recorded when failures are saved.
TEST(MatchDescriptors, ChecksStereoCandidatesAgainstTheEpipolarCurve) {
  struct Case {
    const char* name;
    float maxStereoEpipolarDistance;
    odometry::StereoEpipolarVisualization save;
    cv::Point2f matched;
    std::size_t recordedFailures;
  };
  const Case cases[] = {
      {"check on", 5.0f, odometry::StereoEpipolarVisualization::NONE, {30.0f, 24.0f}, 0},
      {"check on, failures saved",
       5.0f,
       odometry::StereoEpipolarVisualization::FAILED,
       {30.0f, 24.0f},
       1},
      {"check off", 0.0f, odometry::StereoEpipolarVisualization::FAILED, {32.0f, 25.5f}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(9);
    const auto bytes = randomDescriptor<32>(rng);
    odometry::TrackerFrontEndParameters parameters = plainCost();
    parameters.descriptor2dDistanceWeight = 0.005f;
    parameters.maxStereoEpipolarDistance = c.maxStereoEpipolarDistance;
    FrameRig rig(2, 64, 48);
    Pass<256> pass;
    pass.video.saveStereoEpipolar = c.save;
    pass.addQuery(bytes, 32.0f, 24.0f);
    pass.target.push_back(Pass<256>::keypoint(bytes, 30.0f, 24.0f));
    pass.target.push_back(Pass<256>::keypoint(bytes, 32.0f, 25.5f));
    api::FrameVisualizationData visualization;
    pass.run(rig, 0, 1, true, parameters, stayingPrediction(), &visualization);
    ASSERT_EQ(pass.matches.size(), 1u);
    EXPECT_EQ(pass.target[pass.matches[0].targetIndex].x, c.matched.x);
    EXPECT_EQ(pass.target[pass.matches[0].targetIndex].y, c.matched.y);
    ASSERT_EQ(visualization.stereoPointsFirst.size(), c.recordedFailures);
    EXPECT_EQ(visualization.stereoPointsSecond.size(), c.recordedFailures);
    ASSERT_EQ(visualization.epipolarCurves.size(), c.recordedFailures);
    if (c.recordedFailures > 0) {
      EXPECT_EQ(visualization.stereoPointsFirst[0], cv::Point2f(32.0f, 24.0f));
      EXPECT_EQ(visualization.stereoPointsSecond[0], cv::Point2f(32.0f, 25.5f));
      EXPECT_FALSE(visualization.epipolarCurves[0].empty());
    }
  }
}

// The pixel term is measured at the 720-pixel reference size (48 pixels here: 15 times larger),
// and the scale term uses the larger over the smaller scale either way round.
TEST(MatchDescriptors, AddsPixelAndScalePenaltiesToTheCost) {
  struct Case {
    const char* name;
    float distanceWeight;
    float scaleWeight;
    float queryScale;
    float targetScale;
    float expectedPenalty;
  };
  const Case cases[] = {
      {"pixel distance", 0.005f, 0.0f, 2.0f, 3.0f, 0.005f * 5.0f * 15.0f},
      {"larger target scale", 0.0f, 0.1f, 2.0f, 3.0f, 0.1f * 0.5f},
      {"larger query scale", 0.0f, 0.1f, 3.0f, 2.0f, 0.1f * 0.5f},
      {"a scale missing", 0.0f, 0.1f, -1.0f, 3.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(13);
    const auto bytes = randomDescriptor<64>(rng);
    odometry::TrackerFrontEndParameters parameters = plainCost();
    parameters.descriptor2dDistanceWeight = c.distanceWeight;
    parameters.descriptorScaleRatioWeight = c.scaleWeight;
    FrameRig rig(1, 64, 48);
    Pass<512> pass;
    pass.addQuery(withFlippedBits(bytes, 16), 20.0f, 20.0f, -1, c.queryScale);
    // Five pixels from the prediction.
    pass.target.push_back(Pass<512>::keypoint(bytes, 17.0f, 24.0f, c.targetScale));
    pass.run(rig, 0, 0, false, parameters);
    ASSERT_EQ(pass.matches.size(), 1u);
    EXPECT_NEAR(pass.matches[0].cost, 16.0f / 512.0f + c.expectedPenalty, 1e-5f);
  }
}

TEST(MatchDescriptors, CallsThePredictorAlsoForEmptyLists) {
  int calls = 0;
  const tracker::PredictionFunction counting = [&calls](const std::vector<cv::Point2f>& source,
                                                        const std::vector<std::int32_t>& ids,
                                                        const tracker::Frame&,
                                                        const tracker::Frame&,
                                                        int,
                                                        int,
                                                        std::vector<cv::Point2f>& destination) {
    EXPECT_EQ(source.size(), ids.size());
    destination = source;
    ++calls;
  };
  std::mt19937 rng(1);
  FrameRig rig(1, 64, 48);
  Pass<256> emptyQuery;
  emptyQuery.target.push_back(Pass<256>::keypoint(randomDescriptor<32>(rng), 5.0f, 5.0f));
  emptyQuery.run(rig, 0, 0, false, plainCost(), counting);
  Pass<256> emptyTarget;
  emptyTarget.addQuery(randomDescriptor<32>(rng), 5.0f, 5.0f);
  emptyTarget.run(rig, 0, 0, false, plainCost(), counting);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(emptyQuery.matches.empty());
  EXPECT_TRUE(emptyTarget.matches.empty());
}

TEST(MatchDescriptors, PropagatesPredictorFailures) {
  std::mt19937 rng(2);
  const auto bytes = randomDescriptor<32>(rng);
  FrameRig rig(1, 64, 48);
  Pass<256> pass;
  pass.addQuery(bytes, 5.0f, 5.0f);
  pass.addQuery(bytes, 25.0f, 5.0f);
  pass.target.push_back(Pass<256>::keypoint(bytes, 5.0f, 5.0f));
  const tracker::PredictionFunction empty;
  EXPECT_THROW(pass.run(rig, 0, 0, false, plainCost(), empty), std::bad_function_call);
  const tracker::PredictionFunction shortOfOne = [](const std::vector<cv::Point2f>& source,
                                                    const std::vector<std::int32_t>&,
                                                    const tracker::Frame&,
                                                    const tracker::Frame&,
                                                    int,
                                                    int,
                                                    std::vector<cv::Point2f>& destination) {
    destination.assign(source.begin(), source.end() - 1);
  };
  EXPECT_THROW(pass.run(rig, 0, 0, false, plainCost(), shortOfOne), std::out_of_range);
}

// Temporal predictions are filed under the query camera, stereo ones under the target camera,
// and only when `saveOpticalFlow` names the pass.
TEST(MatchDescriptors, RecordsPredictionsOfThePassThatIsSaved) {
  struct Case {
    const char* name;
    Mode save;
    bool stereo;
    std::size_t camera;
    bool recorded;
  };
  const Case cases[] = {
      {"temporal saved", Mode::PREDICT, false, 1, true},
      {"stereo saved", Mode::PREDICT_STEREO, true, 2, true},
      {"temporal not saved", Mode::PREDICT_STEREO, false, 1, false},
      {"stereo not saved", Mode::PREDICT, true, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(4);
    odometry::TrackerFrontEndParameters parameters = plainCost();
    FrameRig rig(3, 64, 48);
    Pass<256> pass;
    pass.video.saveOpticalFlow = c.save;
    pass.addQuery(randomDescriptor<32>(rng), 5.0f, 6.0f);
    api::FrameVisualizationData visualization;
    pass.run(
        rig, 1, c.stereo ? 2 : 1, c.stereo, parameters, predictAt({7.0f, 8.0f}), &visualization);
    std::size_t entries = 0;
    for (const auto& predictions : visualization.flowPredictions) entries += predictions.size();
    ASSERT_EQ(entries, c.recorded ? 1u : 0u);
    if (c.recorded) {
      EXPECT_EQ(visualization.flowPredictions.at(c.camera).at(1), cv::Point2f(7.0f, 8.0f));
    }
  }
}

}  // namespace
