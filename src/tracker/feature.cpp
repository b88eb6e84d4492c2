/*
 * Maps each feature status to a string literal of equal width, so the result needs no freeing.
 */
#include "tracker/feature.hpp"

namespace tracker {

const char* featureStatusName(Feature::Status status) {
  switch (status) {
    case Feature::Status::NONE:
      return "none                ";
    // Capitals set apart the two statuses that isTracked accepts.
    case Feature::Status::TRACKED:
      return "TRACKED             ";
    case Feature::Status::TRACKED_PROMOTED:
      return "TRACKED (promoted)  ";
    case Feature::Status::FLOW:
      return "flow                ";
    case Feature::Status::RANSAC:
      return "ransac              ";
    case Feature::Status::FLOW_RANGE:
      return "flow range          ";
    case Feature::Status::RANGE:
      return "range               ";
    case Feature::Status::EPIPOLAR:
      return "epipolar            ";
    case Feature::Status::CULLED:
      return "culled              ";
    case Feature::Status::MASKED:
      return "masked              ";
  }
  // Reached only by a value outside the enumerators, such as 10 cast to Status; without a default
  // case, compilers can warn about an unhandled new status.
  return "unknown             ";
}

}  // namespace tracker
