#pragma once

#include "slam/optimizer/noise_parameters.hpp"
#include "slam/optimizer/problem_adapter.hpp"

#include <memory>

namespace ceres {
class CostFunction;
}

namespace slam::optimization {

// One IMU sample integrated with the Euler method over one step between the inertial states i and
// j, on (position i, orientation i, speed and biases i, position j, orientation j, speed and
// biases j); speed and biases is (world velocity, gyroscope bias, accelerometer bias). Fifteen
// residuals in double precision, whitened by `noise`:
//   position  (p_j − p_i − dt·v_i)·w_p/dt            (first order: no acceleration term)
//   velocity  ((v_j − v_i)/dt − R(q_j)·(f − b_a,i) + (0, 0, g))·w_a
//   rotation  (Log(q_i* ⊗ q_j) − (ω − b_g,i)·dt)·w_g/dt
//   biases    (b_a,j − b_a,i)/σ_ba, (b_g,j − b_g,i)/σ_bg
// dt and the bias walk sigmas must be positive. The term keeps the address of `noise`, which must
// outlive it; it returns a new cost function for the problem to own.
std::unique_ptr<ceres::CostFunction> createImuFactor(
    const ProblemAdapter::ResidualBlock::ImuFactor::Measurement& measurement,
    const NoiseParameters::Imu& noise);

}  // namespace slam::optimization
