#include "real_world_variant_report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

namespace {

// The targets. Every variant: no diverged estimate (no speed off by more than 30 % + 0.1 m/s after
// the first second of tracking, no jump the motion cannot make). With a rest: the median error
// at most 0.3 % (mono) or 0.1 % (stereo) of the path, the worst seed within 2.5 times the median
// and 1 %. Starting in motion: stereo as with a rest, mono a median of at most 1 % and no seed
// over 3 %. With an unknown time offset: every run tracks 95 % of its frames from its first
// tracking output on, which comes within 3 s of the first frame, and its time shift is within
// 5 ms of the truth after 20 s of motion.
constexpr double kRestMonoMedian = 0.003;
constexpr double kRestStereoMedian = 0.001;
constexpr double kMaxWorstToMedian = 2.5;
constexpr double kMaxWorstShare = 0.01;
constexpr double kMovingMonoMedian = 0.01;
constexpr double kMovingMonoWorst = 0.03;
constexpr double kMinTrackedShare = 0.95;
constexpr double kMaxFirstTracking = 3.0;  // seconds
constexpr double kMaxTimeShiftError = 0.005;

constexpr double kNever = std::numeric_limits<double>::infinity();
constexpr int kLostStatus = 3;  // the internal status of a lost output

const char* statusName(int status) {
  switch (status) {
    case 0:
      return "INIT";
    case 1:
      return "TRACK-MAP";
    case support::kTrackingStatus:
      return "TRACKING";
    case kLostStatus:
      return "LOST";
  }
  return "?";
}

std::string device(const sim::SimulatorSettings& settings) {
  if (settings.motion == sim::MotionKind::HANDHELD) return "module";
  return settings.vibration > 0.0 ? "drone+vib" : "drone";
}

// The time shift the pipeline needs: the frames' stamps run behind the IMU's by −imuTimeOffset.
double trueTimeShift(const sim::SimulatorSettings& settings) {
  return 0.0 - settings.imuTimeOffset;  // not −0 for none
}

void printTarget(const char* mode, const char* name, const std::string& detail, bool ok) {
  std::printf("  %-6s %-34s %-58s %s\n", mode, name, detail.c_str(), ok ? "PASS" : "FAIL");
}

std::string formatted(const char* format, double a, double b = 0.0, double c = 0.0) {
  char text[128];
  std::snprintf(text, sizeof(text), format, a, b, c);
  return text;
}

}  // namespace

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

void printVariantHeader(sim::RealWorldVariant variant, std::uint64_t firstSeed, int seeds) {
  std::printf("real-world variant %s, seeds %llu to %llu\n",
              sim::variantName(variant),
              static_cast<unsigned long long>(firstSeed),
              static_cast<unsigned long long>(firstSeed + seeds - 1));
  std::printf(
      "                      first    tracked   error           diverged          worst speed, any "
      "status         largest jump    tilt deg     time shift    cpu\n"
      "mode   seed device    TRACKING                 m  %% path speeds jumps lost     t s est m/s "
      " "
      "true status      est m allowed  first worst est ms  true     s\n");
}

void printVariantRow(const char* mode, const VariantRow& row) {
  const support::OdometryRun& run = row.run;
  const auto number = [](const std::optional<double>& value, const char* format) {
    return value ? formatted(format, *value) : std::string("-");
  };
  std::optional<double> errorShare;
  if (run.errorShare()) errorShare = 100.0 * *run.errorShare();
  const std::optional<support::SpeedMoment>& worst = run.worstSpeed;
  const std::optional<support::PositionStep>& jump = run.largestJump;
  std::optional<double> shift;
  if (run.timeShift) shift = 1e3 * *run.timeShift;
  // A thrown attitude (tens of degrees) at the first tracking output or later.
  std::optional<double> firstTilt;
  std::optional<double> worstTilt;
  for (const support::RunOutput& output : run.outputs) {
    if (output.status != support::kTrackingStatus) continue;
    const double tilt = support::tiltError(output);
    if (!firstTilt) firstTilt = tilt;
    worstTilt = std::max(worstTilt.value_or(0.0), tilt);
  }
  // Falls from tracking to LOST: a divergence found, or vision lost; on a healthy run, false
  // alarms.
  int lost = 0;
  for (std::size_t i = 1; i < run.outputs.size(); ++i) {
    lost += run.outputs[i - 1].status == support::kTrackingStatus && run.outputs[i].status == kLostStatus;
  }
  std::printf(
      "%-6s %4llu %-9s %8s %7.1f %% %7s %7s %6d %5d %4d %7s %7s %5s %-9s %7s %7s %6s %5s %6s %5.1f "
      "%5.0f\n",
      mode,
      static_cast<unsigned long long>(row.seed),
      device(row.settings).c_str(),
      run.firstTracking ? formatted("%.2f s", *run.firstTracking).c_str() : "never",
      100.0 * run.trackingShare,
      number(run.trajectoryError, "%.3f").c_str(),
      number(errorShare, "%.2f").c_str(),
      run.divergedSpeeds,
      run.impossibleJumps,
      lost,
      worst ? formatted("%.1f", worst->time).c_str() : "-",
      worst ? formatted("%.2f", worst->estimated).c_str() : "-",
      worst ? formatted("%.2f", worst->truth).c_str() : "-",
      worst ? statusName(worst->status) : "-",
      jump ? formatted("%.3f", jump->estimated).c_str() : "-",
      jump ? formatted("%.3f", jump->allowed).c_str() : "-",
      number(firstTilt, "%.1f").c_str(),
      number(worstTilt, "%.1f").c_str(),
      number(shift, "%.1f").c_str(),
      1e3 * trueTimeShift(row.settings),
      row.cpuSeconds);
  std::fflush(stdout);
}

bool summariseVariant(sim::RealWorldVariant variant,
                      bool stereo,
                      const std::vector<VariantRow>& rows) {
  const char* mode = stereo ? "stereo" : "mono";
  std::vector<double> shares;  // kNever for a run without a trajectory error
  int divergedSpeeds = 0;
  int jumps = 0;
  double leastTracked = 1.0;
  double latestFirst = 0.0;
  double worstShiftError = 0.0;
  for (const VariantRow& row : rows) {
    const support::OdometryRun& run = row.run;
    shares.push_back(run.errorShare().value_or(kNever));
    divergedSpeeds += run.divergedSpeeds;
    jumps += run.impossibleJumps;
    leastTracked = std::min(leastTracked, run.firstTracking ? run.trackingShare : 0.0);
    latestFirst = std::max(latestFirst, run.firstTracking.value_or(kNever));
    worstShiftError =
        std::max(worstShiftError,
                 run.timeShift ? std::abs(*run.timeShift - trueTimeShift(row.settings)) : kNever);
  }
  if (shares.empty()) return false;
  const double middle = median(shares);
  const double worst = *std::max_element(shares.begin(), shares.end());
  std::printf("%s %s: median error %.3f %%, worst %.3f %% (%.2f x median)\n",
              sim::variantName(variant),
              mode,
              100.0 * middle,
              100.0 * worst,
              worst / middle);
  bool met = true;
  const auto target = [&](const char* name, const std::string& detail, bool ok) {
    printTarget(mode, name, detail, ok);
    met = met && ok;
  };
  target("no diverged estimate",
         formatted("%.0f speeds off, %.0f jumps (target 0)", divergedSpeeds, jumps),
         divergedSpeeds == 0 && jumps == 0);
  const bool rest = variant == sim::RealWorldVariant::SHORT_REST;
  const bool moving = variant == sim::RealWorldVariant::MOVING_START;
  if (rest || (moving && stereo)) {
    const double maxMedian = stereo ? kRestStereoMedian : kRestMonoMedian;
    target("median error",
           formatted("%.3f %% of the path (target %.1f %%)", 100.0 * middle, 100.0 * maxMedian),
           middle <= maxMedian);
    target("worst seed",
           formatted("%.3f %% = %.2f x median (target 2.5 x and %.0f %%)",
                     100.0 * worst,
                     worst / middle,
                     100.0 * kMaxWorstShare),
           worst <= kMaxWorstToMedian * middle && worst <= kMaxWorstShare);
  } else if (moving) {
    target("median error",
           formatted(
               "%.3f %% of the path (target %.0f %%)", 100.0 * middle, 100.0 * kMovingMonoMedian),
           middle <= kMovingMonoMedian);
    target("worst seed",
           formatted("%.3f %% (target %.0f %%)", 100.0 * worst, 100.0 * kMovingMonoWorst),
           worst <= kMovingMonoWorst);
  } else {
    target(
        "tracked share",
        formatted("least %.1f %% (target %.0f %%)", 100.0 * leastTracked, 100.0 * kMinTrackedShare),
        leastTracked >= kMinTrackedShare);
    target(
        "first tracking output",
        formatted(
            "latest %.2f s after the first frame (target %.0f s)", latestFirst, kMaxFirstTracking),
        latestFirst <= kMaxFirstTracking);
    target(
        "time shift after 20 s of motion",
        formatted(
            "worst %.1f ms off (target %.0f ms)", 1e3 * worstShiftError, 1e3 * kMaxTimeShiftError),
        worstShiftError <= kMaxTimeShiftError);
  }
  return met;
}
