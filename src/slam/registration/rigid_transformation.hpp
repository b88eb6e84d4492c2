#pragma once

#include "slam/registration/module_parameters.hpp"

#include <memory>

namespace registration {

class Transformation;

// "RigidTransformation": rotations and translations. Valid: finite, the last row (0, 0, 0, 1),
// and a rotation block orthonormal within 1e-4 with determinant +1; corrected by projecting the
// block onto the nearest rotation. Moves the coordinates, and rotates the "normals" and
// "observationDirections" descriptors.
std::unique_ptr<Transformation> buildRigidTransformation(const ModuleParameters& parameters);

}  // namespace registration
