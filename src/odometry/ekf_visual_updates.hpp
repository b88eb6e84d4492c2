#pragma once

#include "odometry/ekf_state.hpp"
#include "odometry/factored_jacobian.hpp"
#include "odometry/measurement_gate.hpp"
#include "odometry/relinearization.hpp"

#include <Eigen/Core>
#include <Eigen/Eigenvalues>

namespace odometry {

class EkfKalmanUpdate;

// The updates with camera measurements: their gating, the visual update alone, iterated, and the
// least noise that bounds its step, with the contracts of the same operations of `EKF`.
//
// Threads: the thread that processes samples only; nothing locks.
class EkfVisualUpdates : private EkfStateAccess {
 public:
  // `state` and `kalman` must outlive the updates.
  EkfVisualUpdates(EkfState& state, EkfKalmanUpdate& kalman);

  int testMeasurement(const Eigen::Ref<const Eigen::MatrixXd>& H,
                      const Eigen::Ref<const Eigen::VectorXd>& predicted,
                      const Eigen::Ref<const Eigen::VectorXd>& measured,
                      double sigma,
                      double rmsThreshold);
  int testFactoredMeasurement(const Eigen::Ref<const Eigen::MatrixXd>& H,
                              const FactoredJacobian& factors,
                              const Eigen::Ref<const Eigen::VectorXd>& predicted,
                              const Eigen::Ref<const Eigen::VectorXd>& measured,
                              const MeasurementGate& gate);
  void visualUpdate(const Eigen::Ref<const Eigen::MatrixXd>& H,
                    const Eigen::Ref<const Eigen::VectorXd>& predicted,
                    const Eigen::Ref<const Eigen::VectorXd>& measured,
                    double sigma);
  double boundedVisualNoise(const Eigen::Ref<const Eigen::MatrixXd>& H,
                            const Eigen::Ref<const Eigen::VectorXd>& predicted,
                            const Eigen::Ref<const Eigen::VectorXd>& measured,
                            double sigma,
                            double maxDeviations);
  bool iteratedVisualUpdate(Eigen::MatrixXd& H,
                            Eigen::VectorXd& predicted,
                            const Eigen::Ref<const Eigen::VectorXd>& measured,
                            double sigma,
                            const Relinearization& relinearization);

 private:
  // testMeasurement, with the products from `factors` when given.
  int gateMeasurement(const Eigen::Ref<const Eigen::MatrixXd>& H,
                      const FactoredJacobian* factors,
                      const Eigen::Ref<const Eigen::VectorXd>& predicted,
                      const Eigen::Ref<const Eigen::VectorXd>& measured,
                      const MeasurementGate& gate);
  // R set to sigma² I in the filter's units for `rows` rows, the residual reserved for as many.
  Eigen::Block<Eigen::MatrixXd> visualNoise(Eigen::Index rows, double sigma);

  EkfKalmanUpdate& kalman_;

  Eigen::VectorXd prior_;  // the state an iterated update starts every step from
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> boundEigen_;  // of H P Hᵀ, for the bounded noise
};

}  // namespace odometry
