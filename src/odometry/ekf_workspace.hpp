#pragma once

#include <Eigen/Core>

#include <algorithm>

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

// Work space the filter's operations share, resized in place so that repeated operations of one
// size do not allocate. Its contents mean nothing between operations. An operation hands parts of
// it to the one it calls (a measurement's H, R and residual to the Kalman update), which then uses
// the other parts only.
struct EkfWorkspace {
  // Every matrix starts at `dimension` square and every vector at `dimension`, zero.
  explicit EkfWorkspace(Eigen::Index dimension)
      : H(Eigen::MatrixXd::Zero(dimension, dimension)),
        R(Eigen::MatrixXd::Zero(dimension, dimension)),
        z(Eigen::VectorXd::Zero(dimension)),
        residual(Eigen::VectorXd::Zero(dimension)),
        gain(Eigen::MatrixXd::Zero(dimension, dimension)),
        scratch(Eigen::MatrixXd::Zero(dimension, dimension)),
        secondScratch(Eigen::MatrixXd::Zero(dimension, dimension)) {}

  Eigen::MatrixXd H;
  Eigen::MatrixXd R;
  Eigen::VectorXd z;
  Eigen::VectorXd residual;
  Eigen::MatrixXd gain;
  Eigen::MatrixXd scratch;
  Eigen::MatrixXd secondScratch;
};

}  // namespace odometry
