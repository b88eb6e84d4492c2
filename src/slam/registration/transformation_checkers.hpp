#pragma once

#include "slam/registration/module_parameters.hpp"

#include <memory>

namespace registration {

class TransformationChecker;

// "CounterTransformationChecker": ends the iterations after "maxIterationCount" steps.
std::unique_ptr<TransformationChecker> buildCounterTransformationChecker(
    const ModuleParameters& parameters);

// "DifferentialTransformationChecker": ends the iterations once, averaged over the last
// "smoothLength" steps, the rotation changed by less than "minDiffRotErr" radians and the
// translation by less than "minDiffTransErr" metres per step.
std::unique_ptr<TransformationChecker> buildDifferentialTransformationChecker(
    const ModuleParameters& parameters);

// "BoundTransformationChecker": throws ConvergenceError once the transform has turned more than
// "maxRotationNorm" radians or moved more than "maxTranslationNorm" metres from the initial one.
std::unique_ptr<TransformationChecker> buildBoundTransformationChecker(
    const ModuleParameters& parameters);

}  // namespace registration
