#pragma once

#include "odometry/ekf_parameters.hpp"
#include "odometry/ekf_state_layout.hpp"
#include "odometry/factored_jacobian.hpp"
#include "odometry/held_pose.hpp"
#include "odometry/measurement_gate.hpp"
#include "odometry/pose_measurement.hpp"
#include "odometry/relative_pose_measurement.hpp"
#include "odometry/relinearization.hpp"
#include "odometry/rest_innovations.hpp"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace odometry {

// The extended Kalman filter of the odometry: the inertial state, an optional accelerometer
// transform and IMU-camera time shift, a trail of camera poses and optional hybrid-map points, with
// one dense covariance laid out by `EkfStateLayout`.
//
// The time shift is set from outside (`setTimeShift`) and only considered by the updates: they
// weigh its uncertainty but leave its value and variance as they are. The filter's own residuals
// must not move it: any error of its attitude, speed, biases or monocular scale fits a clock offset
// along a smooth path.
//
// Conventions. Orientations are quaternions (w, x, y, z) that map world vectors into the IMU frame,
// so a pose (p, q) maps IMU coordinates to world coordinates; the world z axis points up. Trail
// index -1 is the current pose and i >= 0 trail pose i, newest first. The initial covariance, the
// process noise and every variance handed in are multiplied by `noiseScale`²; gains do not depend
// on the scale and the gating multiplies it back out.
//
// Threads: every operation runs on the one thread that processes samples; nothing locks.
class EKF {
 public:
  virtual ~EKF() = default;

  // Levels the filter with an accelerometer reading at rest, or the mean of such readings (m/s²,
  // IMU frame): the current and every trail orientation take the current attitude turned by the
  // smallest rotation that maps world up onto the measured specific force. `variance` (plain) of
  // each quaternion entry, but `headingVariance` along a turn about the vertical, which the reading
  // does not tell; the current orientation loses its correlations with the rest of the state, and
  // trail poses that hold frames become copies of it.
  virtual void initializeOrientation(const Eigen::Vector3d& acc,
                                     double variance,
                                     double headingVariance) = 0;
  // Propagates with one raw IMU sample: gyroscope (rad/s), accelerometer (m/s²), time t (s). The
  // first call only starts the clock; a t not after the previous one propagates nothing. The caller
  // renormalises the current orientation afterwards.
  virtual void predict(const Eigen::Vector3d& gyro, const Eigen::Vector3d& acc, double t) = 0;

  virtual Eigen::Vector3d getPosition() const = 0;
  virtual Eigen::Vector3d getVelocity() const = 0;
  virtual Eigen::Vector4d getOrientation() const = 0;
  virtual Eigen::Vector3d getBGA() const = 0;
  virtual Eigen::Vector3d getBAA() const = 0;
  // (1, 1, 1) when the accelerometer transform is not estimated.
  virtual Eigen::Vector3d getBAT() const = 0;
  virtual Eigen::Vector3d getBGAVariance() const = 0;
  virtual Eigen::Vector3d getBAAVariance() const = 0;
  // Zeros when the accelerometer transform is not estimated.
  virtual Eigen::Vector3d getBATVariance() const = 0;
  virtual Eigen::Matrix3d getPositionCovariance() const = 0;
  virtual Eigen::Matrix3d getVelocityCovariance() const = 0;
  virtual int getCameraTrailLength() const = 0;
  // Pose i of the trail; -1 the current pose. Not range-checked.
  virtual Eigen::Vector3d getTrailPosition(int i) const = 0;
  virtual Eigen::Vector4d getTrailOrientation(int i) const = 0;
  // Time (s) of trail pose i, or the current time for i = -1 (a broken invariant before the first
  // sample). Throws std::out_of_range for a trail pose without a stored time.
  virtual double getTrailTime(int i) const = 0;
  virtual double getSpeed() const = 0;
  virtual double getHorizontalSpeed() const = 0;

  // Measurement updates; variances are plain (before the noise scale).
  virtual void velocityUpdate(const Eigen::Vector3d& velocity, double variance) = 0;
  // `vibrationVariance` (m²/s², plain, per axis) is the scatter of the velocity the propagation
  // integrated from accelerometer errors that the noise density leaves out (rotor vibration) since
  // the previous zero-velocity update; it joins the velocity's variance first, correlated with
  // nothing, so that the update takes it for what it is rather than for a bias or a tilt.
  virtual void zeroVelocityUpdate(double variance, double vibrationVariance) = 0;
  // The same for a rest that another sensor only suspects: applied only when the velocity is
  // consistent with rest, its squared Mahalanobis distance from zero under the velocity's
  // covariance, the vibration's and the update's noise within the 95 % chi-square quantile, and so
  // is the sum of it and the innovations of the rest's newest updates in `rest` under the sum of
  // their covariances: at rest the innovations are white, while a climb adds the same sign to
  // each. Both allow too for the drift `rest.driftRate` builds over their time, which the filter's
  // nearly fixed accelerometer bias does not show in its covariance. A slow start the camera
  // cannot see yet then moves the velocity further than the propagation's uncertainty allows,
  // where applying it would turn the motion into tilt and bias errors. Returns whether it was
  // applied, and then adds its innovation to `rest`. The vibration joins the velocity's variance
  // in either case: a rejected update changes nothing else, so the next is judged against the
  // vibration of every interval since the newest applied one.
  virtual bool consistentZeroVelocityUpdate(double variance,
                                            double vibrationVariance,
                                            RestInnovations& rest) = 0;
  // Ends the suspected rest `rest` and clears it. Its newest updates each took away a velocity
  // within their innovation's covariance, so a start that none of them could tell from rest may
  // have lost up to their sum: that sum joins the velocity's covariance, correlated with nothing.
  // Held as certain, the lost velocity would be put into the tilt by the first visual updates of
  // the motion.
  virtual void endSuspectedRest(RestInnovations& rest) = 0;
  // The start-up constraint that holds the device still during the first `initZuptMaxTimeSeconds`
  // of filter time, fading out; never again after a real zero-velocity update. `vibrationVariance`
  // as for zeroVelocityUpdate.
  virtual void decayingZeroVelocityUpdate(double vibrationVariance) = 0;
  // `bias` is a gyroscope reading taken at rest, which measures the bias directly.
  virtual void gyroBiasUpdate(const Eigen::Vector3d& bias, double variance) = 0;
  // Pulls the horizontal speed towards `targetSpeed` (m/s); nothing when the horizontal velocity is
  // (nearly) zero.
  virtual void pseudoVelocityUpdate(double targetSpeed, double variance) = 0;
  virtual void positionUpdate(const Eigen::Vector3d& position, int trailIndex, double variance) = 0;
  virtual void positionCovarianceUpdate(const Eigen::Vector3d& position,
                                        const Eigen::Matrix3d& covariance,
                                        int trailIndex) = 0;
  virtual void zeroAltitudeUpdate(double variance) = 0;
  // Measures the current orientation; q and -q are the same rotation and the nearer one is used.
  virtual void orientationUpdate(const Eigen::Vector4d& orientation, double variance) = 0;
  virtual void poseUpdates(const std::vector<PoseMeasurement>& poses,
                           bool includeOrientation,
                           double variance) = 0;
  // Measures the differences of consecutive poses of the list, leaving the absolute placement free.
  virtual void relativePoseUpdates(const std::vector<PoseMeasurement>& poses,
                                   bool includeOrientation,
                                   double variance) = 0;

  // Measures the current pose against trail pose `referenceTrailIndex` (0 <= index < trail length;
  // a broken invariant otherwise). Only the two poses' relative placement is observed: moving both
  // by one rigid motion of the world changes no residual.
  virtual void relativePoseUpdate(const RelativePoseMeasurement& measurement,
                                  int referenceTrailIndex) = 0;
  // The same against a reference pose that is no longer in the state, with the covariance the
  // filter held it with. That error joins the measurement's; its correlations with the present
  // state left with the pose and are not counted.
  virtual void relativePoseUpdate(const RelativePoseMeasurement& measurement,
                                  const HeldPose& reference) = 0;

  // The first `CAM` entries of the state and the leading `CAM` x `CAM` covariance block.
  virtual void getInertialState(Eigen::VectorXd& state, Eigen::MatrixXd& covariance) const = 0;
  // Writes them back (cross-covariances with the trail stay) and forgets the trail times.
  virtual void setInertialState(const Eigen::VectorXd& state,
                                const Eigen::MatrixXd& covariance) = 0;
  // Seconds; 0 when the state holds no time shift (`estimateImuCameraTimeShift` off).
  virtual double getTimeShift() const = 0;
  // Its variance in the filter's units (scaled by `noiseScale`²); 0 when the state holds none.
  virtual double getTimeShiftVariance() const = 0;
  // Sets the time shift to `shift` seconds, bounded to three initial standard deviations
  // (`noiseInitialSFT`) of zero, with `variance` (filter units): what the time-shift estimator
  // learnt. Its correlations with the rest of the state keep their coefficients (scaled to the new
  // deviation). Nothing when the state holds no time shift.
  virtual void setTimeShift(double shift, double variance) = 0;
  // Moves the current pose and every trail pose by the same offset so that the current position
  // becomes `position`; the covariance is unchanged.
  virtual void translateToPosition(const Eigen::Vector3d& position) = 0;
  // Moves the whole state by one rigid transform so that pose `trailIndex` (negative: the current
  // pose) gets `position` and `orientation`.
  virtual void setPose(const Eigen::Vector3d& position,
                       const Eigen::Vector4d& orientation,
                       int trailIndex) = 0;

  // Gates a measurement with residual measured - predicted and Jacobian H (m x n, n <= state
  // dimension: the leading columns). Returns 0 accepted, 2 rejected because the residual's RMS
  // exceeds `rmsThreshold` (a negative threshold switches that test off), 3 rejected by the 95 %
  // chi-square test with noise standard deviation `sigma` (negative: off). A residual that is not
  // finite is always rejected with 3. Changes only work space.
  virtual int testMeasurement(const Eigen::Ref<const Eigen::MatrixXd>& H,
                              const Eigen::Ref<const Eigen::VectorXd>& predicted,
                              const Eigen::Ref<const Eigen::VectorXd>& measured,
                              double sigma,
                              double rmsThreshold) = 0;
  // The same test, with `gate`'s sigma and RMS threshold, for H given also as `factors` (equal to H
  // up to rounding), which is cheaper and stops early for a residual far outside the gate. After a
  // test that ran to the end (every accepted one), a following visualUpdate with the same H and
  // covariance reuses its products.
  virtual int testFactoredMeasurement(const Eigen::Ref<const Eigen::MatrixXd>& H,
                                      const FactoredJacobian& factors,
                                      const Eigen::Ref<const Eigen::VectorXd>& predicted,
                                      const Eigen::Ref<const Eigen::VectorXd>& measured,
                                      const MeasurementGate& gate) = 0;
  // Kalman update with the residual measured - predicted and noise `sigma`² per row.
  virtual void visualUpdate(const Eigen::Ref<const Eigen::MatrixXd>& H,
                            const Eigen::Ref<const Eigen::VectorXd>& predicted,
                            const Eigen::Ref<const Eigen::VectorXd>& measured,
                            double sigma) = 0;
  // The least noise standard deviation, `sigma` or more, with which the visual update of H and the
  // residual measured - predicted moves the state by at most `maxDeviations` standard deviations
  // of the prior (the step's length in the metric of the prior covariance). A residual the model
  // lacks a cause for (a clock offset, a lens error, a poor triangulation) would otherwise be
  // explained by a large turn or change of speed. A following visualUpdate with the same H
  // reuses this one's products.
  virtual double boundedVisualNoise(const Eigen::Ref<const Eigen::MatrixXd>& H,
                                    const Eigen::Ref<const Eigen::VectorXd>& predicted,
                                    const Eigen::Ref<const Eigen::VectorXd>& measured,
                                    double sigma,
                                    double maxDeviations) = 0;
  // The same update iterated (Gauss-Newton on the prior and this one measurement): a step moves
  // only the state, `relinearization.formAt` forms the measurement again there while the filter
  // holds that state, and the next step starts from the prior again with the residual measured -
  // predicted - H (prior - stepped). After `relinearization.count` of them the update of the last
  // linearisation is applied, covariance included. H's column count must stay. When forming the
  // measurement fails the filter is left as it was and false is returned.
  virtual bool iteratedVisualUpdate(Eigen::MatrixXd& H,
                                    Eigen::VectorXd& predicted,
                                    const Eigen::Ref<const Eigen::VectorXd>& measured,
                                    double sigma,
                                    const Relinearization& relinearization) = 0;

  // Copies the current pose into trail slot 0, moving older poses back and losing slot `dropSlot`
  // (-1: the oldest). Throws std::out_of_range for a slot outside the trail; a broken invariant
  // before the first IMU sample.
  virtual void augmentCameraTrail(int dropSlot) = 0;
  // Removes trail slot 0, moving older poses forward. Needs a stored trail pose (broken invariant
  // otherwise).
  virtual void dropFirstTrailPose() = 0;
  virtual Eigen::Vector3d getHybridMapPoint(int j) const = 0;
  // Writes map point j (0 <= j < `hybridMapSize`) with a fresh, uncorrelated variance.
  virtual void setHybridMapPoint(int j, const Eigen::Vector3d& point) = 0;
  // State index of map point j; -1 for j = -1.
  virtual int getHybridMapPointIndex(int j) const = 0;
  // Conditions the covariance on the oldest trail pose and gives that pose a fixed, uncorrelated
  // variance. Skipped with a warning until the trail is full.
  virtual void conditionOnLastPose() = 0;
  virtual void clearImuBiasCovariance() = 0;
  // Divides the current orientation and, unless `currentOnly`, every trail orientation by its norm;
  // a zero quaternion stays zero.
  virtual void normalizeQuaternions(bool currentOnly) = 0;
  // Restarts the clock at t (s): the filter counts as started and the elapsed time is 0.
  virtual void resetTime(double t) = 0;
  virtual bool isPositiveSemiDefinite() const = 0;
  virtual void symmetrizeCovariance() = 0;
  virtual void setState(const Eigen::VectorXd& state) = 0;
  virtual void setCovariance(const Eigen::MatrixXd& covariance) = 0;
  // Writes the current time (-1 before the first sample); false until the first sample arrived.
  virtual bool getTime(double& t) const = 0;
  // Stored trail poses plus the current pose.
  virtual int getPoseCount() const = 0;
  virtual const Eigen::VectorXd& state() const = 0;
  virtual Eigen::MatrixXd getCovarianceCopy() const = 0;
  virtual const Eigen::MatrixXd& covariance() const = 0;
  // The trail matrix that drops the oldest slot, dense.
  virtual Eigen::MatrixXd getAugmentationMatrix() const = 0;
  // The last propagation's transition matrix (state dimension square); empty for the sigma-point
  // propagation.
  virtual Eigen::MatrixXd getTransitionMatrix() const = 0;
  // Two lines: POS, VEL, ORI, then the other present blocks and the elapsed time.
  virtual std::string printState() const = 0;
  virtual int getStateDimension() const = 0;
  virtual void setImuStationary(bool stationary) = 0;
  virtual bool isImuStationary() const = 0;
  virtual const EkfStateLayout& layout() const = 0;
};

// The parts `parameters` refers to must outlive the filter. Throws std::runtime_error for a key
// combination the filter cannot run with.
std::unique_ptr<EKF> createEKF(const EkfParameters& parameters);

}  // namespace odometry
