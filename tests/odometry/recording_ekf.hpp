/*
 * Stands in for the filter in tests: a caller drives it through the EKF interface, and each call
 * goes on to a real filter that the wrapper owns, so the numerical behaviour stays that of the
 * real one. Visual updates, hybrid map point writes, batched pose updates and covariance
 * symmetrizations are first noted in public members, which a test reads after running the code
 * that drives the filter. Only calls made through the wrapper are noted; whatever the inner filter
 * calls on itself goes to its own methods and leaves no entry. The records grow for the wrapper's
 * whole life, since nothing here clears them.
 */
#pragma once

// A real filter behind a wrapper that records the updates made on it, for the tests of what
// drives the filter.

#include "odometry/ekf.hpp"

#include <memory>
#include <string>
#include <vector>

namespace odometry::fixtures {

// A filter that records the updates the visual update applies and forwards everything.
class RecordingEkf final : public EKF {
 public:
  // The wrapper builds its own filter, so a test can't hand in an existing one; a particular start
  // state has to be set through the forwarded setters.
  explicit RecordingEkf(const EkfParameters& parameters) : ekf_(createEKF(parameters)) {}

  // Trying a measurement leaves no record, so updateRows tells how many updates were applied, not
  // how many were tested.
  int testMeasurement(const Eigen::Ref<const Eigen::MatrixXd>& H,
                      const Eigen::Ref<const Eigen::VectorXd>& predicted,
                      const Eigen::Ref<const Eigen::VectorXd>& measured,
                      double sigma,
                      double rmsThreshold) override {
    return ekf_->testMeasurement(H, predicted, measured, sigma, rmsThreshold);
  }
  // Not recorded either, for the same reason as testMeasurement.
  int testFactoredMeasurement(const Eigen::Ref<const Eigen::MatrixXd>& H,
                              const FactoredJacobian& factors,
                              const Eigen::Ref<const Eigen::VectorXd>& predicted,
                              const Eigen::Ref<const Eigen::VectorXd>& measured,
                              const MeasurementGate& gate) override {
    return ekf_->testFactoredMeasurement(H, factors, predicted, measured, gate);
  }
  // Noted before forwarding, so the entry is there even if the inner filter throws. Only the row
  // count is kept, not the residuals or the noise: a 6-row H appends 6.
  void visualUpdate(const Eigen::Ref<const Eigen::MatrixXd>& H,
                    const Eigen::Ref<const Eigen::VectorXd>& predicted,
                    const Eigen::Ref<const Eigen::VectorXd>& measured,
                    double sigma) override {
    updateRows.push_back(static_cast<int>(H.rows()));
    ekf_->visualUpdate(H, predicted, measured, sigma);
  }
  // Passes back the filter's noise value without an entry, as no update is applied through the
  // wrapper here.
  double boundedVisualNoise(const Eigen::Ref<const Eigen::MatrixXd>& H,
                            const Eigen::Ref<const Eigen::VectorXd>& predicted,
                            const Eigen::Ref<const Eigen::VectorXd>& measured,
                            double sigma,
                            double maxDeviations) override {
    return ekf_->boundedVisualNoise(H, predicted, measured, sigma, maxDeviations);
  }
  // Shares updateRows with visualUpdate, in call order: a plain update of 6 rows followed by an
  // iterated one of 4 leaves {6, 4}, with nothing to tell the two kinds apart. The entry is made
  // whether the call returns true or false.
  bool iteratedVisualUpdate(Eigen::MatrixXd& H,
                            Eigen::VectorXd& predicted,
                            const Eigen::Ref<const Eigen::VectorXd>& measured,
                            double sigma,
                            const Relinearization& relinearization) override {
    // Read the row count before forwarding: H is a plain mutable matrix reference that the filter
    // is free to rewrite or resize, so afterwards it may no longer have the rows the caller
    // passed.
    updateRows.push_back(static_cast<int>(H.rows()));
    return ekf_->iteratedVisualUpdate(H, predicted, measured, sigma, relinearization);
  }
  // Keeps the slot number but not the point. Setting the same slot twice leaves two entries.
  void setHybridMapPoint(int j, const Eigen::Vector3d& point) override {
    promotedSlots.push_back(j);
    ekf_->setHybridMapPoint(j, point);
  }
  // Counts only requests that come through the wrapper, not any symmetrizing the inner filter does
  // within its own updates.
  void symmetrizeCovariance() override {
    ++symmetrizations;
    ekf_->symmetrizeCovariance();
  }

  // One entry per call, however many poses it holds; an empty list is noted too. The orientation
  // flag and the variance are forwarded but not kept.
  void poseUpdates(const std::vector<PoseMeasurement>& poses,
                   bool includeOrientation,
                   double variance) override {
    poseUpdateCalls.push_back({false, poses});
    ekf_->poseUpdates(poses, includeOrientation, variance);
  }
  // Goes into the same list as poseUpdates, marked relative, so the order between absolute and
  // relative batches is preserved.
  void relativePoseUpdates(const std::vector<PoseMeasurement>& poses,
                           bool includeOrientation,
                           double variance) override {
    poseUpdateCalls.push_back({true, poses});
    ekf_->relativePoseUpdates(poses, includeOrientation, variance);
  }

  // Filled by brace initialization in declaration order, so the flag has to stay ahead of the
  // poses.
  struct PoseUpdateCall {
    // True for relativePoseUpdates, false for poseUpdates.
    bool relative;
    // A copy, so it stays valid after the caller changes or frees its own list.
    std::vector<PoseMeasurement> poses;
  };

  std::vector<int> updateRows;  // rows of each filter update
  // Slot numbers in the order they were set, repeats included.
  std::vector<int> promotedSlots;
  std::vector<PoseUpdateCall> poseUpdateCalls;
  int symmetrizations = 0;

  // Forwarded unchanged.
  void relativePoseUpdate(const RelativePoseMeasurement& measurement,
                          int referenceTrailIndex) override {
    // The single-measurement forms add nothing to poseUpdateCalls; only the batched
    // relativePoseUpdates does.
    ekf_->relativePoseUpdate(measurement, referenceTrailIndex);
  }
  void relativePoseUpdate(const RelativePoseMeasurement& measurement,
                          const HeldPose& reference) override {
    ekf_->relativePoseUpdate(measurement, reference);
  }
  void initializeOrientation(const Eigen::Vector3d& acc,
                             double variance,
                             double headingVariance) override {
    ekf_->initializeOrientation(acc, variance, headingVariance);
  }
  void predict(const Eigen::Vector3d& gyro, const Eigen::Vector3d& acc, double t) override {
    ekf_->predict(gyro, acc, t);
  }
  Eigen::Vector3d getPosition() const override { return ekf_->getPosition(); }
  Eigen::Vector3d getVelocity() const override { return ekf_->getVelocity(); }
  Eigen::Vector4d getOrientation() const override { return ekf_->getOrientation(); }
  Eigen::Vector3d getBGA() const override { return ekf_->getBGA(); }
  Eigen::Vector3d getBAA() const override { return ekf_->getBAA(); }
  Eigen::Vector3d getBAT() const override { return ekf_->getBAT(); }
  Eigen::Vector3d getBGAVariance() const override { return ekf_->getBGAVariance(); }
  Eigen::Vector3d getBAAVariance() const override { return ekf_->getBAAVariance(); }
  Eigen::Vector3d getBATVariance() const override { return ekf_->getBATVariance(); }
  Eigen::Matrix3d getPositionCovariance() const override { return ekf_->getPositionCovariance(); }
  Eigen::Matrix3d getVelocityCovariance() const override { return ekf_->getVelocityCovariance(); }
  int getCameraTrailLength() const override { return ekf_->getCameraTrailLength(); }
  Eigen::Vector3d getTrailPosition(int i) const override { return ekf_->getTrailPosition(i); }
  Eigen::Vector4d getTrailOrientation(int i) const override { return ekf_->getTrailOrientation(i); }
  double getTrailTime(int i) const override { return ekf_->getTrailTime(i); }
  double getSpeed() const override { return ekf_->getSpeed(); }
  double getHorizontalSpeed() const override { return ekf_->getHorizontalSpeed(); }
  void velocityUpdate(const Eigen::Vector3d& velocity, double variance) override {
    ekf_->velocityUpdate(velocity, variance);
  }
  void zeroVelocityUpdate(double variance, double vibrationVariance) override {
    ekf_->zeroVelocityUpdate(variance, vibrationVariance);
  }
  // The caller's rest object is handed on by reference, so changes the filter makes to it reach
  // the caller.
  bool consistentZeroVelocityUpdate(double variance,
                                    double vibrationVariance,
                                    RestInnovations& rest) override {
    return ekf_->consistentZeroVelocityUpdate(variance, vibrationVariance, rest);
  }
  void endSuspectedRest(RestInnovations& rest) override { ekf_->endSuspectedRest(rest); }
  void decayingZeroVelocityUpdate(double vibrationVariance) override {
    ekf_->decayingZeroVelocityUpdate(vibrationVariance);
  }
  void gyroBiasUpdate(const Eigen::Vector3d& bias, double variance) override {
    ekf_->gyroBiasUpdate(bias, variance);
  }
  void pseudoVelocityUpdate(double targetSpeed, double variance) override {
    ekf_->pseudoVelocityUpdate(targetSpeed, variance);
  }
  void positionUpdate(const Eigen::Vector3d& position, int trailIndex, double variance) override {
    ekf_->positionUpdate(position, trailIndex, variance);
  }
  void positionCovarianceUpdate(const Eigen::Vector3d& position,
                                const Eigen::Matrix3d& covariance,
                                int trailIndex) override {
    ekf_->positionCovarianceUpdate(position, covariance, trailIndex);
  }
  void zeroAltitudeUpdate(double variance) override { ekf_->zeroAltitudeUpdate(variance); }
  void orientationUpdate(const Eigen::Vector4d& orientation, double variance) override {
    ekf_->orientationUpdate(orientation, variance);
  }
  void getInertialState(Eigen::VectorXd& state, Eigen::MatrixXd& covariance) const override {
    ekf_->getInertialState(state, covariance);
  }
  void setInertialState(const Eigen::VectorXd& state, const Eigen::MatrixXd& covariance) override {
    ekf_->setInertialState(state, covariance);
  }
  double getTimeShift() const override { return ekf_->getTimeShift(); }
  double getTimeShiftVariance() const override { return ekf_->getTimeShiftVariance(); }
  void setTimeShift(double shift, double variance) override { ekf_->setTimeShift(shift, variance); }
  void translateToPosition(const Eigen::Vector3d& position) override {
    ekf_->translateToPosition(position);
  }
  void setPose(const Eigen::Vector3d& position,
               const Eigen::Vector4d& orientation,
               int trailIndex) override {
    ekf_->setPose(position, orientation, trailIndex);
  }
  void augmentCameraTrail(int dropSlot) override { ekf_->augmentCameraTrail(dropSlot); }
  void dropFirstTrailPose() override { ekf_->dropFirstTrailPose(); }
  Eigen::Vector3d getHybridMapPoint(int j) const override { return ekf_->getHybridMapPoint(j); }
  int getHybridMapPointIndex(int j) const override { return ekf_->getHybridMapPointIndex(j); }
  void conditionOnLastPose() override { ekf_->conditionOnLastPose(); }
  void clearImuBiasCovariance() override { ekf_->clearImuBiasCovariance(); }
  void normalizeQuaternions(bool currentOnly) override { ekf_->normalizeQuaternions(currentOnly); }
  void resetTime(double t) override { ekf_->resetTime(t); }
  bool isPositiveSemiDefinite() const override { return ekf_->isPositiveSemiDefinite(); }
  void setState(const Eigen::VectorXd& state) override { ekf_->setState(state); }
  void setCovariance(const Eigen::MatrixXd& covariance) override {
    ekf_->setCovariance(covariance);
  }
  bool getTime(double& t) const override { return ekf_->getTime(t); }
  int getPoseCount() const override { return ekf_->getPoseCount(); }
  // Hands on the inner filter's reference without copying, as covariance() and layout() do; a test
  // that compares before and after an update should take its own copy.
  const Eigen::VectorXd& state() const override { return ekf_->state(); }
  Eigen::MatrixXd getCovarianceCopy() const override { return ekf_->getCovarianceCopy(); }
  const Eigen::MatrixXd& covariance() const override { return ekf_->covariance(); }
  Eigen::MatrixXd getAugmentationMatrix() const override { return ekf_->getAugmentationMatrix(); }
  Eigen::MatrixXd getTransitionMatrix() const override { return ekf_->getTransitionMatrix(); }
  std::string printState() const override { return ekf_->printState(); }
  int getStateDimension() const override { return ekf_->getStateDimension(); }
  void setImuStationary(bool stationary) override { ekf_->setImuStationary(stationary); }
  bool isImuStationary() const override { return ekf_->isImuStationary(); }
  const EkfStateLayout& layout() const override { return ekf_->layout(); }

 private:
  // Sole owner of the real filter, which also makes the wrapper non-copyable. A virtual method
  // with a body added to EKF has to be forwarded here as well: otherwise it would compile, yet run
  // on the wrapper's own base part instead of this filter. The pointer doesn't pass constness on,
  // so the compiler won't stop a const method from calling a mutating one.
  std::unique_ptr<EKF> ekf_;
};

}  // namespace odometry::fixtures
