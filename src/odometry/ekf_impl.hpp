#pragma once

// The filter's implementation class, shared by the ekf*.cpp units only (construction and state in
// ekf.cpp, propagation in ekf_propagation.cpp, updates in ekf_updates.cpp, the camera trail in
// ekf_trail.cpp). Nothing outside those units includes it.

#include "odometry/ekf.hpp"
#include "odometry/ekf_inertial.hpp"
#include "odometry/ekf_state_layout.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace odometry {

// Grows a work matrix to at least rows x cols; operations then work on its top-left block, so
// alternating update sizes do not reallocate.
inline void reserveWork(Eigen::MatrixXd& work, Eigen::Index rows, Eigen::Index cols) {
  if (work.rows() >= rows && work.cols() >= cols) return;
  work.resize(std::max(rows, work.rows()), std::max(cols, work.cols()));
}

inline void reserveWork(Eigen::VectorXd& work, Eigen::Index size) {
  if (work.size() < size) work.resize(size);
}

// Rows [first, first + count) of a 0/1 matrix with one nonzero per row, in columns source,
// source + 1, ...; source -1: the rows are zero.
struct TrailRun {
  int first;
  int count;
  int source;
};

class EkfImpl final : public EKF {
 public:
  explicit EkfImpl(const OdometryParameters& parameters);

  void initializeOrientation(const Eigen::Vector3d& acc, double variance) override;
  void predict(const Eigen::Vector3d& gyro, const Eigen::Vector3d& acc, double t) override;

  Eigen::Vector3d getPosition() const override;
  Eigen::Vector3d getVelocity() const override;
  Eigen::Vector4d getOrientation() const override;
  Eigen::Vector3d getBGA() const override;
  Eigen::Vector3d getBAA() const override;
  Eigen::Vector3d getBAT() const override;
  Eigen::Vector3d getBGAVariance() const override;
  Eigen::Vector3d getBAAVariance() const override;
  Eigen::Vector3d getBATVariance() const override;
  Eigen::Matrix3d getPositionCovariance() const override;
  Eigen::Matrix3d getVelocityCovariance() const override;
  int getCameraTrailLength() const override;
  Eigen::Vector3d getTrailPosition(int i) const override;
  Eigen::Vector4d getTrailOrientation(int i) const override;
  double getTrailTime(int i) const override;
  double getSpeed() const override;
  double getHorizontalSpeed() const override;

  void velocityUpdate(const Eigen::Vector3d& velocity, double variance) override;
  void zeroVelocityUpdate(double variance, double vibrationVariance) override;
  bool consistentZeroVelocityUpdate(double variance,
                                    double vibrationVariance,
                                    RestInnovations& rest) override;
  void decayingZeroVelocityUpdate(double vibrationVariance) override;
  void gyroBiasUpdate(const Eigen::Vector3d& bias, double variance) override;
  void pseudoVelocityUpdate(double targetSpeed, double variance) override;
  void positionUpdate(const Eigen::Vector3d& position, int trailIndex, double variance) override;
  void positionCovarianceUpdate(const Eigen::Vector3d& position,
                                const Eigen::Matrix3d& covariance,
                                int trailIndex) override;
  void zeroAltitudeUpdate(double variance) override;
  void orientationUpdate(const Eigen::Vector4d& orientation, double variance) override;
  void poseUpdates(const std::vector<PoseMeasurement>& poses,
                   bool includeOrientation,
                   double variance) override;
  void relativePoseUpdates(const std::vector<PoseMeasurement>& poses,
                           bool includeOrientation,
                           double variance) override;
  void relativePoseUpdate(const RelativePoseMeasurement& measurement,
                          int referenceTrailIndex) override;
  void relativePoseUpdate(const RelativePoseMeasurement& measurement,
                          const Eigen::Vector3d& referencePosition,
                          const Eigen::Vector4d& referenceOrientation,
                          const Eigen::Matrix<double, 7, 7>& referenceCovariance) override;

  void getInertialState(Eigen::VectorXd& state, Eigen::MatrixXd& covariance) const override;
  void setInertialState(const Eigen::VectorXd& state, const Eigen::MatrixXd& covariance) override;
  double getTimeShift() const override;
  double getTimeShiftVariance() const override;
  void setTimeShift(double shift, double variance) override;
  void setTimeShiftEstimated(bool estimated) override;
  void translateToPosition(const Eigen::Vector3d& position) override;
  void setPose(const Eigen::Vector3d& position,
               const Eigen::Vector4d& orientation,
               int trailIndex) override;
  int testMeasurement(const Eigen::Ref<const Eigen::MatrixXd>& H,
                      const Eigen::Ref<const Eigen::VectorXd>& predicted,
                      const Eigen::Ref<const Eigen::VectorXd>& measured,
                      double sigma,
                      double rmsThreshold) override;
  int testFactoredMeasurement(const Eigen::Ref<const Eigen::MatrixXd>& H,
                              const FactoredJacobian& factors,
                              const Eigen::Ref<const Eigen::VectorXd>& predicted,
                              const Eigen::Ref<const Eigen::VectorXd>& measured,
                              double sigma,
                              double rmsThreshold) override;
  void visualUpdate(const Eigen::Ref<const Eigen::MatrixXd>& H,
                    const Eigen::Ref<const Eigen::VectorXd>& predicted,
                    const Eigen::Ref<const Eigen::VectorXd>& measured,
                    double sigma) override;
  double boundedVisualNoise(const Eigen::Ref<const Eigen::MatrixXd>& H,
                            const Eigen::Ref<const Eigen::VectorXd>& predicted,
                            const Eigen::Ref<const Eigen::VectorXd>& measured,
                            double sigma,
                            double maxDeviations) override;
  bool iteratedVisualUpdate(Eigen::MatrixXd& H,
                            Eigen::VectorXd& predicted,
                            const Eigen::Ref<const Eigen::VectorXd>& measured,
                            double sigma,
                            int relinearizations,
                            const Relinearization& relinearize) override;

  void augmentCameraTrail(int dropSlot) override;
  void dropFirstTrailPose() override;
  Eigen::Vector3d getHybridMapPoint(int j) const override;
  void setHybridMapPoint(int j, const Eigen::Vector3d& point) override;
  int getHybridMapPointIndex(int j) const override;
  void conditionOnLastPose() override;
  void clearImuBiasCovariance() override;
  void normalizeQuaternions(bool currentOnly) override;
  void resetTime(double t) override;
  bool isPositiveSemiDefinite() const override;
  void symmetrizeCovariance() override;
  void setState(const Eigen::VectorXd& state) override;
  void setCovariance(const Eigen::MatrixXd& covariance) override;
  bool getTime(double& t) const override;
  int getPoseCount() const override;
  const Eigen::VectorXd& state() const override;
  Eigen::MatrixXd getCovarianceCopy() const override;
  const Eigen::MatrixXd& covariance() const override;
  Eigen::MatrixXd getAugmentationMatrix() const override;
  Eigen::MatrixXd getTransitionMatrix() const override;
  std::string printState() const override;
  int getStateDimension() const override;
  void setImuStationary(bool stationary) override;
  bool isImuStationary() const override;
  const EkfStateLayout& layout() const override;

 private:
  int index(EkfVariable v) const { return layout_.index(v); }
  double currentTime() const;

  // Core linear update z = H x (H: m x n, the leading n state entries) with noise R.
  void update(const Eigen::Ref<const Eigen::VectorXd>& z,
              const Eigen::Ref<const Eigen::MatrixXd>& H,
              const Eigen::Ref<const Eigen::MatrixXd>& R);
  // Kalman step from an explicit residual; the covariance in Joseph form when `joseph` is set.
  void applyResidual(const Eigen::Ref<const Eigen::MatrixXd>& H,
                     const Eigen::Ref<const Eigen::VectorXd>& residual,
                     const Eigen::Ref<const Eigen::MatrixXd>& R,
                     bool joseph);
  void applyGain(const Eigen::Ref<const Eigen::MatrixXd>& H,
                 const Eigen::Ref<const Eigen::VectorXd>& residual,
                 const Eigen::Ref<const Eigen::MatrixXd>& R,
                 bool joseph);
  // R_ set to sigma² I in the filter's units for `rows` rows, residual_ reserved for as many.
  Eigen::Block<Eigen::MatrixXd> visualNoise(Eigen::Index rows, double sigma);
  // x += K residual, the covariance untouched.
  void stepState(const Eigen::Ref<const Eigen::MatrixXd>& H,
                 const Eigen::Ref<const Eigen::VectorXd>& residual,
                 const Eigen::Ref<const Eigen::MatrixXd>& R);
  // P Hᵀ, the lower triangle of H (P Hᵀ)_n and the factorisation of S = H P Hᵀ + R, left in the
  // work members. With `remember` the products stay marked as those of H and the current
  // covariance, so a following call with the same H before the covariance changes takes them from
  // there instead of multiplying again.
  void computeInnovationCovariance(const Eigen::Ref<const Eigen::MatrixXd>& H,
                                   const Eigen::Ref<const Eigen::MatrixXd>& R,
                                   bool remember = false);
  // The chi-square gate from the factors of H with R = `variance` I: builds P Hᵀ, the lower
  // triangle of H P Hᵀ and the Cholesky factor of S one row at a time, with v = L⁻¹ y alongside,
  // and stops as soon as noiseScale² |v|² passes `limit` (true: rejected). A measurement that
  // reaches the last row leaves the products remembered as those of H.
  bool factoredGateRejects(const Eigen::Ref<const Eigen::MatrixXd>& H,
                           const FactoredJacobian& factors,
                           const Eigen::Ref<const Eigen::VectorXd>& y,
                           double variance,
                           double limit);
  // Factors S = S_ + R (`addNoise` adds R to the lower triangle of its argument): the Cholesky
  // factor L in the lower triangle of `factor_`, or, when S is not numerically positive definite,
  // the pivoting LDLᵀ factorisation.
  template <typename AddNoise>
  void factorInnovation(Eigen::Index m, const AddNoise& addNoise);
  // yᵀ S⁻¹ y with the last factorisation.
  double innovationDistance(const Eigen::Ref<const Eigen::VectorXd>& y);
  // w = S⁻¹ y with the factors of the last computeInnovationCovariance.
  void solveInnovation(const Eigen::Ref<const Eigen::VectorXd>& y,
                       Eigen::Ref<Eigen::VectorXd> w) const;
  // testMeasurement, with the products from `factors` when given.
  int gateMeasurement(const Eigen::Ref<const Eigen::MatrixXd>& H,
                      const FactoredJacobian* factors,
                      const Eigen::Ref<const Eigen::VectorXd>& predicted,
                      const Eigen::Ref<const Eigen::VectorXd>& measured,
                      double sigma,
                      double rmsThreshold);
  // P := (I - K [H 0]) P (I - K [H 0])ᵀ + K R Kᵀ, with K in `gain_` and P Hᵀ in `PHt_`.
  void josephCovarianceUpdate(const Eigen::Ref<const Eigen::MatrixXd>& H,
                              const Eigen::Ref<const Eigen::MatrixXd>& R);
  // The measured quaternion, or its negative when that is nearer to the state's quaternion at
  // `stateIndex` (ties take the negative).
  Eigen::Vector4d signedQuaternion(const Eigen::Vector4d& measured, int stateIndex) const;
  // The Kalman step of a relative pose residual h with noise `noise` (plain), H's current-pose
  // columns from the last seven of `jacobian`; H must already hold any other columns (zero
  // elsewhere). Renormalises every orientation and symmetrises.
  void applyRelativePose(const Eigen::Matrix<double, 6, 1>& residual,
                         const Eigen::Matrix<double, 6, 14>& jacobian,
                         Eigen::Index columns,
                         const Eigen::Matrix<double, 6, 6>& noise);
  void stationaryReleaseUpdate();
  // Adds `variance` (plain) to each velocity entry's variance alone; nothing when not positive.
  void addVibrationVariance(double variance);
  // Around an update: what the update may change of the time shift, and putting back or bounding
  // it afterwards.
  struct TimeShiftGuard {
    double shift = 0.0;
    double variance = 0.0;
  };
  TimeShiftGuard guardTimeShift() const;
  void restrainTimeShift(const TimeShiftGuard& guard);
  // Every write of P_ calls this, so remembered products of an older covariance are not reused.
  void covarianceChanged() { ++covarianceRevision_; }
  void buildTrailRuns();
  // x := A x and P := A P Aᵀ for the 0/1 matrix A given by its runs.
  void moveTrail(const std::vector<TrailRun>& runs);

  const OdometryParameters& parameters_;
  std::unique_ptr<EKFInertialBase> propagation_;
  double noiseScaleSquared_;
  EkfStateLayout layout_;
  int camPoseCount_;
  int hybridMapEntryCount_;
  int stateDimension_;
  Eigen::Vector3d stationaryAccIntegral_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d stationaryGyroIntegral_ = Eigen::Vector3d::Zero();
  Eigen::VectorXd x_;
  Eigen::MatrixXd P_;

  // Work space, resized in place so that repeated operations of one size do not allocate.
  Eigen::MatrixXd H_;
  Eigen::MatrixXd PHt_;  // P Hᵀ, d x m
  Eigen::MatrixXd gain_;
  Eigen::VectorXd z_;
  Eigen::MatrixXd scratch_;
  Eigen::MatrixXd secondScratch_;
  Eigen::MatrixXd S_;       // lower triangle of H P Hᵀ, without the noise
  Eigen::MatrixXd factor_;  // lower triangle: L of S = L Lᵀ
  bool choleskyFactored_ = false;
  Eigen::LDLT<Eigen::MatrixXd> innovationFactorisation_;  // when S is not positive definite
  Eigen::MatrixXd R_;
  Eigen::VectorXd residual_;
  Eigen::VectorXd prior_;  // the state an iterated update starts every step from
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> boundEigen_;  // of H P Hᵀ, for the bounded noise
  // The H and covariance revision of the products in `PHt_` and `S_`, when remembered (a gated
  // measurement is usually applied right after its test, with the same H and covariance).
  std::uint64_t covarianceRevision_ = 0;
  bool productRemembered_ = false;
  std::uint64_t rememberedRevision_ = 0;
  Eigen::MatrixXd rememberedH_;
  Eigen::Matrix<double, Eigen::Dynamic, 3> pointCovariance_;  // P Ξᵀ
  Eigen::Matrix3d pointVariance_;                             // Ξ P Ξᵀ
  Eigen::Matrix<double, 3, Eigen::Dynamic> pointProjection_;  // Ξ P Hᵀ
  Eigen::MatrixXd gateFactor_;    // the factored gate's Lᵀ, upper triangle
  Eigen::VectorXd gateSolution_;  // the factored gate's L⁻¹ y

  std::vector<std::vector<TrailRun>> augmentationRuns_;  // per dropped slot
  std::vector<TrailRun> dropFirstRuns_;
  Eigen::MatrixXd movedCovariance_;  // work space of moveTrail

  std::vector<double> trailTimeStamps_;  // newest first
  double elapsedTime_ = 0.0;
  double lastDecayingZeroVelocityTime_ = -1.0;
  bool imuStationary_ = false;
  bool wasImuStationary_ = false;
  bool zeroVelocityUpdateApplied_ = false;
  bool timeShiftEstimated_ = true;
  double timeShiftBound_;  // seconds either side of zero
  double stationaryDuration_ = 0.0;
  double lastSampleTime_ = -1.0;
  double timeOrigin_ = -1.0;
  bool notStarted_ = true;
};

}  // namespace odometry
