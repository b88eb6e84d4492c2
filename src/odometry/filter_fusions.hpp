#pragma once

namespace odometry {

class ExternalPoseFusion;
class GnssFusion;
class VisualUpdate;

// The back end's fusions a SLAM step draws on: external poses and GNSS fixes go into its input as
// a pose prior, and its applied result drives the filter through the visual update. The
// referenced objects must outlive the record.
struct FilterFusions {
  ExternalPoseFusion* externalPoses;  // may be null
  GnssFusion* gnss;                   // may be null
  VisualUpdate& visualUpdate;
};

}  // namespace odometry
