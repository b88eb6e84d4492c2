#include "replay/pacing.hpp"

namespace replay {

namespace {

// Longest sleep of the pacing; a frame due later follows a gap in the data.
constexpr double kMaxPacingSleep = 1.0;

}  // namespace

PacingStep pace(Pacing& pacing, double dataTime, double now) {
  PacingStep step;
  if (pacing.speed <= 0) return step;
  const double target = (dataTime - pacing.dataTimeOrigin) / pacing.speed;
  const double delay = target - (now - pacing.wallTimeOrigin);
  if (delay > kMaxPacingSleep) {
    pacing.dataTimeOrigin += delay * pacing.speed;
    step.delay = delay;
  } else if (delay > 0) {
    step.sleep = delay;
    step.delay = delay;
  }
  return step;
}

}  // namespace replay
