#pragma once

#include "slam/registration/module_parameters.hpp"

#include <memory>

namespace registration {

class DataPointsFilter;

// "SpectralDecompositionDataPointsFilter": the structure tensor (covariance) of each point's "k"
// nearest points within "radius" metres gives its "normals" (the axis of least spread; zero with
// fewer than 3 such points). Regions denser than "k" points per "radius" are thinned: of the
// points whose k nearest all lie within the radius, one is kept per radius / sqrt(k) (first in
// column order wins); sparser points all stay. With "keepLambdas" the tensor's eigenvalues
// (ascending) become "lambdas", with "keepTensors" the tensor itself "tensors" (9 rows,
// column-major), with "keepLabels" the dominant structure "labels" (1 scattered, 2 curve,
// 3 surface).
std::unique_ptr<DataPointsFilter> buildSpectralDecompositionFilter(
    const ModuleParameters& parameters);

}  // namespace registration
