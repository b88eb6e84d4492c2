#pragma once

#include "slam/registration/module_parameters.hpp"

#include <memory>

namespace registration {

class ErrorMinimizer;

// "PointToPlaneWithCovErrorMinimizer": minimises the weighted squared distances of the reading
// points to the tangent planes of their reference points (reference normals needed), linearised
// in the rotation. With "force4DOF" 1 only the rotation about z (yaw) and the translation move.
// Its covariance is Censi's closed form for independent isotropic noise of "sensorStdDev" metres
// on every reading and reference point; with 4 DoF, roll and pitch rows and columns are 0.
std::unique_ptr<ErrorMinimizer> buildPointToPlaneWithCovErrorMinimizer(
    const ModuleParameters& parameters);

// "PointToPointWithCovErrorMinimizer": the rigid motion minimising the weighted squared distances
// between matched points (closed form), with Censi's covariance as above.
std::unique_ptr<ErrorMinimizer> buildPointToPointWithCovErrorMinimizer(
    const ModuleParameters& parameters);

}  // namespace registration
