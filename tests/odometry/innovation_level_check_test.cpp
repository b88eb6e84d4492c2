#include "odometry/innovation_level_check.hpp"

#include "support/random.hpp"
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>

namespace odometry {
namespace {

constexpr double kFramePeriod = 1.0 / 20;
constexpr double kDuration = 8.0;  // seconds
// What each update takes from the velocity's variance, m²/s², per axis it measures.
constexpr double kTaken = 1e-4;

// Velocity corrections as a filter whose visual noise is too small makes them: k times the
// scatter the covariance says, k changing at `changeTime`; one frame at `outlierTime` corrects by
// `outlierDeviations` of the claimed scatter. The time of the first rise, if any.
struct Scenario {
  double levelBefore = 100.0;  // k
  double levelAfter = 100.0;
  double changeTime = 5.0;
  double outlierTime = -1.0;
  double outlierDeviations = 0.0;
  int measuredAxes = 3;  // the updates measure the first this many axes
};

std::optional<double> firstRise(const Scenario& s) {
  const std::unique_ptr<InnovationLevelCheck> check = buildInnovationLevelCheck();
  support::Random random(3);
  Eigen::Matrix3d taken = Eigen::Matrix3d::Zero();
  for (int axis = 0; axis < s.measuredAxes; ++axis) taken(axis, axis) = kTaken;
  const Eigen::Matrix3d before = 0.01 * Eigen::Matrix3d::Identity();
  for (int k = 0; k * kFramePeriod <= kDuration; ++k) {
    const double t = k * kFramePeriod;
    const double level = t < s.changeTime ? s.levelBefore : s.levelAfter;
    double deviation = std::sqrt(level * kTaken);
    if (std::abs(t - s.outlierTime) < 1e-9) deviation = s.outlierDeviations * std::sqrt(kTaken);
    Eigen::Vector3d correction = random.normalVector(deviation);
    for (int axis = s.measuredAxes; axis < 3; ++axis) correction(axis) = 0.0;
    check->addFrame(t, correction, before, before - taken);
    if (check->rise()) return t;
  }
  return std::nullopt;
}

// The level's rise is judged against the filter's own level, whatever its visual noise makes of
// it, and only once it has held for the reference window: a filter whose corrections swing with
// the scene, or that corrects by far once, keeps tracking.
TEST(InnovationLevelCheck, FlagsCorrectionsThatRiseFarAboveTheirOwnLevel) {
  struct Case {
    const char* name;
    Scenario scenario;
    bool flagged;
  };
  const Case cases[] = {
      {"a steady level, noise a hundred times too small", {}, false},
      {"a fourfold swing", {100.0, 400.0}, false},
      {"a thirtyfold rise", {100.0, 3000.0}, true},
      {"a thirtyfold rise in the only direction updates measure",
       {100.0, 3000.0, 5.0, -1.0, 0.0, 1},
       true},
      {"one frame of a hundred deviations", {100.0, 100.0, 5.0, 5.0, 100.0}, false},
      {"a rise before the reference window is full", {100.0, 3000.0, 2.0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<double> rise = firstRise(c.scenario);
    ASSERT_EQ(rise.has_value(), c.flagged);
    if (!rise) continue;
    EXPECT_GE(*rise, c.scenario.changeTime);
    EXPECT_LE(*rise, c.scenario.changeTime + 0.5);
  }
}

}  // namespace
}  // namespace odometry
