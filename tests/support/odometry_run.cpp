/*
 * Plays a simulated recording through the odometry pipeline and scores what comes out. Each output
 * is stored together with the simulator's true state at its frame, and the scoring starts only
 * once the pipeline is gone. A first pass over the outputs finds when tracking began and measures
 * speed and trajectory errors; a second, which needs that start time, looks for divergence. The
 * functions at the end query a finished run by time.
 */
#include "support/odometry_run.hpp"

#include "codegen/parameters.hpp"
#include "odometry/odometry_pipeline.hpp"
#include "odometry/output.hpp"
#include "util/pose_math.hpp"

#include "support/frame_renderer.hpp"
#include "support/simulator_frames.hpp"
#include "support/trajectory_error.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>

namespace support {

double speedTolerance(double trueSpeed) {
  return kDivergedSpeedShare * trueSpeed + kDivergedSpeedSlack;
}

namespace {

// Needs firstTracking, which judge sets beforehand; without it the counters stay at zero. Speeds
// are judged only once settled, but jumps from the first pair of tracking outputs on.
void judgeDivergence(OdometryRun& run) {
  if (!run.firstTracking) return;
  const double settled = *run.firstTracking + kDivergenceSettleSeconds;
  const RunOutput* previous = nullptr;
  for (const RunOutput& output : run.outputs) {
    const bool tracking = output.status == kTrackingStatus;
    const double trueSpeed = output.truth.velocity.norm();
    const double speedError = std::abs(output.velocity.norm() - trueSpeed);
    if (output.time >= settled) {
      if (tracking && speedError > speedTolerance(trueSpeed)) ++run.divergedSpeeds;
      // Unlike the count above, the worst speed is taken over outputs of any status.
      if (!run.worstSpeed ||
          speedError > std::abs(run.worstSpeed->estimated - run.worstSpeed->truth)) {
        run.worstSpeed = SpeedMoment{output.time, output.status, output.velocity.norm(), trueSpeed};
      }
    }
    if (tracking && previous) {
      const double interval = output.truth.time - previous->truth.time;
      const double fastest = std::max(trueSpeed, previous->truth.velocity.norm());
      // At a steady 1 m/s along a straight line and 0.1 s between outputs, the allowance is 0.1 +
      // 0.1 * 0.4 + 0.05 = 0.19 m. The faster of the two true speeds sets the tolerance, so
      // braking or accelerating within the interval does not tighten it.
      PositionStep step{output.time,
                        (output.position - previous->position).norm(),
                        (output.truth.position - previous->truth.position).norm() +
                            interval * speedTolerance(fastest) + kJumpSlack};
      if (step.estimated > step.allowed) ++run.impossibleJumps;
      // Steps are ranked by their ratio to the allowance, not by length, so a short step at rest
      // can outrank a longer one in fast motion.
      if (!run.largestJump ||
          step.estimated / step.allowed > run.largestJump->estimated / run.largestJump->allowed) {
        run.largestJump = step;
      }
    }
    // An output that is not tracking breaks the chain, so a move across a tracking loss is not
    // judged as a jump.
    previous = tracking ? &output : nullptr;
  }
}

void judge(const sim::Simulator& simulator, OdometryRun& run) {
  std::vector<Eigen::Vector3d> estimate;
  std::vector<Eigen::Vector3d> truth;
  double firstTrackingFrame = 0.0;  // its frame's time, in the cameras' clock
  for (const RunOutput& output : run.outputs) {
    if (output.status != kTrackingStatus) continue;
    if (!run.firstTracking) {
      run.firstTracking = output.time;
      firstTrackingFrame = output.truth.time;
    }
    estimate.push_back(output.position);
    truth.push_back(output.truth.position);
    if (output.time < *run.firstTracking + kSpeedSettleSeconds) continue;
    const double trueSpeed = output.truth.velocity.norm();
    // The floor on the divisor keeps slow motion from inflating the error: 0.25 m/s against a true
    // 0.1 m/s gives 0.15 / 0.5 = 0.3, not 1.5.
    const double error =
        std::abs(output.velocity.norm() - trueSpeed) / std::max(trueSpeed, kSlowSpeed);
    ++run.judgedSpeeds;
    if (error > kSpeedTolerance) ++run.speedsOff;
    run.worstSpeedError = std::max(run.worstSpeedError, error);
  }
  if (estimate.size() >= 3) run.trajectoryError = absoluteTrajectoryError(estimate, truth);
  judgeDivergence(run);
  if (run.firstTracking) {
    std::size_t frames = 0;
    // Frame times are in the cameras' clock, so they are compared with the first tracking frame's
    // time and not with firstTracking, which is in the IMU's.
    for (std::size_t k = 0; k < simulator.frameCount(); ++k) {
      if (simulator.frameTime(k) >= firstTrackingFrame) ++frames;
    }
    run.trackingShare = double(estimate.size()) / double(frames);
  }
}

}  // namespace

// An error of 0.5 m over 100 m gives 0.005. A path of zero length gives none, which avoids
// dividing by zero.
std::optional<double> OdometryRun::errorShare() const {
  if (!trajectoryError || pathLength <= 0.0) return std::nullopt;
  return *trajectoryError / pathLength;
}

OdometryRun runOdometry(const sim::Simulator& simulator,
                        const odometry::Parameters& stockParameters,
                        int cameraCount,
                        int renderThreads,
                        const RunHooks& hooks) {
  if (cameraCount != 1 && cameraCount != 2) {
    throw std::invalid_argument("runOdometry: cameraCount must be 1 or 2");
  }
  // Changes go to a copy, so the caller's record keeps its own stereo and threading settings.
  odometry::Parameters parameters = stockParameters;
  parameters.tracker.useStereo = cameraCount == 2;
  // Inline processing: the run is the same however fast the machine is.
  parameters.odometry.vioThread = false;
  SimulatorFrames frames(simulator, parameters.tracker, cameraCount);
  FrameRenderer renderer(simulator, cameraCount, renderThreads);

  OdometryRun run;
  run.motionStart = simulator.motionStart();
  run.pathLength = simulator.travelledDistance();
  std::unique_ptr<odometry::VioPipeline> pipeline = odometry::VioPipeline::create(
      parameters,
      [&](const odometry::Output& output) {
        // A frame output's tag is its frame set's number, the simulator's frame index.
        run.outputs.push_back({output.time,
                               output.status,
                               output.position,
                               output.orientation,
                               output.velocity,
                               output.biasMean.gyroscopeAdditive,
                               output.biasMean.accelerometerAdditive,
                               simulator.stateAt(simulator.frameTime(output.tag))});
      },
      hooks.slamFactory);
  if (hooks.visualizer) pipeline->setDebugVisualizer(hooks.visualizer);
  // A frame follows the IMU sample of its own time, as a recording orders them.
  std::size_t nextFrame = 0;
  // Starting as already read when the shift is not estimated skips the reading below and leaves
  // timeShift empty.
  bool shiftRead = !parameters.odometry.estimateImuCameraTimeShift;
  const double shiftReadTime = run.motionStart + kTimeShiftReadSeconds;
  // The filter's estimate comes on top of the configured shift: 0.003 s estimated and 0.010 s
  // configured give 0.013 s applied.
  const auto appliedShift = [&](const odometry::BackEnd& backEnd) {
    return backEnd.getImuToCameraTimeShift() + parameters.odometry.imuToCameraShiftSeconds;
  };
  for (const sim::ImuSample& imu : simulator.imuSamples()) {
    while (nextFrame < simulator.frameCount() && simulator.frameTime(nextFrame) <= imu.time) {
      // nextFrame grows by one per take, as the renderer's in-order rule demands. The images hook
      // runs before the frame set is made, so the pipeline gets the rewritten images.
      std::vector<std::shared_ptr<util::Bitmap>> images = renderer.take(nextFrame);
      if (hooks.images) hooks.images(simulator.frameTime(nextFrame), images);
      pipeline->addFrameSet(frames.frameSet(nextFrame, images));
      ++nextFrame;
    }
    pipeline->addGyro(hooks.gyro ? hooks.gyro(imu.time, imu.gyro) : imu.gyro, imu.time);
    pipeline->addAcc(hooks.acc ? hooks.acc(imu.time, imu.acc) : imu.acc, imu.time);
    if (!shiftRead && imu.time >= shiftReadTime) {
      // Set before the back end is asked, so the shift is read at one sample only, the first at or
      // after the reading time.
      shiftRead = true;
      pipeline->runWithBackEnd(
          [&](const odometry::BackEnd& backEnd) { run.timeShift = appliedShift(backEnd); });
    }
  }
  // The back end belongs to the pipeline, so its final state has to be copied out before the reset
  // below.
  pipeline->runWithBackEnd([&](const odometry::BackEnd& backEnd) {
    run.finalFilterPosition = backEnd.getPosition();
    if (parameters.odometry.estimateImuCameraTimeShift) run.finalTimeShift = appliedShift(backEnd);
  });
  // The output callback writes into run, so the pipeline is destroyed before the outputs are
  // judged.
  pipeline.reset();
  judge(simulator, run);
  return run;
}

double tiltError(const RunOutput& output) {
  const Eigen::Vector3d up = Eigen::Vector3d::UnitZ();
  // The filter's R(q) maps world vectors into the IMU frame; the truth's maps IMU vectors into the
  // world.
  const Eigen::Vector3d estimated = util::quaternionToRotationMatrix(output.orientation) * up;
  const Eigen::Vector3d truth =
      util::quaternionToRotationMatrix(output.truth.orientation).transpose() * up;
  // atan2 of the cross and dot products stays accurate for nearly parallel vectors, where an arc
  // cosine would lose small angles.
  return std::atan2(estimated.cross(truth).norm(), estimated.dot(truth)) * 180.0 / M_PI;
}

// The binary search relies on outputs being in ascending time. It looks at the first output no
// earlier than a microsecond before the time: asked for 2.0, one at 2.0000005 matches and one at
// 2.1 gives null. The pointer refers into run.outputs, so it lasts only while that vector is
// unchanged.
const RunOutput* trackingOutputAt(const OdometryRun& run, double time) {
  constexpr double kSameTime = 1e-6;
  const auto found =
      std::lower_bound(run.outputs.begin(),
                       run.outputs.end(),
                       time - kSameTime,
                       [](const RunOutput& output, double t) { return output.time < t; });
  if (found == run.outputs.end() || found->time > time + kSameTime ||
      found->status != kTrackingStatus) {
    return nullptr;
  }
  return &*found;
}

// The three lists grow together, so an index means the same moment in each. A time listed twice is
// entered twice.
TimedTrack trackAt(const OdometryRun& run, const std::vector<double>& times) {
  TimedTrack track;
  for (const double time : times) {
    const RunOutput* output = trackingOutputAt(run, time);
    if (output == nullptr) continue;
    track.times.push_back(time);
    track.estimate.push_back(output->position);
    track.truth.push_back(output->truth.position);
  }
  return track;
}

std::optional<double> trajectoryErrorAt(const OdometryRun& run, const std::vector<double>& times) {
  const TimedTrack track = trackAt(run, times);
  if (track.estimate.size() < 3) return std::nullopt;
  return absoluteTrajectoryError(track.estimate, track.truth);
}

}  // namespace support
