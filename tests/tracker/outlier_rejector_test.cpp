/*
 * Runs the outlier rejector on synthetic scenes of two moments whose outliers are known, and
 * checks the statuses it leaves on the current features. A test builds a scene from a motion,
 * track counts, an outlier share and a seed, creates a rejector from a parameter set, and hands
 * both to the process helper, which changes the scene in place. Because of that, a scene serves
 * for one run, and statuses needed for a later comparison are copied out beforehand. The
 * rejector's last result tells which estimator decided the last candidate set, so the track counts
 * of a case determine which estimator that check can see.
 */
#include "tracker/outlier_rejector.hpp"

#include "codegen/tracker_ransac_parameters.hpp"
#include "tracker/synthetic_motion.hpp"
#include "tracker/tracker_input.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using Status = tracker::Feature::Status;
using Kind = tracker::RansacResult::Kind;

// Camera 0 comes first and camera 1 second, so this pair satisfies first < second and gets the
// stereo pass.
const std::vector<tracker::FramePairIndex> kStereoPair = {{0, 1, 0, 0, 320, 240}};

// Rotations from camera 0 into a common frame that is tilted against the world, at both moments;
// the current one is off by a turn about the common third axis, which the upright RANSAC finds.
std::array<Eigen::Matrix4d, 2> uprightPrior(const synthetic::Motion& motion) {
  // The tilt axis lies in the xy plane, so 0.3 rad (about 17 degrees) moves the common third axis
  // away from the world's. An estimator that took the world's z axis for the upright direction
  // would fail here.
  const Eigen::Matrix3d tilt =
      Eigen::AngleAxisd(0.3, Eigen::Vector3d(1.0, 0.2, 0.0).normalized()).toRotationMatrix();
  // Only the rotation blocks are overwritten below; starting from identity keeps the translations
  // zero and the last rows valid.
  std::array<Eigen::Matrix4d, 2> prior = {Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()};
  prior[0].topLeftCorner<3, 3>() = tilt;
  // Multiplied by motion.rotation this gives the 0.05 rad turn times the tilt, while prior[0] is
  // the tilt alone. The two moments thus disagree by just that turn about z, the one angle left
  // for the estimator to find besides the translation.
  prior[1].topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitZ()) * tilt * motion.rotation.transpose();
  return prior;
}

// What a rejector that finds exactly the planted outliers writes.
std::vector<std::array<Status, 2>> plantedStatuses(const synthetic::TwoMomentScene& scene) {
  std::vector<std::array<Status, 2>> statuses;
  for (std::size_t i = 0; i < scene.currentFeatures.size(); ++i) {
    // Starts from the statuses as they stand at the time of the call and overwrites only those of
    // planted outliers.
    std::array<Status, 2> status = scene.currentFeatures[i].status;
    if (scene.outlier[i]) status[0] = Status::RANSAC;
    // The second status changes only for a second view in camera 1. Single-camera tracks have a
    // negative index there, and reversed tracks have camera 0, so both keep their second status.
    if (scene.outlier[i] && scene.currentFeatures[i].cameras[1] == 1) status[1] = Status::RANSAC;
    statuses.push_back(status);
  }
  return statuses;
}

// Returns copies, so a list taken before process stays unchanged when the rejector rewrites the
// features.
std::vector<std::array<Status, 2>> statusesOf(const std::vector<tracker::Feature>& features) {
  std::vector<std::array<Status, 2>> statuses;
  for (const tracker::Feature& feature : features) statuses.push_back(feature.status);
  return statuses;
}

// Writes into the scene's current features. Leaving out the prior passes null, which the upright
// estimator cannot work with.
void process(tracker::OutlierRejector& rejector,
             synthetic::TwoMomentScene& scene,
             const std::vector<tracker::FramePairIndex>& pairs,
             const std::array<Eigen::Matrix4d, 2>* prior = nullptr) {
  rejector.process(scene.previousFeatures,
                   scene.currentFeatures,
                   scene.previousFrames,
                   scene.currentFrames,
                   pairs,
                   prior);
}

}  // namespace

// Each estimator, on tracks of which 30 % are outliers: the stereo tracks by absolute pose or the
// upright RANSAC, the single-camera tracks by two-point or five-point (kit or OpenCV) RANSAC.
TEST(OutlierRejector, RejectsExactlyThePlantedOutliers) {
  struct Case {
    const char* name;
    synthetic::Motion motion;
    // Stereo tracks, then single-camera tracks of camera 0 and camera 1, then tracks that live in
    // camera 1 with their second view in camera 0.
    synthetic::TrackCounts counts;
    std::function<void(odometry::TrackerRansacParameters&)> configure;
    bool withPrior;
    Kind lastKind;  // of the last candidate set: camera 1's single-camera tracks, if any
  };
  const Case cases[] = {
      {"defaults: absolute pose and five-point",
       synthetic::turnAndMove(),
       {80, {40, 40}, 0},
       [](odometry::TrackerRansacParameters&) {},
       false,
       Kind::FIVE_POINT},
      {"absolute pose alone",
       synthetic::turnAndMove(),
       {150, {0, 0}, 0},
       [](odometry::TrackerRansacParameters&) {},
       false,
       Kind::THREE_POINT},
      {"upright stereo",
       synthetic::turnAndMove(),
       {150, {0, 0}, 0},
       [](odometry::TrackerRansacParameters& p) {
         p.useRansac3 = false;
         // This estimator needs the rotations of both moments, which is why this case alone sets
         // withPrior.
         p.useStereoUpright2p = true;
       },
       true,
       Kind::STEREO_UPRIGHT_2P},
      {"two-point for a turning camera",
       synthetic::turnOnly(),
       {0, {200, 0}, 0},
       [](odometry::TrackerRansacParameters&) {},
       false,
       Kind::TWO_POINT},
      {"OpenCV five-point",
       synthetic::turnAndMove(),
       {0, {0, 150}, 0},
       [](odometry::TrackerRansacParameters& p) { p.useTheiaRansac5 = false; },
       false,
       Kind::FIVE_POINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(seed);
      // Fresh defaults for each run, so that what one case configures cannot leak into the next.
      odometry::TrackerRansacParameters parameters;
      c.configure(parameters);
      const auto scene = synthetic::makeTwoMomentScene(c.motion, c.counts, 0.3, seed);
      const auto prior = uprightPrior(c.motion);
      const auto rejector = tracker::OutlierRejector::create(parameters);
      process(*rejector, *scene, kStereoPair, c.withPrior ? &prior : nullptr);
      EXPECT_EQ(statusesOf(scene->currentFeatures), plantedStatuses(*scene));
      // Only the last candidate set is visible here. In the first case the absolute pose runs on
      // the 80 stereo tracks, but camera 1's 40 single-camera tracks come later and leave
      // FIVE_POINT; the cases with no single-camera tracks show the stereo estimator instead.
      EXPECT_EQ(rejector->lastResult().kind, c.lastKind);
    }
  }
}

TEST(OutlierRejector, ChangesNothingWhenEveryEstimatorIsOff) {
  odometry::TrackerRansacParameters parameters;
  // The hybrid has to be off as well as both stereo estimators: the next test shows that absolute
  // pose without the hybrid still rejects all single-camera tracks. Here the 20 stereo and 40
  // single-camera tracks keep their statuses, planted outliers included.
  parameters.useRansac3 = false;
  parameters.useStereoUpright2p = false;
  parameters.useHybridRansac = false;
  const auto scene =
      synthetic::makeTwoMomentScene(synthetic::turnAndMove(), {20, {20, 20}, 0}, 0.3, 1);
  const auto before = statusesOf(scene->currentFeatures);
  process(*tracker::OutlierRejector::create(parameters), *scene, kStereoPair);
  EXPECT_EQ(statusesOf(scene->currentFeatures), before);
}

// Candidates that no enabled estimator can verify are all rejected, inliers included.
TEST(OutlierRejector, RejectsEveryCandidateThatCannotBeVerified) {
  struct Case {
    const char* name;
    synthetic::TrackCounts counts;
    std::function<void(odometry::TrackerRansacParameters&)> configure;
    // True expects RANSAC on both views of every stereo track, false expects the planted statuses.
    // The flag has no effect in a case without stereo tracks; the same goes for monoRejected and
    // single-camera tracks.
    bool stereoRejected;
    bool monoRejected;
  };
  // One track cannot fill even a two-point sample. In the last case about 30 % of the tracks are
  // outliers, so no model can reach the demanded inlier share of 0.99 and even the good tracks go.
  const Case cases[] = {
      {"a single mono track",
       {0, {1, 0}, 0},
       [](odometry::TrackerRansacParameters&) {},
       false,
       true},
      {"absolute pose without the hybrid",
       {60, {30, 30}, 0},
       [](odometry::TrackerRansacParameters& p) { p.useHybridRansac = false; },
       false,
       true},
      {"upright stereo without a prior",
       {60, {0, 0}, 0},
       [](odometry::TrackerRansacParameters& p) {
         // The process call of this test passes no prior, so the only stereo estimator left on has
         // no rotations to work from.
         p.useRansac3 = false;
         p.useStereoUpright2p = true;
         p.useHybridRansac = false;
       },
       true,
       true},
      {"fewer inliers than the minimum fraction",
       {0, {60, 60}, 0},
       [](odometry::TrackerRansacParameters& p) { p.ransacMinInlierFraction = 0.99; },
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    odometry::TrackerRansacParameters parameters;
    c.configure(parameters);
    const auto scene = synthetic::makeTwoMomentScene(synthetic::turnAndMove(), c.counts, 0.3, 2);
    // Has to be taken before process, because plantedStatuses copies the statuses of the moment.
    const auto planted = plantedStatuses(*scene);
    const auto rejector = tracker::OutlierRejector::create(parameters);
    process(*rejector, *scene, kStereoPair);
    for (std::size_t i = 0; i < scene->currentFeatures.size(); ++i) {
      const tracker::Feature& feature = scene->currentFeatures[i];
      const bool stereo = feature.cameras[1] >= 0;
      if (stereo ? c.stereoRejected : c.monoRejected) {
        EXPECT_EQ(feature.status[0], Status::RANSAC) << "track " << i;
        if (stereo) {
          EXPECT_EQ(feature.status[1], Status::RANSAC) << "track " << i;
        }
      } else {
        EXPECT_EQ(feature.status, planted[i]) << "track " << i;
      }
    }
  }
}

// The two-point result stands when it explains nearly every track; otherwise the five-point one
// wins unless the two-point one explains clearly more.
TEST(OutlierRejector, ChoosesBetweenTwoPointAndFivePoint) {
  struct Case {
    const char* name;
    synthetic::Motion motion;
    double outlierShare;
    // Share of tracks the two-point result must explain for the five-point RANSAC to be skipped.
    // With 5 % outliers about 95 of 100 tracks fit a pure turn, which passes 0.9 but not 1.0.
    double skipFivePoint;      // ransac2InliersToSkipRansac5
    // Two-point inliers needed relative to the five-point count. If the five-point RANSAC
    // explained 97 tracks, 95 would do at 0.9 (87.3 needed) but not at 1.0 (97 needed).
    double twoPointAdvantage;  // ransac2InliersOverRansac5Needed
    Kind expected;
    // A turning camera fixes no epipolar geometry: the five-point RANSAC then explains more than
    // the planted inliers.
    bool findsPlanted;
  };
  const Case cases[] = {
      {"turning camera, five-point skipped",
       synthetic::turnOnly(),
       0.05,
       0.9,
       0.9,
       Kind::TWO_POINT,
       true},
      {"turning camera, similar counts favour two-point",
       synthetic::turnOnly(),
       0.05,
       1.0,
       0.9,
       Kind::TWO_POINT,
       true},
      {"turning camera, two-point must explain more",
       synthetic::turnOnly(),
       0.05,
       1.0,
       1.0,
       Kind::FIVE_POINT,
       false},
      {"moving camera", synthetic::turnAndMove(), 0.05, 0.9, 0.9, Kind::FIVE_POINT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    odometry::TrackerRansacParameters parameters;
    parameters.ransac2InliersToSkipRansac5 = c.skipFivePoint;
    parameters.ransac2InliersOverRansac5Needed = c.twoPointAdvantage;
    const auto scene = synthetic::makeTwoMomentScene(c.motion, {0, {100, 0}, 0}, c.outlierShare, 3);
    const auto rejector = tracker::OutlierRejector::create(parameters);
    // All tracks are single-camera tracks of camera 0, so no pair is needed and the last result
    // covers the whole scene.
    process(*rejector, *scene, {});
    if (c.findsPlanted) {
      EXPECT_EQ(statusesOf(scene->currentFeatures), plantedStatuses(*scene));
    }
    const tracker::RansacResult& result = rejector->lastResult();
    EXPECT_EQ(result.kind, c.expected);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < scene->currentFeatures.size(); ++i) {
      const bool tracked = scene->currentFeatures[i].status[0] == Status::TRACKED;
      // Index i means the same track in both lists only because there is a single candidate set;
      // with several, the result would describe just the last.
      EXPECT_EQ(result.statuses.at(i), tracked ? Status::TRACKED : Status::RANSAC);
      kept += tracked ? 1 : 0;
    }
    EXPECT_EQ(result.inlierCount, kept);
  }
}

// Only pairs with first < second run the stereo pass: tracks living in camera 1 with a view in
// camera 0 are checked by camera 1's single-camera pass, which never touches their second view.
TEST(OutlierRejector, LeavesTracksOfReversedPairsToTheSingleCameraPass) {
  odometry::TrackerRansacParameters parameters;
  const auto scene =
      synthetic::makeTwoMomentScene(synthetic::turnAndMove(), {0, {0, 0}, 100}, 0.3, 4);
  const auto rejector = tracker::OutlierRejector::create(parameters);
  // The reversed pair matches the scene's tracks but gets no stereo pass, and the pair that would
  // get one has no tracks here.
  process(*rejector, *scene, {{1, 0, 0, 0, 320, 240}, {0, 1, 0, 0, 320, 240}});
  for (std::size_t i = 0; i < scene->currentFeatures.size(); ++i) {
    const tracker::Feature& feature = scene->currentFeatures[i];
    EXPECT_EQ(feature.status[0], scene->outlier[i] ? Status::RANSAC : Status::TRACKED)
        << "track " << i;
    EXPECT_EQ(feature.status[1], Status::TRACKED) << "track " << i;
  }
  EXPECT_EQ(rejector->lastResult().kind, Kind::FIVE_POINT);
}

// Half the tracks are outliers and the iteration limits are tight, so that the draws matter.
TEST(OutlierRejector, RepeatsItsDecisionsForTheSameSeed) {
  odometry::TrackerRansacParameters parameters;
  // With half the tracks outliers, a five-point sample is free of them with a chance of 1/32, so
  // five draws include a clean one only about 15 % of the time. Another sequence of draws would
  // probably decide differently.
  parameters.theiaRansac5MinIterations = 5;
  parameters.theiaRansac5MaxIterations = 5;
  parameters.ransac2MaxIterations = 5;
  std::vector<std::array<Status, 2>> first;
  for (int run = 0; run < 2; ++run) {
    // The first run has rewritten its scene, so the second needs a new one; the same scene seed
    // makes the inputs equal. The rejector is new as well, so its random state starts over.
    const auto scene =
        synthetic::makeTwoMomentScene(synthetic::turnAndMove(), {60, {60, 60}, 0}, 0.5, 5);
    process(*tracker::OutlierRejector::create(parameters), *scene, kStereoPair);
    if (run == 0) {
      first = statusesOf(scene->currentFeatures);
    } else {
      EXPECT_EQ(statusesOf(scene->currentFeatures), first);
    }
  }
}
