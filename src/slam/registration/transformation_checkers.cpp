/*
 * Three tests that steer an iterative registration: one counts steps, one watches how small the
 * recent steps have become, and one limits the distance from the starting transform. Each is
 * primed by `init`, which sets or clears the state the test compares against, and then takes one
 * `check` per step with the current transform. A true result asks for another step and false ends
 * the iterations, while the bound test never returns false and reports through an exception.
 */
#include "slam/registration/transformation_checkers.hpp"

#include "slam/registration/modules.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <deque>
#include <numeric>

namespace registration {

namespace {

// Angle of the rotation from a's to b's rotation block, radians.
float rotationAngle(const Transform& a, const Transform& b) {
  // The transpose of a rotation is its inverse, so this product is the turn that leads from a to
  // b.
  const Eigen::Matrix3f relative = a.topLeftCorner<3, 3>().transpose() * b.topLeftCorner<3, 3>();
  // The trace of a rotation by t is 1 + 2 cos t, so a trace of 3 gives cosine 1 and angle 0.
  // Rounding can push the quotient just past 1, where acos would return NaN, hence the clamp.
  const float cosine = std::clamp((relative.trace() - 1.0f) / 2.0f, -1.0f, 1.0f);
  return std::acos(cosine);
}

float translationDistance(const Transform& a, const Transform& b) {
  return (a.topRightCorner<3, 1>() - b.topRightCorner<3, 1>()).norm();
}

class CounterChecker final : public TransformationChecker {
 public:
  explicit CounterChecker(const ParameterReader& reader)
      : maxCount_(reader.integer("maxIterationCount")) {
    // A limit of 0 or less would act just like 1, because `count_` is already 1 at the first
    // comparison.
    if (maxCount_ < 1) {
      throw std::invalid_argument(
          "CounterTransformationChecker needs maxIterationCount of 1 or more, not " +
          std::to_string(maxCount_));
    }
  }
  void init(const Transform&) override { count_ = 0; }
  // The increment comes before the comparison: with a limit of 40, calls 1 to 39 return true and
  // call 40 returns false.
  bool check(const Transform&) override { return ++count_ < maxCount_; }

 private:
  const std::int64_t maxCount_;
  std::int64_t count_ = 0;
};

class DifferentialChecker final : public TransformationChecker {
 public:
  explicit DifferentialChecker(const ParameterReader& reader)
      : minRotation_(reader.real("minDiffRotErr")),
        minTranslation_(reader.real("minDiffTransErr")),
        smoothLength_(reader.integer("smoothLength")) {
    // With 0 the windows would be emptied on each call and average 0/0 to NaN; a negative length
    // would become a huge size_t that the windows never reach. Either way `check` could not return
    // false.
    if (smoothLength_ < 1) {
      throw std::invalid_argument(
          "DifferentialTransformationChecker needs smoothLength of 1 or more, not " +
          std::to_string(smoothLength_));
    }
  }

  void init(const Transform& initial) override {
    previous_ = initial;
    rotations_.clear();
    translations_.clear();
  }

  bool check(const Transform& current) override {
    // Measured against the transform of the previous call, or the initial one on the first call,
    // so each entry is the size of a single step.
    rotations_.push_back(rotationAngle(previous_, current));
    translations_.push_back(translationDistance(previous_, current));
    previous_ = current;
    const auto length = static_cast<std::size_t>(smoothLength_);
    if (rotations_.size() > length) {
      rotations_.pop_front();
      translations_.pop_front();
    }
    // Until the windows are full there is no average to judge; with a length of 3 the third call
    // is the first that can stop.
    if (rotations_.size() < length) return true;
    const float rotation = std::accumulate(rotations_.begin(), rotations_.end(), 0.0f) / length;
    const float translation =
        std::accumulate(translations_.begin(), translations_.end(), 0.0f) / length;
    // Both averages must be strictly below their limits. Rotations of 0.002, 0.0005 and 0.0002
    // average 0.0009, which passes a limit of 0.001, yet a translation average at its limit still
    // keeps the iterations going.
    return !(rotation < minRotation_ && translation < minTranslation_);
  }

 private:
  const float minRotation_;
  const float minTranslation_;
  const std::int64_t smoothLength_;
  Transform previous_ = Transform::Identity();
  std::deque<float> rotations_;
  std::deque<float> translations_;
};

class BoundChecker final : public TransformationChecker {
 public:
  explicit BoundChecker(const ParameterReader& reader)
      : maxRotation_(reader.real("maxRotationNorm")),
        maxTranslation_(reader.real("maxTranslationNorm")) {}

  void init(const Transform& initial) override { initial_ = initial; }

  bool check(const Transform& current) override {
    // Compared with the initial transform rather than the last one, so many small steps in one
    // direction add up and opposite ones cancel.
    const float rotation = rotationAngle(initial_, current);
    const float translation = translationDistance(initial_, current);
    if (rotation > maxRotation_ || translation > maxTranslation_) {
      throw ConvergenceError("transformation moved past its bound: " + parameterText(rotation) +
                             " rad, " + parameterText(translation) + " m");
    }
    return true;
  }

 private:
  const float maxRotation_;
  const float maxTranslation_;
  Transform initial_ = Transform::Identity();
};

}  // namespace

std::unique_ptr<TransformationChecker> buildCounterTransformationChecker(
    const ModuleParameters& parameters) {
  return std::make_unique<CounterChecker>(
      ParameterReader("CounterTransformationChecker", parameters, {{"maxIterationCount", "40"}}));
}

std::unique_ptr<TransformationChecker> buildDifferentialTransformationChecker(
    const ModuleParameters& parameters) {
  return std::make_unique<DifferentialChecker>(ParameterReader(
      "DifferentialTransformationChecker",
      parameters,
      {{"minDiffRotErr", "0.001"}, {"minDiffTransErr", "0.001"}, {"smoothLength", "3"}}));
}

std::unique_ptr<TransformationChecker> buildBoundTransformationChecker(
    const ModuleParameters& parameters) {
  return std::make_unique<BoundChecker>(
      ParameterReader("BoundTransformationChecker",
                      parameters,
                      {{"maxRotationNorm", "1"}, {"maxTranslationNorm", "1"}}));
}

}  // namespace registration
