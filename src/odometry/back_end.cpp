#include "odometry/back_end.hpp"

#include "codegen/parameters.hpp"
#include "odometry/divergence_check.hpp"
#include "odometry/duplicate_frame_detector.hpp"
#include "odometry/ekf.hpp"
#include "odometry/ekf_init.hpp"
#include "odometry/ekf_state_index.hpp"
#include "odometry/external_pose_fusion.hpp"
#include "odometry/filter_fusions.hpp"
#include "odometry/frame_stage.hpp"
#include "odometry/gnss_fusion.hpp"
#include "odometry/jump_filter.hpp"
#include "odometry/output.hpp"
#include "odometry/point_cloud_input.hpp"
#include "odometry/processed_frame.hpp"
#include "odometry/slam_handler.hpp"
#include "odometry/slam_odometry_coordinate_transformer.hpp"
#include "odometry/state_index_tracks.hpp"
#include "odometry/state_view.hpp"
#include "odometry/stationarity_detector.hpp"
#include "odometry/time_shift_estimator.hpp"
#include "odometry/tracking_status_estimator.hpp"
#include "odometry/visual_update.hpp"
#include "odometry/visual_update_frame.hpp"
#include "odometry/visual_update_output.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/debug_visualizer.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "util/allocator.hpp"
#include "util/counted_warning.hpp"
#include "util/diagnostics.hpp"
#include "util/pose_math.hpp"
#include "util/text.hpp"
#include "util/timing_stats.hpp"

#include <absl/container/flat_hash_map.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace odometry {

namespace {

// Gyroscope and accelerometer readings this far apart in time (s) are paired with a warning.
constexpr double kMaxAccGyroTimeDifference = 0.025;
constexpr std::size_t kPoolInitialSize = 5;
// VisualUpdatePoint::kind of a SLAM map point.
constexpr int kSlamMapPoint = 3;
// A new estimate of the time shift is handed to the filter when it is this many of its deviations
// off the shift in force.
constexpr double kTimeShiftChangeDeviations = 3.0;
// How many times smaller in deviation an estimate must be than the one the shift in force was set
// from to replace it, however near the two.
constexpr double kTimeShiftSharpening = 2.0;
// The velocity's deviation at a start in motion (m/s): a walk, a drone's or a robot's cruise.
constexpr double kMovingStartSpeedDeviation = 3.0;
// A speed this many of its deviations from zero leaves the filter sure of its direction.
constexpr double kSureSpeedDeviations = 3.0;

using PointList = std::vector<VisualUpdatePoint>;

// What a back end receives from outside and hands on to its replacement: the parameters, the
// SLAM factory, the debug visualizer, the pool of output point lists, whose lists outputs may
// still hold across a reset, the pool of SLAM inputs, which a replaced back end's engine may
// still hold, and the count of divergences, which replacements go on.
struct BackEndInputStore {
  const Parameters* parameters = nullptr;
  SlamFactory slamFactory;
  std::shared_ptr<DebugVisualizer> debugVisualizer;
  util::Allocator<PointList> pointCloudPool{
      [] { return std::make_unique<PointList>(); }, "session point cloud", kPoolInitialSize};
  util::Allocator<slam::Slam::Input> slamInputPool{
      [] { return std::make_unique<slam::Slam::Input>(); }, "SLAM input store", kPoolInitialSize};
  util::CountedWarning divergences;
  // Learns the IMU-camera time shift from the camera's rotation against the gyroscope, neither
  // of which a filter's state touches: a camera's offset outlives the filter that uses it. Null
  // when the shift is not estimated.
  std::unique_ptr<TimeShiftEstimator> timeShiftEstimator;
  // The estimate last handed to a filter: a replacement starts from it, so that a vaguer window
  // fitted since does not undo a sharper one that the filter it replaces kept.
  std::optional<TimeShiftEstimator::Estimate> timeShiftInForce;
};

// Keys the back end divides by or sizes windows with; the components read them at every frame,
// so a bad value is refused before anything is built.
const Parameters& checkedParameters(const Parameters& parameters) {
  const OdometryParameters& p = parameters.odometry;
  if (p.visualUpdateForEveryNFrame < 1) {
    throw std::runtime_error("visualUpdateForEveryNFrame must be at least 1, got " +
                             std::to_string(p.visualUpdateForEveryNFrame));
  }
  const auto checkWindow = [](const char* key, float seconds) {
    if (!(seconds >= 0.0f) || std::isinf(seconds)) {
      std::ostringstream message;
      message << key << " must be a finite number of seconds that is not negative, got " << seconds;
      throw std::runtime_error(message.str());
    }
  };
  checkWindow("trackingStatusFailWindowSeconds", p.trackingStatusFailWindowSeconds);
  checkWindow("trackingStatusRecoverWindowSeconds", p.trackingStatusRecoverWindowSeconds);
  if (p.cameraTrailLength < 1) {
    throw std::runtime_error("cameraTrailLength must be at least 1, got " +
                             std::to_string(p.cameraTrailLength));
  }
  // A result's SLAM visual update stops after this many accepted map points.
  if (parameters.slam.slamMaxSuccessfulVisualUpdates < 1) {
    throw std::runtime_error("slamMaxSuccessfulVisualUpdates must be at least 1, got " +
                             std::to_string(parameters.slam.slamMaxSuccessfulVisualUpdates));
  }
  return parameters;
}

class BackEndImpl final : public BackEnd {
 public:
  explicit BackEndImpl(std::unique_ptr<BackEndInputStore> store)
      : inputStore_(std::move(store)),
        parameters_(checkedParameters(*inputStore_->parameters)),
        ekf_(createEKF({parameters_.odometry, parameters_.odometry, parameters_.odometry})),
        stateIndex_(parameters_),
        visualUpdate_(createVisualUpdate(parameters_)),
        externalPoseFusion_(parameters_.odometry.useExternalPoses
                                ? ExternalPoseFusion::create(parameters_.odometry)
                                : nullptr),
        gnssFusion_(parameters_.odometry.useGnss
                        ? GnssFusion::create(parameters_.odometry, parameters_.imuToGnss)
                        : nullptr),
        trackingStatus_(TrackingStatusEstimator::create(parameters_.odometry)),
        divergenceCheck_(
            buildDivergenceCheck(parameters_.odometry, !parameters_.tracker.useStereo)),
        frameStage_(FrameStage::create(parameters_, parameters_.odometry)),
        stateView_(createEkfStateView(*ekf_, stateIndex_)),
        duplicateFrameDetector_(parameters_.tracker.checkDuplicateFrames
                                    ? buildDuplicateFrameDetector(parameters_.tracker)
                                    : nullptr),
        jumpFilter_(parameters_.odometry.jumpFilterBackEndEnabled
                        ? createJumpFilter(parameters_.odometry, parameters_.odometry.rngSeed)
                        : nullptr),
        imuStationarity_(parameters_.odometry),
        imuRestCheck_(parameters_.odometry),
        coordinateTransformer_(createSlamOdometryCoordinateTransformer(
            {parameters_.odometry, parameters_.odometry, parameters_.odometry})),
        pointCloudInput_(PointCloudInput::create(parameters_)),
        slamHandler_(SlamHandler::create(parameters_,
                                         inputStore_->slamInputPool,
                                         inputStore_->slamFactory,
                                         *coordinateTransformer_,
                                         *pointCloudInput_)),
        ekfInit_(parameters_.odometry.useEkfInit && parameters_.tracker.useStereo
                     ? createEkfInit(parameters_)
                     : nullptr) {
    if (inputStore_->debugVisualizer) handOverDebugVisualizer(inputStore_->debugVisualizer.get());
    const OdometryParameters& p = parameters_.odometry;
    if (!inputStore_->timeShiftEstimator && p.estimateImuCameraTimeShift &&
        p.noiseInitialSFT > 0.0) {
      inputStore_->timeShiftEstimator = buildTimeShiftEstimator(p.noiseInitialSFT);
    }
    if (inputStore_->timeShiftInForce) setFilterTimeShift(*inputStore_->timeShiftInForce);
    applyTimeShiftEstimate();
  }

  // Gives the input store to a replacement; this back end must not process anything afterwards.
  std::unique_ptr<BackEndInputStore> takeInputStore() {
    if (!inputStore_) {
      throw std::logic_error("the back end's input store was already handed to a replacement");
    }
    return std::move(inputStore_);
  }

  void clearImuBiasCovariance() override { ekf_->clearImuBiasCovariance(); }

  void conditionOnLastPose() override {
    double time = 0.0;
    QUILLMERE_CHECK(ekf_->getTime(time));
    conditionAt(time);
  }

  void setDebugVisualizer(std::shared_ptr<DebugVisualizer> visualizer) override {
    QUILLMERE_CHECK(inputStore_);
    inputStore_->debugVisualizer = std::move(visualizer);
    if (inputStore_->debugVisualizer) handOverDebugVisualizer(inputStore_->debugVisualizer.get());
  }

  std::string statusText() const override {
    std::ostringstream text;
    text << ekf_->printState() << ", trail len (s) "
         << stateIndex_.poses.front().time - stateIndex_.poses.back().time;
    const std::string status = trackingStatus_->statusText();
    if (!status.empty()) text << ", " << status;
    return text.str();
  }

  int processSample(const SyncedSample& sample, Output& out) override {
    const OdometryParameters& p = parameters_.odometry;
    const double t = sample.time;
    if (std::abs(t - sample.accTime) > kMaxAccGyroTimeDifference) {
      util::warn("Large acc-gyro timestamp difference: %.3f\n", std::abs(t - sample.accTime));
    }
    if (!initialized_) {
      const double variance = p.noiseInitialOri * p.noiseInitialOri;
      ekf_->initializeOrientation(sample.acc, variance, headingVariance(variance));
      if (hasInitialPose_) {
        ekf_->setPose(keptPosition_, util::alignYaw(keptOrientation_, ekf_->getOrientation()), -1);
      }
      initialized_ = true;
      startTime_ = t;
    }
    const Eigen::Vector3d velocityBeforePropagation = ekf_->getVelocity();
    {
      const auto timer = util::startTimer(util::odometryTimingStats, "propagation");
      ekf_->predict(sample.gyro, sample.acc, t);
    }
    ekf_->normalizeQuaternions(true);
    divergenceCheck_->addImu(
        t, sample.gyro, sample.acc, ekf_->getVelocity() - velocityBeforePropagation);
    if (gnssFusion_ && sample.gnss) gnssFusion_->addSample(*sample.gnss, ekf_.get());
    // The detector also decides the start-up's rest assumption, so it always runs.
    imuStationarity_.push(sample.acc);
    imuRestCheck_.push(sample.gyro, sample.acc);
    TimeShiftEstimator* timeShiftEstimator = inputStore_->timeShiftEstimator.get();
    if (timeShiftEstimator != nullptr) timeShiftEstimator->addGyro(t, sample.gyro);
    if (p.imuStationaryEnabled) ekf_->setImuStationary(imuStationarity_.isStationary());
    // The start-up's zero-velocity updates assume rest: a device that starts moving, or a back
    // end that replaces a moving one, must not be held at zero speed.
    if (p.useDecayingZeroVelocityUpdate &&
        (imuStationarity_.isStationary() ||
         (trackerOutput_.visuallyStationary && !imuContradictsRest_))) {
      ekf_->decayingZeroVelocityUpdate(vibrationVariance(trackerOutput_.frameInterval));
    }
    const double horizontalSpeed = ekf_->getHorizontalSpeed();
    if (p.usePseudoVelocity && horizontalSpeed > p.pseudoVelocityLimit) {
      ekf_->pseudoVelocityUpdate(p.pseudoVelocityTarget, p.pseudoVelocityR);
    }
    if (p.conditionOnLastPoseIntervalSeconds > 0.0) {
      double filterTime = 0.0;
      QUILLMERE_CHECK(ekf_->getTime(filterTime));
      if (lastConditionTime_ == 0.0 ||
          filterTime - lastConditionTime_ >= p.conditionOnLastPoseIntervalSeconds) {
        conditionAt(filterTime);
      }
    }
    DebugVisualizer* visualizer = inputStore_->debugVisualizer.get();
    if (visualizer != nullptr) reportImuSignals(*visualizer, sample);
    points_.clear();
    const double previousSampleTime = std::exchange(previousSampleTime_, t);
    if (!sample.frameSet) return 0;
    // A larger time shift moves the queued frames back by its change: a frame that now belongs
    // before the previous sample came when the filter had passed its time, and taken at this
    // sample's pose its tracks would read the shift's change as motion.
    if (std::exchange(timeShiftMoved_, false) && sample.frameSet->time < previousSampleTime) {
      util::warn("Skipped frame set %d: the time shift moved it behind the filter\n",
                 int(sample.frameSet->number));
      return 0;
    }

    // The synchroniser handed the frame set over to the processing thread, which alone touches
    // it now: the tracker stores image pyramids in its frames and the output takes its payload.
    const std::shared_ptr<tracker::FrameSet> frameSet =
        std::const_pointer_cast<tracker::FrameSet>(sample.frameSet);
    frameSet->getFramesToTrack(frames_);
    if (frames_.empty()) {
      util::warn("Skipped frame set %d: it has no frame to track\n", int(frameSet->number));
      return 0;
    }
    const tracker::Camera& firstCamera = *frames_.front()->camera;
    coordinateTransformer_->setImuToCamera(frames_.front()->getImuToCamera());
    if (duplicateFrameDetector_) {
      // Timed apart from the tracker: the check builds the image pyramids that the tracker reuses.
      const auto timer = util::startTimer(util::odometryTimingStats, "duplicate check");
      if (!duplicateFrameDetector_->isNewFrameSet(sample.frameSet)) return 0;
    }
    stateView_->update(frames_);
    {
      const auto timer = util::startTimer(util::odometryTimingStats, "tracker");
      frameStage_->process(*stateView_, frameSet, trackerOutput_);
    }
    pointCloudInput_->addFrameSet(*frameSet, frames_, trackerOutput_.features);
    if (timeShiftEstimator != nullptr) addFrameRotation(*timeShiftEstimator, frameSet->time);
    const bool visuallyStationary = trackerOutput_.visuallyStationary;
    const double frameInterval = trackerOutput_.frameInterval;
    // The camera looks still for a few tenths of a second after a device starts to move forward;
    // a zero-velocity update then would hold the speed near zero and bend the scale and biases.
    imuContradictsRest_ = imuRestCheck_.contradictsRest(trackerOutput_.moving, frameInterval);
    // An airframe vibrates as much after it moved, when a new rest period has not measured it yet.
    if (const auto rest = imuRestCheck_.restAcceleration()) {
      restScatter_ = rest->scatter;
      // Only what the mean measures beyond its own scatter: a short, shaken rest measures none.
      const Eigen::Vector3d force = ekf_->getBAT().cwiseProduct(rest->mean) - ekf_->getBAA();
      const double meanDeviation = rest->scatter / std::sqrt(double(rest->intervals));
      restDriftRate_ = std::max(
          std::abs(force.norm() - parameters_.odometry.gravity) - 2.0 * meanDeviation, 0.0);
    }
    levelAtRest(t - startTime_);
    const bool suspectsRest = p.useVisualStationarity && visuallyStationary && !imuContradictsRest_;
    if (!suspectsRest) {
      // A stereo rig's next visual updates measure the velocity the rest's updates may have taken
      // from a start; a single camera's do not, and freed there the velocity takes up the scale
      // (a monocular drone's climb after a short rest ended 0.67 % off against 0.42 %).
      if (parameters_.tracker.useStereo) {
        ekf_->endSuspectedRest(restInnovations_);
      } else {
        restInnovations_.clear();
      }
    }
    bool heldAtRest = ekf_->isImuStationary();
    if (suspectsRest && frameInterval > 0.0) {
      const double rate = 1.0 / frameInterval;
      // Before any rest measured the vibration there is no noise to judge the rest against.
      const double variance = p.visualZuptR * rate;
      const double vibration = vibrationVariance(frameInterval);
      bool applied = true;
      if (restScatter_) {
        restInnovations_.driftRate = restDriftRate_;
        restInnovations_.sinceApplied += frameInterval;
        applied = ekf_->consistentZeroVelocityUpdate(variance, vibration, restInnovations_);
      } else {
        ekf_->zeroVelocityUpdate(variance, vibration);
      }
      heldAtRest = heldAtRest || applied;
      if (applied) {
        if (p.visualRotationZuptR > 0.0)
          ekf_->gyroBiasUpdate(sample.gyro, p.visualRotationZuptR * rate);
        ekf_->normalizeQuaternions(false);
      }
    }
    if (visualizer != nullptr) visualizer->addTrackedFrame(*stateView_, *frameSet, t);

    // On frames off the update cadence the previous frame leaves the trail, so the trail keeps
    // the frames just before each updated one.
    const int frameIndex = frameSet->frameIndex;
    bool fullUpdate = true;
    // A frame the camera moved to may become a SLAM key frame; a resting stereo rig's frame stays
    // in the trail for the visual update only, since a key frame without baseline to its
    // neighbours adds nothing to the map but poorly fixed points.
    bool moved = trackerOutput_.moving;
    bool keep = moved || ((visuallyStationary || (ekfInit_ && !ekfInit_->isDone())) &&
                          measuresStereoDepth());
    if (frameIndex % p.visualUpdateForEveryNFrame != 0) {
      fullUpdate = stateIndex_.poses.size() <= 1;
      // Off the cadence a SLAM candidate's frame stays, else no candidate would outlive its next
      // frame. On it the frame's own motion decides, as without SLAM: a still frame drops the
      // candidate's frame (and the candidate with it) rather than send the filter another way.
      if (stateIndex_.poses.size() >= 2) keep = moved = slamFrameSent_;
    }
    const Eigen::Vector3d displacement = ekf_->getPosition() - ekf_->getTrailPosition(0);

    api::FrameVisualizationData* payload = frameSet->visualization.get();
    bool augment = true;
    frameMotion_.time = t;
    frameMotion_.heldAtRest = heldAtRest;
    frameMotion_.positionBefore = frameMotion_.positionAfter = ekf_->getPosition();
    frameMotion_.velocityBefore = frameMotion_.velocityAfter = ekf_->getVelocity();
    frameMotion_.velocityCovarianceBefore = frameMotion_.velocityCovarianceAfter =
        physicalVelocityCovariance();
    if (p.visualUpdateEnabled) {
      const std::size_t fullIndex = static_cast<std::size_t>(p.cameraTrailLength) + 1;
      if (ekf_->isImuStationary() && stateIndex_.poses.size() >= fullIndex) {
        // A resting device with a full trail gains nothing from more frames.
        augment = false;
      } else {
        runVisualChain(
            frameSet, payload, firstCamera, t, fullUpdate, keep, visuallyStationary, out);
      }
    }
    // After the update, as this frame was shifted by the estimate in force before. A start keeps
    // the shift it began with and its wide uncertainty, which softens the first updates of a
    // state that has not converged; a tracking filter takes each new estimate.
    if (trackingStatus_->isTracking()) applyTimeShiftEstimate();
    frameMotion_.orientation = ekf_->getOrientation();
    frameMotion_.tracking = trackingStatus_->isTracking();
    checkDivergence(t);
    if (augment) {
      const int slot = stateIndex_.addFrame(frameIndex, t);
      ekf_->augmentCameraTrail(slot - 1);
    }
    bool slamApplied = false;
    {
      const auto timer = util::startTimer(util::odometryTimingStats, "SLAM handler");
      slamApplied = slamHandler_->processFrame(
          *ekf_,
          stateIndex_,
          *stateView_,
          {sample, frames_, trackerOutput_, trackingStatus_->outputStatus(), moved},
          {externalPoseFusion_.get(), gnssFusion_.get(), *visualUpdate_},
          slamFrameSent_);
    }

    if (frameSet->visualization) {
      addMapPointsToPayload(*frameSet->visualization);
      out.visualization = std::move(frameSet->visualization);
    }
    out.tag = frameSet->number;
    computeOutput(out, false, t);
    if (!p.imuFrontEnd && visualizer != nullptr) {
      visualizer->addOutputRates(out.angularVelocity, out.acceleration);
    }
    out.stationaryVisual = visuallyStationary;
    out.stationaryImu = ekf_->isImuStationary();
    if (trackingStatus_->isTracking() && trackingStatus_->lastFrameSucceeded()) {
      keepTrackedPosition(t);
    }

    out.points = outputPoints();
    out.mesh = slamHandler_->latestMesh();

    if (jumpFilter_) {
      JumpFilterInput input;
      input.pose.position = out.position;
      input.pose.orientation = out.orientation;
      input.pose.velocity = out.velocity;
      input.pose.angularVelocity = out.angularVelocity.cast<double>();
      input.displacement =
          coordinateTransformer_->slamToOdometry().topLeftCorner<3, 3>() * displacement;
      input.timeStep = frameInterval;
      jumpFilter_->filter(input, firstCamera, out, frames_);
    }
    if (visualizer != nullptr) visualizer->addOutputPose(out.time, out.position, out.orientation);
    return slamApplied ? 2 : 1;
  }

  void addExternalPose(const SampleSync::PoseSample& pose) override {
    QUILLMERE_CHECK(initialized_);
    if (externalPoseFusion_) externalPoseFusion_->addSample(pose, ekf_.get(), &stateIndex_);
  }

  void computeOutput(Output& out, bool interpolate, double time) override {
    out.time = time;
    coordinateTransformer_->fillOutput(*ekf_, stateIndex_, out);
    if (out.poseTrailSize() > 0) {
      double filterTime = 0.0;
      QUILLMERE_CHECK(ekf_->getTime(filterTime));
      out.interpolateFromPoseTrail(time, filterTime, interpolate);
    }
    out.status = trackingStatus_->outputStatus();
    const SlamParameters& s = parameters_.slam;
    // Modes that need the map report tracking only once SLAM tracks too.
    if (out.status == 2 && s.useSlam && (s.fixedMap || s.useLandmarks || s.useAbsolutePosePrior) &&
        !slamHandler_->status()) {
      out.status = 1;
    }
    out.stationaryVisual = false;
    out.stationaryImu = ekf_->isImuStationary();
    if (gnssFusion_) out.gnss = gnssFusion_->update(*ekf_);
  }

  void setInitialPose(const Eigen::Vector3d& position,
                      const Eigen::Vector4d& orientation) override {
    keptPosition_ = position;
    keptOrientation_ = orientation;
    hasInitialPose_ = true;
  }

  bool getTime(double& time) const override { return ekf_->getTime(time); }
  // A start whose tracks land behind the cameras has failed once the filter is sure of the velocity
  // that puts them there. One still unsure of its speed turns when its tracks pass again.
  bool startFailed() const override {
    if (!trackingStatus_->startFailed()) return false;
    const double deviation = std::sqrt(physicalVelocityCovariance().trace());
    return ekf_->getVelocity().norm() > kSureSpeedDeviations * deviation;
  }
  double getImuToCameraTimeShift() const override { return ekf_->getTimeShift(); }
  Eigen::MatrixXd getCovariance() const override { return ekf_->getCovarianceCopy(); }
  int getFirstMapPointIndex() const override { return ekf_->layout().hybridMapPointIndex(0); }
  void getCoordinateTransformerState(Eigen::VectorXd& state,
                                     Eigen::MatrixXd& covariance) const override {
    coordinateTransformer_->filter().getInertialState(state, covariance);
  }
  Eigen::Vector3d getPosition() const override { return keptPosition_; }
  Eigen::Vector4d getOrientation() const override { return ekf_->getOrientation(); }

 private:
  // Gives the estimator the first camera's rotation since the previous frame, from the tracks
  // both frames saw. `frameTime` is the frame's own time in IMU time (the step it came with may
  // be a few milliseconds off it); the synchroniser shifted it by the filter's shift, which no
  // update of this frame has changed yet.
  void addFrameRotation(TimeShiftEstimator& estimator, double frameTime) {
    const double cameraTime = frameTime + ekf_->getTimeShift();
    const tracker::Camera& camera = *frames_.front()->camera;
    currentRays_.clear();
    for (const tracker::Feature& feature : trackerOutput_.features) {
      if (feature.cameras[0] != 0 || !tracker::Feature::isTracked(feature.status[0])) continue;
      Eigen::Vector3d ray;
      if (camera.pixelToRay(Eigen::Vector2d(feature.pixels[0][0], feature.pixels[0][1]), ray)) {
        currentRays_.emplace(feature.id, ray.normalized());
      }
    }
    if (!previousRays_.empty() && cameraTime > previousCameraTime_) {
      if (const auto rotation = rotationBetweenFrames(previousRays_, currentRays_)) {
        const Eigen::Matrix3d cameraFromImu =
            frames_.front()->getImuToCamera().topLeftCorner<3, 3>();
        estimator.addRotation(
            previousCameraTime_, cameraTime, cameraFromImu.transpose() * *rotation);
      }
    }
    std::swap(previousRays_, currentRays_);
    previousCameraTime_ = cameraTime;
  }

  // Hands a new estimate of the time shift to the filter, the variance in filter units.
  void applyTimeShiftEstimate() {
    const TimeShiftEstimator* estimator = inputStore_->timeShiftEstimator.get();
    if (estimator == nullptr) return;
    const std::optional<TimeShiftEstimator::Estimate> estimate = estimator->estimate();
    const std::optional<TimeShiftEstimator::Estimate>& applied = inputStore_->timeShiftInForce;
    if (!estimate ||
        (applied && applied->shift == estimate->shift && applied->variance == estimate->variance)) {
      return;
    }
    // The filter's shift moves only where the evidence says it is wrong: a slowly turning
    // device's fit can be a few of its deviations off, and moving a right shift (a frame clock
    // on time) by that costs accuracy. A shift set from an earlier, vaguer window gives way to
    // an estimate that is much sharper, lest the first seconds' fit stay for good.
    const double inForce = ekf_->getTimeShift();
    const bool sharper =
        applied &&
        estimate->variance * kTimeShiftSharpening * kTimeShiftSharpening <= applied->variance;
    if (!sharper && std::abs(estimate->shift - inForce) <
                        kTimeShiftChangeDeviations * std::sqrt(estimate->variance)) {
      return;
    }
    setFilterTimeShift(*estimate);
  }

  void setFilterTimeShift(const TimeShiftEstimator::Estimate& estimate) {
    const double scale = parameters_.odometry.noiseScale;
    ekf_->setTimeShift(estimate.shift, estimate.variance * scale * scale);
    inputStore_->timeShiftInForce = estimate;
    timeShiftMoved_ = true;
  }

  // Rotor vibration makes the interval means of a resting accelerometer scatter far more than its
  // noise density says; the propagation integrates that scatter into the velocity, over a frame
  // interval `frameInterval` (s) by scatter x interval. The integral of a vibration stays bounded,
  // so a longer gap between zero-velocity updates scatters no more than one interval.
  double vibrationVariance(double frameInterval) const {
    const double spread = restScatter_ ? *restScatter_ * frameInterval : 0.0;
    return spread * spread;
  }

  // The first reading, which levelled the filter, is off by the whole vibration (degrees on a
  // drone). A device that rests from the start takes its attitude from the mean of the rest once
  // the rest check has measured that mean's scatter, within the start-up that the decaying
  // zero-velocity update takes to be at rest (`initZuptMaxTimeSeconds`). The first frame sets may
  // report motion while too few tracks are matched to tell; once the camera looked still, motion
  // ends the chance, as does the IMU contradicting rest. `elapsed`: seconds since the first
  // sample.
  void levelAtRest(double elapsed) {
    if (levelled_) return;
    if (imuContradictsRest_ || (lookedStill_ && trackerOutput_.moving) ||
        elapsed > parameters_.odometry.initZuptMaxTimeSeconds) {
      levelled_ = true;
      return;
    }
    if (!trackerOutput_.moving) lookedStill_ = true;
    const auto rest = imuRestCheck_.restAcceleration();
    if (!rest) return;
    levelled_ = true;
    levelledAtRest_ = true;
    const double gravity = parameters_.odometry.gravity;
    const double scale = parameters_.odometry.noiseScale;
    // The mean's own scatter, and the bias, which reads as a tilt at rest: a horizontal error b
    // turns the measured up direction by b / g.
    const double forceVariance = rest->scatter * rest->scatter / rest->intervals +
                                 ekf_->getBAAVariance().maxCoeff() / (scale * scale);
    const Eigen::Vector3d force = ekf_->getBAT().cwiseProduct(rest->mean) - ekf_->getBAA();
    // A small turn by an angle changes the quaternion's vector part by half of it.
    const double variance = forceVariance / (gravity * gravity) / 4.0;
    ekf_->initializeOrientation(force, variance, headingVariance(variance));
  }

  // The heading's variance at a levelling whose tilt has `tiltVariance`. Nothing measures the
  // heading; it fixes the world's. Given a variance, a stereo start in motion seems to learn it:
  // its first pose updates, linearised at the zero speed the filter starts with, fix the velocity
  // in the world as if the heading were known, and the updates that follow turn the whole state
  // about the vertical by degrees to fit that velocity. A monocular start keeps it as free as the
  // tilt: its first updates still fit the scale.
  double headingVariance(double tiltVariance) const {
    return parameters_.tracker.useStereo ? 0.0 : tiltVariance;
  }

  // The filter starts at rest, its velocity 0 within `noiseInitialVel`. A device that moves from
  // its first frame has a speed nothing has measured yet: held near zero, a monocular start takes
  // a scale that fits it and the filter soon trusts that scale to millimetres per second.
  void widenStartVelocity() {
    const double scale = parameters_.odometry.noiseScale;
    const double variance = kMovingStartSpeedDeviation * kMovingStartSpeedDeviation * scale * scale;
    Eigen::MatrixXd covariance = ekf_->getCovarianceCopy();
    const int vel = ekf_->layout().index(EkfVariable::VEL);
    covariance.diagonal().segment<3>(vel).array() += variance;
    ekf_->setCovariance(covariance);
  }

  // Once the filter tracks, the position handed to a replacement is the newest one vision
  // confirmed: frames that failed since ran on the IMU alone. A diverged filter hands on the one
  // confirmed before the evidence of its divergence began.
  void keepTrackedPosition(double t) {
    keptPosition_ = ekf_->getPosition();
    trackedPositions_.push_back({t, keptPosition_});
    const double evidenceStart = t - divergenceCheck_->evidenceSeconds();
    while (trackedPositions_.size() >= 2 && trackedPositions_[1].time <= evidenceStart) {
      trackedPositions_.pop_front();
    }
  }

  // A diverged filter still fits its own tracks, so its status comes from evidence the visual
  // residuals do not give; found diverged, it reports LOST for good.
  void checkDivergence(double t) {
    if (diverged_) return;
    const std::optional<Divergence> divergence = divergenceCheck_->checkFrame(frameMotion_);
    if (!divergence) return;
    diverged_ = true;
    trackingStatus_->markDiverged();
    inputStore_->divergences.add(
        util::format("The odometry diverged at %.3f s, with %s: tracking is lost",
                     t,
                     divergence->describe().c_str()));
    if (!trackedPositions_.empty()) keptPosition_ = trackedPositions_.front().position;
  }

  // The filter keeps its covariance in units scaled by `noiseScale`.
  Eigen::Matrix3d physicalVelocityCovariance() const {
    const double scale = parameters_.odometry.noiseScale;
    return ekf_->getVelocityCovariance() / (scale * scale);
  }

  void conditionAt(double filterTime) {
    stateIndex_.clearHybridMap();
    ekf_->conditionOnLastPose();
    lastConditionTime_ = filterTime;
  }

  // A still camera's frame adds no baseline, so it normally takes the previous frame's place in
  // the trail. A stereo pair measures depth on its own: a resting rig that dropped its frames
  // would never give a track enough poses for a visual update and would drift with the IMU. So
  // would the start-up, whose reference frame would leave the trail at once.
  bool measuresStereoDepth() {
    const Parameters& p = parameters_;
    if (!p.tracker.useStereo || !p.odometry.useIndependentStereoTriangulation) return false;
    tracker::FrameSet::getFramePairs(frames_, framePairs_);
    return !framePairs_.empty();
  }

  void handOverDebugVisualizer(DebugVisualizer* visualizer) {
    slamHandler_->setDebugVisualizer(visualizer);
    pointCloudInput_->setDebugVisualizer(visualizer);
    if (ekfInit_) ekfInit_->setDebugVisualizer(visualizer);
    visualUpdate_->setDebugVisualizer(visualizer);
    frameStage_->setDebugVisualizer(visualizer);
    if (jumpFilter_) jumpFilter_->setDebugVisualizer(visualizer);
  }

  // The frame's points in the map frame: the SLAM map points seen by the first camera in the two
  // newest poses, then the visual update's points of tracks no map point is matched to.
  std::shared_ptr<PointList> outputPoints() {
    std::shared_ptr<PointList> list = inputStore_->pointCloudPool.next();
    list->clear();
    const absl::flat_hash_map<int, int>& trackMapPoints = slamHandler_->trackMapPoints();
    for (const slam::Slam::Result::MapPoint& mapPoint : slamHandler_->slamObservations()) {
      Eigen::Vector2f pixel(-1.0f, -1.0f);
      std::size_t pose = 0;
      int camera = -1;
      if (!stateIndex_.findObservation(mapPoint.trackId, pixel, pose, camera) || camera != 0) {
        continue;
      }
      VisualUpdatePoint& point = list->emplace_back();
      point.trackId = mapPoint.trackId >= 0 ? mapPoint.trackId : -mapPoint.mapPointId;
      point.kind = kSlamMapPoint;
      point.pixel = pixel;
      point.point = mapPoint.position;
    }
    for (const VisualUpdatePoint& point : points_) {
      if (!trackMapPoints.contains(point.trackId)) list->push_back(point);
    }
    for (VisualUpdatePoint& point : *list) {
      point.point = coordinateTransformer_->odometryToSlamPoint(point.point);
    }
    return list;
  }

  // The SLAM map points as each camera sees them now, and per track of the frame the map point
  // matched to it (-1 none).
  void addMapPointsToPayload(api::FrameVisualizationData& payload) {
    stateView_->update(frames_);
    mapPointPositions_.clear();
    for (const slam::Slam::Result::MapPoint& mapPoint : slamHandler_->slamObservations()) {
      mapPointPositions_.push_back(mapPoint.position);
    }
    projectMapPointsToCameras(*stateView_, frames_, mapPointPositions_, mapPointPixels_);
    payload.overlayPoints.resize(mapPointPixels_.size());
    for (std::size_t camera = 0; camera < mapPointPixels_.size(); ++camera) {
      std::vector<cv::Point2f>& pixels = payload.overlayPoints[camera];
      pixels.clear();
      for (const Eigen::Vector2f& pixel : mapPointPixels_[camera]) {
        pixels.emplace_back(pixel.x(), pixel.y());
      }
    }
    const absl::flat_hash_map<int, int>& trackMapPoints = slamHandler_->trackMapPoints();
    for (const tracker::Feature& track : trackerOutput_.features) {
      const auto match = trackMapPoints.find(track.id);
      payload.trackPointLinks.push_back(match == trackMapPoints.end() ? -1 : match->second);
    }
  }

  // The IMU reading in world axes with the bias estimates removed.
  void reportImuSignals(DebugVisualizer& visualizer, const SyncedSample& sample) const {
    const Eigen::Matrix3d rotation = util::quaternionToRotationMatrix(ekf_->getOrientation());
    const Eigen::Vector3d acceleration =
        rotation.transpose() * ekf_->getBAT().cwiseProduct(sample.acc) - ekf_->getBAA();
    const Eigen::Vector3d angularRate = rotation.transpose() * (sample.gyro - ekf_->getBGA());
    visualizer.addImuSignals(sample.time, angularRate.cast<float>(), acceleration.cast<float>());
  }

  // Records the frame's tracks at pose 0 and fuses them (or steadies the start-up), then updates
  // the tracking status.
  void runVisualChain(const std::shared_ptr<tracker::FrameSet>& frameSet,
                      api::FrameVisualizationData* payload,
                      const tracker::Camera& firstCamera,
                      double t,
                      bool fullUpdate,
                      bool keep,
                      bool visuallyStationary,
                      Output& out) {
    const OdometryParameters& p = parameters_.odometry;
    if (!keep && stateIndex_.poses.size() >= 2) {
      stateIndex_.dropFirstPose();
      ekf_->dropFirstTrailPose();
    }
    stateIndex_.poses.front().frameNumber = frameSet->frameIndex;
    stateIndex_.poses.front().time = t;
    stateIndex_.poses.front().frameOffset = frameSet->time - t;
    // The synchroniser shifted the frame by the estimate of the sample before, which no update
    // has changed since.
    stateIndex_.poses.front().timeShift = ekf_->getTimeShift();
    updateStateIndexTracks(stateIndex_,
                           trackerOutput_.features,
                           out,
                           recordedIndices_,
                           frames_,
                           parameters_.odometry,
                           payload);
    bool updated = false;
    // A start not seen at rest that moves before the filter tracks is a start in motion.
    if (!startSpeedOpened_ && !levelledAtRest_ && trackerOutput_.moving && !visuallyStationary &&
        !trackingStatus_->isTracking()) {
      startSpeedOpened_ = true;
      widenStartVelocity();
    }
    if (!ekfInit_ || ekfInit_->isDone()) {
      if (fullUpdate || p.nonFullVisualUpdatesForOtherFrames) {
        const bool isTracking = trackingStatus_->isTracking();
        const auto timer = util::startTimer(util::odometryTimingStats, "visual update");
        visualUpdate_->update(*ekf_,
                              stateIndex_,
                              *stateView_,
                              {frames_,
                               trackerOutput_.features,
                               slamHandler_->slamObservations(),
                               slamHandler_->trackMapPoints(),
                               fullUpdate,
                               isTracking},
                              recordedIndices_,
                              {points_, visualUpdateStats_, payload});
        for (int id : visualUpdateStats_.rejectedTracks) frameStage_->removeTrack(id);
        updated = true;
      }
    } else {
      const bool ok = ekfInit_->process(
          *ekf_, stateIndex_, firstCamera, {*frameSet, frames_, trackerOutput_.features});
      visualUpdateStats_.attemptedUpdates = p.maxSuccessfulVisualUpdates;
      visualUpdateStats_.successfulUpdates = ok ? p.maxSuccessfulVisualUpdates : 0;
      visualUpdateStats_.behindCameraUpdates = 0;
      updated = true;
    }
    frameMotion_.positionAfter = ekf_->getPosition();
    frameMotion_.velocityAfter = ekf_->getVelocity();
    frameMotion_.velocityCovarianceAfter = physicalVelocityCovariance();
    if (updated && fullUpdate) {
      trackingStatus_->update(t,
                              visuallyStationary,
                              visualUpdateStats_.attemptedUpdates,
                              visualUpdateStats_.successfulUpdates,
                              visualUpdateStats_.behindCameraUpdates);
    }
    if (hasInitialPose_ && trackingStatus_->outputStatus() == 2) {
      ekf_->translateToPosition(keptPosition_);
      hasInitialPose_ = false;
    }
    if (p.fullPointCloud) {
      pointCloudInput_->buildMeasurement(
          *stateView_, stateIndex_, firstCamera, frames_, *frameSet, points_);
    }
  }

  std::unique_ptr<BackEndInputStore> inputStore_;
  const Parameters& parameters_;
  std::unique_ptr<EKF> ekf_;
  EkfStateIndex stateIndex_;
  std::unique_ptr<VisualUpdate> visualUpdate_;
  std::unique_ptr<ExternalPoseFusion> externalPoseFusion_;
  std::unique_ptr<GnssFusion> gnssFusion_;
  std::unique_ptr<TrackingStatusEstimator> trackingStatus_;
  std::unique_ptr<DivergenceCheck> divergenceCheck_;
  std::unique_ptr<FrameStage> frameStage_;
  std::unique_ptr<EkfStateView> stateView_;
  std::unique_ptr<DuplicateFrameDetector> duplicateFrameDetector_;
  std::unique_ptr<JumpFilter> jumpFilter_;
  ImuStationarityDetector imuStationarity_;
  ImuRestCheck imuRestCheck_;
  // The IMU's verdict at the last frame: it left the rest the camera still reported.
  bool imuContradictsRest_ = false;
  // The camera looked still since the start; the attitude was taken from the rest, or no longer
  // can be.
  bool lookedStill_ = false;
  bool levelled_ = false;
  bool levelledAtRest_ = false;  // from the mean of a rest
  // The scatter of the newest rest period that measured it (RestAcceleration::scatter), m/s².
  std::optional<double> restScatter_;
  double restDriftRate_ = 0.0;  // RestInnovations::driftRate of that rest
  RestInnovations restInnovations_;
  bool startSpeedOpened_ = false;
  std::unique_ptr<SlamOdometryCoordinateTransformer> coordinateTransformer_;
  std::unique_ptr<PointCloudInput> pointCloudInput_;
  // Holds the transformer, the point-cloud input and the store's input pool.
  std::unique_ptr<SlamHandler> slamHandler_;
  std::unique_ptr<EkfInit> ekfInit_;

  // The first camera's track rays at the previous frame and its time in the estimator's clock
  // (frame time less `imuToCameraShiftSeconds`), s.
  TrackRays previousRays_;
  TrackRays currentRays_;
  double previousCameraTime_ = 0.0;
  // The IMU time of the sample before, s.
  double previousSampleTime_ = -std::numeric_limits<double>::infinity();
  // Whether this filter's time shift changed since its last frame.
  bool timeShiftMoved_ = false;
  bool initialized_ = false;
  bool hasInitialPose_ = false;
  // The frame's state around its visual update, for the divergence check.
  FrameMotion frameMotion_;
  bool diverged_ = false;
  struct TrackedPosition {
    double time;  // s
    Eigen::Vector3d position;
  };
  // The positions of the tracking frames since the evidence window, oldest first.
  std::deque<TrackedPosition> trackedPositions_;
  Eigen::Vector3d keptPosition_ = Eigen::Vector3d::Zero();
  Eigen::Vector4d keptOrientation_ = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
  double lastConditionTime_ = 0.0;
  double startTime_ = 0.0;  // of the first sample, s
  // The SLAM handler made the previous frame a candidate: it stays in the trail.
  bool slamFrameSent_ = false;
  PointList points_;
  std::vector<std::size_t> recordedIndices_;
  TrackerOutput trackerOutput_;
  VisualUpdateStats visualUpdateStats_;
  std::vector<tracker::Frame*> frames_;
  std::vector<tracker::FramePair> framePairs_;
  std::vector<std::vector<Eigen::Vector2f>> mapPointPixels_;
  std::vector<Eigen::Vector3d> mapPointPositions_;
};

}  // namespace

std::unique_ptr<BackEnd> createBackEnd(const Parameters& parameters, SlamFactory slamFactory) {
  if (parameters.slam.useNextGenVio) {
    throw std::runtime_error("useNextGenVio is set, but this build has no support for it");
  }
  auto store = std::make_unique<BackEndInputStore>();
  store->parameters = &parameters;
  store->slamFactory = std::move(slamFactory);
  return std::make_unique<BackEndImpl>(std::move(store));
}

std::unique_ptr<BackEnd> createBackEndFrom(const Parameters& parameters,
                                           std::unique_ptr<BackEnd>& previous) {
  if (parameters.slam.useNextGenVio) {
    throw std::runtime_error("useNextGenVio is set, but this build has no support for it");
  }
  auto* engine = dynamic_cast<BackEndImpl*>(previous.get());
  if (engine == nullptr) {
    throw std::invalid_argument("createBackEndFrom needs a back end made by createBackEnd");
  }
  std::unique_ptr<BackEndInputStore> store = engine->takeInputStore();
  store->parameters = &parameters;
  return std::make_unique<BackEndImpl>(std::move(store));
}

}  // namespace odometry
