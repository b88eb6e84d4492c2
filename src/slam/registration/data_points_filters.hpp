#pragma once

#include "slam/registration/module_parameters.hpp"

#include <memory>

namespace registration {

class DataPointsFilter;

// "OctreeGridDataPointsFilter": splits the cloud's bounding cube into octants while a node holds
// more than one point and its edge exceeds "maxSizeByNode" (metres); each leaf keeps its first
// point (lowest column), and the kept points stay in their order. "buildParallel" is accepted;
// the octree is always built on the calling thread.
std::unique_ptr<DataPointsFilter> buildOctreeGridFilter(const ModuleParameters& parameters);

// "SurfaceNormalDataPointsFilter": the "normals" descriptor from the principal axes of each
// point's "knn" nearest points (itself included) within "maxDist" metres: the axis of least
// spread, of unit length, or zero when fewer than 3 points are that near.
std::unique_ptr<DataPointsFilter> buildSurfaceNormalFilter(const ModuleParameters& parameters);

// "ObservationDirectionDataPointsFilter": the "observationDirections" descriptor, from each point
// to the sensor at ("x", "y", "z").
std::unique_ptr<DataPointsFilter> buildObservationDirectionFilter(
    const ModuleParameters& parameters);

// "OrientNormalsDataPointsFilter": flips each normal to face its observation direction (with
// "towardCenter" 1, else away from it). std::invalid_argument when either descriptor is missing.
std::unique_ptr<DataPointsFilter> buildOrientNormalsFilter(const ModuleParameters& parameters);

}  // namespace registration
