#pragma once

#include <array>
#include <cstdint>

namespace tracker {

// A tracked feature: a track id and up to two views, view 0 in the camera where the track lives
// and view 1 in the second camera of a stereo pair. Copied by value.
struct Feature {
  enum class Status : std::int32_t {
    NONE = 0,              // the view does not exist
    TRACKED = 1,           // detected, followed, or kept as an inlier
    TRACKED_PROMOTED = 2,  // a mono track that gained a stereo view
    FLOW = 3,              // optical flow failed
    RANSAC = 4,            // rejected as an outlier
    FLOW_RANGE = 5,        // flowed outside the image
    RANGE = 6,             // outside the detection region or the stereo overlap
    EPIPOLAR = 7,          // stereo match too far from its epipolar curve
    CULLED = 8,            // crowded another track or exceeded the mono-track quota
    MASKED = 9,            // inside a masked rectangle
  };

  // -1 while the record is only a detection.
  std::int32_t id = -1;
  // Per view, the index of the frame in the frame set's frames to track; -1: no such view.
  std::array<std::int32_t, 2> cameras = {-1, -1};
  std::array<Status, 2> status = {Status::NONE, Status::NONE};
  // Per view, pixel x and y; -1 where absent.
  std::array<std::array<float, 2>, 2> pixels = {{{-1.0f, -1.0f}, {-1.0f, -1.0f}}};
  // Metres from the seeing camera's centre to the track's point; negative: unknown.
  float depth = -1.0f;
  // Frame sets the track has survived, up to `cameraTrailLength`.
  std::uint64_t age = 0;
  // The frameIndex of the frame set in which the record was last written; -1 before.
  std::int32_t frameIndex = -1;

  // TRACKED and TRACKED_PROMOTED, and only these, count as tracked.
  static bool isTracked(Status status) {
    return status == Status::TRACKED || status == Status::TRACKED_PROMOTED;
  }
  // Both views tracked.
  bool isStereo() const { return isTracked(status[0]) && isTracked(status[1]); }
  // View 0 tracked, view 1 not.
  bool isMono() const { return isTracked(status[0]) && !isTracked(status[1]); }
};

// The display name of `status`, padded with blanks to 20 characters for aligned columns.
const char* featureStatusName(Feature::Status status);

}  // namespace tracker
