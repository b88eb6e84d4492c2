#pragma once

#include "slam/registration/module_parameters.hpp"

#include <memory>

namespace registration {

class Matcher;
class OutlierFilter;

// "KDTreeMatcher": each reading point's nearest reference point within "maxDist" metres
// (inclusive); farther points get no match.
std::unique_ptr<Matcher> buildKdTreeMatcher(const ModuleParameters& parameters);

// "TrimmedDistOutlierFilter": weight 1 for the closest "ratio" share (0 < ratio <= 1) of the
// matches, the share rounded up, ties at its limit kept too; 0 for the rest and for points
// without a match.
std::unique_ptr<OutlierFilter> buildTrimmedDistOutlierFilter(const ModuleParameters& parameters);

// "SurfaceNormalOutlierFilter": weight 1 where the reading and the reference normal, sign
// ignored, lie within "maxAngle" radians of each other; 0 otherwise, for zero normals and for
// points without a match. std::invalid_argument when a cloud has no "normals".
std::unique_ptr<OutlierFilter> buildSurfaceNormalOutlierFilter(const ModuleParameters& parameters);

}  // namespace registration
