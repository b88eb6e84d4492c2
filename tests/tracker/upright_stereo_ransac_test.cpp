/*
 * Checks the upright stereo RANSAC on a synthetic two-moment scene whose outliers are known. Each
 * case builds pixel pairs for both views from the scene, may spoil some of them, and passes them
 * to the estimator with rotations into a common frame that are right except for one turn. The
 * resulting mask, kind and count are then compared with what the scene planted. Cases with too few
 * usable candidates must fail and leave the count and mask as they were before the call.
 */
#include "tracker/upright_stereo_ransac.hpp"

#include "tracker/synthetic_motion.hpp"

#include "support/default_parameters.hpp"
#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using Kind = tracker::RansacResult::Kind;

// The common frame is tilted against camera 0; the current rotation into it is off by a turn about
// its third axis, the one unknown the RANSAC solves for.
std::array<Eigen::Matrix4d, 2> prior(const synthetic::Motion& motion) {
  const Eigen::Matrix3d tilt =
      Eigen::AngleAxisd(0.3, Eigen::Vector3d(1.0, 0.2, 0.0).normalized()).toRotationMatrix();
  // Only the rotation blocks are filled in below; the translations stay zero, so the estimator
  // gets no hint of the movement.
  std::array<Eigen::Matrix4d, 2> result = {Eigen::Matrix4d::Identity(),
                                           Eigen::Matrix4d::Identity()};
  result[0].topLeftCorner<3, 3>() = tilt;
  // The transpose undoes the motion's rotation, so tilt times transpose alone would bring both
  // moments into exactly the same frame. The 0.05 rad factor stands leftmost so that it turns
  // about the common frame's z axis, not the camera's.
  result[1].topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitZ()) * tilt * motion.rotation.transpose();
  return result;
}

std::array<tracker::CandidatePixels, 2> candidatePixels(const synthetic::TwoMomentScene& scene) {
  std::array<tracker::CandidatePixels, 2> pixels;
  // Both views get an entry for every feature, so index i means the same track in each list, in
  // the mask and in scene->outlier.
  for (std::size_t i = 0; i < scene.currentFeatures.size(); ++i) {
    for (int view = 0; view < 2; ++view) {
      const auto& previous = scene.previousFeatures[i].pixels[view];
      const auto& current = scene.currentFeatures[i].pixels[view];
      pixels[view].previous.emplace_back(previous[0], previous[1]);
      pixels[view].current.emplace_back(current[0], current[1]);
    }
  }
  return pixels;
}

}  // namespace

TEST(UprightStereoRansac, FindsPlantedInliersOrFailsWithTooFewData) {
  struct Case {
    const char* name;
    int tracks;
    double outlierShare;
    // Changes the candidates' pixels; returns the candidates that can give no datum.
    std::function<std::vector<std::size_t>(std::array<tracker::CandidatePixels, 2>&)> change;
    bool succeeds;
  };
  const auto none = [](std::array<tracker::CandidatePixels, 2>&) {
    return std::vector<std::size_t>{};
  };
  const Case cases[] = {
      {"30 % outliers", 150, 0.3, none, true},
      {"exactly two data", 2, 0.0, none, true},
      {"swapped stereo views triangulate behind the camera",
       40,
       0.3,
       [](std::array<tracker::CandidatePixels, 2>& pixels) {
         // Exchanging the views' previous pixels reverses the sign of the disparity, so candidates
         // 3 and 8 yield no datum although their pixels remain in the lists.
         std::swap(pixels[0].previous[3], pixels[1].previous[3]);
         std::swap(pixels[0].previous[8], pixels[1].previous[8]);
         return std::vector<std::size_t>{3, 8};
       },
       true},
      {"one datum left",
       2,
       0.0,
       [](std::array<tracker::CandidatePixels, 2>& pixels) {
         // Of two candidates only index 0 stays usable, one short of the two data that the case
         // above shows to be enough.
         std::swap(pixels[0].previous[1], pixels[1].previous[1]);
         return std::vector<std::size_t>{1};
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const synthetic::Motion motion = synthetic::turnAndMove();
    const auto scene =
        synthetic::makeTwoMomentScene(motion, {c.tracks, {0, 0}, 0}, c.outlierShare, 6);
    auto pixels = candidatePixels(*scene);
    const std::vector<std::size_t> lost = c.change(pixels);
    const auto ransac = tracker::UprightStereoRansac::create(
        support::defaultPart<odometry::TrackerRansacParameters>());
    tracker::RansacResult result;
    // An arbitrary marker: finding it again after a failed call shows that the count was not
    // written.
    result.inlierCount = 12345;
    std::vector<bool> mask(pixels[0].previous.size(), false);
    const bool ok = ransac->estimate({scene->previousFrames[0], scene->previousFrames[1]},
                                     {scene->currentFrames[0], scene->currentFrames[1]},
                                     pixels,
                                     prior(motion),
                                     result,
                                     mask);
    ASSERT_EQ(ok, c.succeeds);
    if (!ok) {
      EXPECT_EQ(result.kind, Kind::NONE);
      EXPECT_EQ(result.inlierCount, 12345u);
      EXPECT_EQ(mask, std::vector<bool>(mask.size(), false));
      continue;
    }
    std::vector<bool> expected;
    for (std::size_t i = 0; i < mask.size(); ++i) {
      // A candidate that is both planted as an outlier and lost is simply false, so the two sets
      // may overlap.
      expected.push_back(!scene->outlier[i] &&
                         std::find(lost.begin(), lost.end(), i) == lost.end());
    }
    EXPECT_EQ(mask, expected);
    EXPECT_EQ(result.kind, Kind::STEREO_UPRIGHT_2P);
    EXPECT_EQ(result.inlierCount,
              static_cast<std::size_t>(std::count(expected.begin(), expected.end(), true)));
  }
}
