// The filter as its callers see it: each operation goes to the component that holds its idea. The
// state and covariance with their bookkeeping are `EkfState`; the Kalman step on them is
// `EkfKalmanUpdate`; the trail, the IMU's updates, the pose updates and the camera updates are
// `EkfTrail`, `EkfImuUpdates`, `EkfPoseUpdates` and `EkfVisualUpdates`.
#include "odometry/ekf.hpp"

#include "odometry/ekf_imu_updates.hpp"
#include "odometry/ekf_kalman_update.hpp"
#include "odometry/ekf_pose_updates.hpp"
#include "odometry/ekf_state.hpp"
#include "odometry/ekf_trail.hpp"
#include "odometry/ekf_visual_updates.hpp"

#include <memory>
#include <string>
#include <vector>

namespace odometry {

namespace {

// Holds one complete filter and answers the interface by forwarding: a call goes on to a component
// with its arguments unchanged, and only printState joins two of them. The components are built
// around the single state_, so what a prediction or an update writes there is what the getters
// return next. One kalman_ serves imu_, pose_ and visual_, while trail_ works from state_ alone.
// No input is checked and no lock is taken at this level. A change of behaviour therefore belongs
// in a component, and a new operation needs an override here beside the component that carries it
// out.
class EkfImpl final : public EKF {
 public:
  // Only state_ receives the parameters; the rest are built from state_ and, where they apply
  // measurements, kalman_. The order of this list has no effect of its own, since C++ initialises
  // members in the order of their declaration.
  explicit EkfImpl(const EkfParameters& parameters)
      : state_(parameters),
        kalman_(state_),
        trail_(state_),
        imu_(state_, kalman_),
        pose_(state_, kalman_),
        visual_(state_, kalman_) {}

  // An accelerometer reading gives the direction of gravity, hence roll and pitch, but says
  // nothing about the rotation around the vertical. That is why the heading has a variance of its
  // own.
  void initializeOrientation(const Eigen::Vector3d& acc,
                             double variance,
                             double headingVariance) override {
    imu_.initializeOrientation(acc, variance, headingVariance);
  }
  // Gyroscope first, then accelerometer: both are plain 3-vectors, so swapped arguments would
  // compile and corrupt the prediction.
  void predict(const Eigen::Vector3d& gyro, const Eigen::Vector3d& acc, double t) override {
    imu_.predict(gyro, acc, t);
  }

  // The small vectors and matrices from here on are returned by value, so a caller may keep one
  // across an update and compare before with after. The references from state() and covariance()
  // do not allow that.
  Eigen::Vector3d getPosition() const override { return state_.getPosition(); }
  Eigen::Vector3d getVelocity() const override { return state_.getVelocity(); }
  Eigen::Vector4d getOrientation() const override { return state_.getOrientation(); }
  Eigen::Vector3d getBGA() const override { return state_.getBGA(); }
  Eigen::Vector3d getBAA() const override { return state_.getBAA(); }
  Eigen::Vector3d getBAT() const override { return state_.getBAT(); }
  Eigen::Vector3d getBGAVariance() const override { return state_.getBGAVariance(); }
  Eigen::Vector3d getBAAVariance() const override { return state_.getBAAVariance(); }
  Eigen::Vector3d getBATVariance() const override { return state_.getBATVariance(); }
  Eigen::Matrix3d getPositionCovariance() const override { return state_.getPositionCovariance(); }
  Eigen::Matrix3d getVelocityCovariance() const override { return state_.getVelocityCovariance(); }
  int getCameraTrailLength() const override { return state_.trailLength(); }
  // The index passes through without a shift or a range check. Callers that count poses from the
  // current one subtract 1 first: pose 3 asks for slot 2, and pose 0 arrives as −1, which stands
  // for the current pose and must keep working in both trail getters.
  Eigen::Vector3d getTrailPosition(int i) const override { return state_.getTrailPosition(i); }
  Eigen::Vector4d getTrailOrientation(int i) const override {
    return state_.getTrailOrientation(i);
  }
  double getTrailTime(int i) const override { return state_.getTrailTime(i); }
  double getSpeed() const override { return state_.getSpeed(); }
  double getHorizontalSpeed() const override { return state_.getHorizontalSpeed(); }

  void velocityUpdate(const Eigen::Vector3d& velocity, double variance) override {
    imu_.velocityUpdate(velocity, variance);
  }
  void zeroVelocityUpdate(double variance, double vibrationVariance) override {
    imu_.zeroVelocityUpdate(variance, vibrationVariance);
  }
  // The caller owns `rest` and this class keeps no copy, so the record that endSuspectedRest gets
  // has to be the same object that was passed here. The result must be handed back too, as it is
  // the caller's only direct answer.
  bool consistentZeroVelocityUpdate(double variance,
                                    double vibrationVariance,
                                    RestInnovations& rest) override {
    return imu_.consistentZeroVelocityUpdate(variance, vibrationVariance, rest);
  }
  void endSuspectedRest(RestInnovations& rest) override { imu_.endSuspectedRest(rest); }
  void decayingZeroVelocityUpdate(double vibrationVariance) override {
    imu_.decayingZeroVelocityUpdate(vibrationVariance);
  }
  void gyroBiasUpdate(const Eigen::Vector3d& bias, double variance) override {
    imu_.gyroBiasUpdate(bias, variance);
  }
  void pseudoVelocityUpdate(double targetSpeed, double variance) override {
    imu_.pseudoVelocityUpdate(targetSpeed, variance);
  }
  void positionUpdate(const Eigen::Vector3d& position, int trailIndex, double variance) override {
    pose_.positionUpdate(position, trailIndex, variance);
  }
  void positionCovarianceUpdate(const Eigen::Vector3d& position,
                                const Eigen::Matrix3d& covariance,
                                int trailIndex) override {
    pose_.positionCovarianceUpdate(position, covariance, trailIndex);
  }
  void zeroAltitudeUpdate(double variance) override { pose_.zeroAltitudeUpdate(variance); }
  void orientationUpdate(const Eigen::Vector4d& orientation, double variance) override {
    pose_.orientationUpdate(orientation, variance);
  }
  void poseUpdates(const std::vector<PoseMeasurement>& poses,
                   bool includeOrientation,
                   double variance) override {
    pose_.poseUpdates(poses, includeOrientation, variance);
  }
  void relativePoseUpdates(const std::vector<PoseMeasurement>& poses,
                           bool includeOrientation,
                           double variance) override {
    pose_.relativePoseUpdates(poses, includeOrientation, variance);
  }
  void relativePoseUpdate(const RelativePoseMeasurement& measurement,
                          int referenceTrailIndex) override {
    pose_.relativePoseUpdate(measurement, referenceTrailIndex);
  }
  // The type of the second argument picks the overload: an int names a slot of the trail, while a
  // HeldPose brings the reference along from the caller.
  void relativePoseUpdate(const RelativePoseMeasurement& measurement,
                          const HeldPose& reference) override {
    pose_.relativePoseUpdate(measurement, reference);
  }

  void getInertialState(Eigen::VectorXd& state, Eigen::MatrixXd& covariance) const override {
    state_.getInertialState(state, covariance);
  }
  // State and covariance arrive together so that both describe one estimate. They go straight to
  // state_, without a Kalman step to weigh them against what the filter held.
  void setInertialState(const Eigen::VectorXd& state, const Eigen::MatrixXd& covariance) override {
    state_.setInertialState(state, covariance);
  }
  double getTimeShift() const override { return state_.getTimeShift(); }
  double getTimeShiftVariance() const override { return state_.getTimeShiftVariance(); }
  void setTimeShift(double shift, double variance) override {
    state_.setTimeShift(shift, variance);
  }
  void translateToPosition(const Eigen::Vector3d& position) override {
    state_.translateToPosition(position);
  }
  void setPose(const Eigen::Vector3d& position,
               const Eigen::Vector4d& orientation,
               int trailIndex) override {
    pose_.setPose(position, orientation, trailIndex);
  }

  // A const Eigen::Ref takes a matrix or a column-major block without copying it; an expression or
  // a row-major matrix is first evaluated into a temporary. Forwarding the Ref adds no further
  // copy.
  int testMeasurement(const Eigen::Ref<const Eigen::MatrixXd>& H,
                      const Eigen::Ref<const Eigen::VectorXd>& predicted,
                      const Eigen::Ref<const Eigen::VectorXd>& measured,
                      double sigma,
                      double rmsThreshold) override {
    return visual_.testMeasurement(H, predicted, measured, sigma, rmsThreshold);
  }
  int testFactoredMeasurement(const Eigen::Ref<const Eigen::MatrixXd>& H,
                              const FactoredJacobian& factors,
                              const Eigen::Ref<const Eigen::VectorXd>& predicted,
                              const Eigen::Ref<const Eigen::VectorXd>& measured,
                              const MeasurementGate& gate) override {
    return visual_.testFactoredMeasurement(H, factors, predicted, measured, gate);
  }
  // The prediction comes before the measurement, and both have the same type. Swapping them still
  // compiles but turns the sign of the innovation, so the update would push the state away from
  // the measurement.
  void visualUpdate(const Eigen::Ref<const Eigen::MatrixXd>& H,
                    const Eigen::Ref<const Eigen::VectorXd>& predicted,
                    const Eigen::Ref<const Eigen::VectorXd>& measured,
                    double sigma) override {
    visual_.visualUpdate(H, predicted, measured, sigma);
  }
  double boundedVisualNoise(const Eigen::Ref<const Eigen::MatrixXd>& H,
                            const Eigen::Ref<const Eigen::VectorXd>& predicted,
                            const Eigen::Ref<const Eigen::VectorXd>& measured,
                            double sigma,
                            double maxDeviations) override {
    return visual_.boundedVisualNoise(H, predicted, measured, sigma, maxDeviations);
  }
  // H and the prediction are plain mutable references here, unlike in the other visual calls, so
  // they must be real matrices rather than blocks or expressions, and a caller must not count on
  // their old contents afterwards.
  bool iteratedVisualUpdate(Eigen::MatrixXd& H,
                            Eigen::VectorXd& predicted,
                            const Eigen::Ref<const Eigen::VectorXd>& measured,
                            double sigma,
                            const Relinearization& relinearization) override {
    return visual_.iteratedVisualUpdate(H, predicted, measured, sigma, relinearization);
  }

  void augmentCameraTrail(int dropSlot) override { trail_.augmentCameraTrail(dropSlot); }
  void dropFirstTrailPose() override { trail_.dropFirstTrailPose(); }
  Eigen::Vector3d getHybridMapPoint(int j) const override { return state_.getHybridMapPoint(j); }
  void setHybridMapPoint(int j, const Eigen::Vector3d& point) override {
    state_.setHybridMapPoint(j, point);
  }
  int getHybridMapPointIndex(int j) const override { return state_.getHybridMapPointIndex(j); }
  void conditionOnLastPose() override { trail_.conditionOnLastPose(); }
  void clearImuBiasCovariance() override { state_.clearImuBiasCovariance(); }
  void normalizeQuaternions(bool currentOnly) override { state_.normalizeQuaternions(currentOnly); }
  void resetTime(double t) override { state_.resetTime(t); }
  bool isPositiveSemiDefinite() const override { return state_.isPositiveSemiDefinite(); }
  void symmetrizeCovariance() override { state_.symmetrizeCovariance(); }
  // Replaces the state alone. Until setCovariance has followed, the covariance still belongs to
  // the previous estimate, so a caller restoring a filter should finish both before predicting or
  // updating.
  void setState(const Eigen::VectorXd& state) override { state_.setState(state); }
  void setCovariance(const Eigen::MatrixXd& covariance) override {
    state_.setCovariance(covariance);
  }
  bool getTime(double& t) const override { return state_.getTime(t); }
  int getPoseCount() const override { return state_.getPoseCount(); }
  // A reference into the filter: it shows later changes and dies with the filter.
  const Eigen::VectorXd& state() const override { return state_.state(); }
  // Returning by value makes this a full copy, whose cost grows with the square of the state
  // dimension. Use it to keep a covariance across updates; covariance() suits a short look.
  Eigen::MatrixXd getCovarianceCopy() const override { return state_.covariance(); }
  const Eigen::MatrixXd& covariance() const override { return state_.covariance(); }
  Eigen::MatrixXd getAugmentationMatrix() const override { return trail_.getAugmentationMatrix(); }
  Eigen::MatrixXd getTransitionMatrix() const override { return imu_.getTransitionMatrix(); }
  // The stationary flag lives in imu_, where state_ cannot reach it, so it is passed in for the
  // printout.
  std::string printState() const override { return state_.printState(imu_.isImuStationary()); }
  int getStateDimension() const override { return state_.dimension(); }
  void setImuStationary(bool stationary) override { imu_.setImuStationary(stationary); }
  bool isImuStationary() const override { return imu_.isImuStationary(); }
  const EkfStateLayout& layout() const override { return state_.layout(); }

 private:
  // The order of these members matters: state_ must come first and kalman_ before imu_, pose_ and
  // visual_, whose constructors take both. Destruction runs the other way, so the components go
  // before the state they were built on.
  EkfState state_;
  EkfKalmanUpdate kalman_;
  EkfTrail trail_;
  EkfImuUpdates imu_;
  EkfPoseUpdates pose_;
  EkfVisualUpdates visual_;
};

}  // namespace

// The class above is local to this source file, so other code obtains a filter through this
// function. Each call builds an independent one with its own state, owned by the caller.
std::unique_ptr<EKF> createEKF(const EkfParameters& parameters) {
  return std::make_unique<EkfImpl>(parameters);
}

}  // namespace odometry
