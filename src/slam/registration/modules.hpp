#pragma once

#include "slam/registration/data_points.hpp"

#include <Eigen/Core>

#include <cstddef>
#include <stdexcept>
#include <string>

// The building blocks of an iterative-closest-point chain. Every module is made by name from
// text parameters through the registry (registry.hpp); its settings are fixed from then on. A
// module keeps per-run state (a matcher's index, a minimiser's last covariance, a checker's
// history), so one chain and its modules serve one thread at a time.
namespace registration {

// Homogeneous 4x4 transform [R t; 0 0 0 1], single precision.
using Transform = Eigen::Matrix4f;

// The iterations cannot reach a sound solution (a checker's bound was exceeded).
class ConvergenceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A transform is not rigid or holds a non-finite value.
class TransformationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// For each reading point, its nearest reference point.
struct Matches {
  static constexpr int kNone = -1;
  Eigen::VectorXf squaredDistances;  // infinity where there is no match
  Eigen::VectorXi ids;               // reference column, or kNone
};

// Changes a cloud: downsampling, normals and other descriptors.
class DataPointsFilter {
 public:
  virtual ~DataPointsFilter() = default;
  virtual void filter(DataPoints& cloud) = 0;
};

class Matcher {
 public:
  virtual ~Matcher() = default;
  // Indexes `reference` (copied) for the following queries.
  virtual void init(const DataPoints& reference) = 0;
  // Matches every point of `reading` against the indexed reference.
  virtual Matches findClosests(const DataPoints& reading) const = 0;
};

// Weighs matches: 0 drops one, 1 keeps it whole. The chain multiplies the weights of its filters.
class OutlierFilter {
 public:
  virtual ~OutlierFilter() = default;
  virtual Eigen::VectorXf compute(const DataPoints& reading,
                                  const DataPoints& reference,
                                  const Matches& matches) const = 0;
};

// Matched pairs with a non-zero weight, as the error minimisers read them.
struct MatchedPoints {
  Eigen::Matrix3Xf reading;
  Eigen::Matrix3Xf reference;
  Eigen::Matrix3Xf referenceNormals;  // empty when the reference carries none
  Eigen::VectorXf weights;
};

// One step of the iterations: the transform that, applied to the reading points, best aligns
// them with their reference points.
class ErrorMinimizer {
 public:
  virtual ~ErrorMinimizer() = default;
  // std::invalid_argument when the pairs lack what the minimiser needs (normals).
  virtual Transform compute(const MatchedPoints& pairs) = 0;
  // Covariance of the last step's 6 parameters, rotation (rad) then translation (m); NaN where
  // the pairs did not constrain the step.
  virtual Eigen::Matrix<float, 6, 6> covariance() const = 0;
};

// Decides when the iterations end; may throw ConvergenceError.
class TransformationChecker {
 public:
  virtual ~TransformationChecker() = default;
  virtual void init(const Transform& initial) = 0;
  // False once the iterations should end.
  virtual bool check(const Transform& current) = 0;
};

// Moves clouds by transforms of its kind.
class Transformation {
 public:
  virtual ~Transformation() = default;
  virtual bool checkParameters(const Transform& transform) const = 0;
  // The nearest transform of this kind.
  virtual Transform correctParameters(const Transform& transform) const = 0;
  // Coordinates and direction descriptors moved; TransformationError when `transform` is not of
  // this kind.
  virtual DataPoints compute(const DataPoints& cloud, const Transform& transform) const = 0;
};

// Sees how the chain spends its time.
class Inspector {
 public:
  virtual ~Inspector() = default;
  virtual void addTiming(const std::string& stage, double milliseconds) = 0;
  // At the end of every run of the chain.
  virtual void finish(std::size_t iterationCount) = 0;
};

}  // namespace registration
