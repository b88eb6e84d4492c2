#pragma once

#include "tracker/debug_visualizer.hpp"

#include "support/simulator.hpp"
#include <Eigen/Core>

#include <cstddef>
#include <map>
#include <vector>

namespace tracker {
struct Feature;
struct FrameSet;
}  // namespace tracker

// How well the tracker's own pixels fit the true geometry: every track's observations over a
// window of frames triangulated with the true camera poses and reprojected. What is left is what
// the images and the tracker put into the pixels (noise, blur, drift along a track, a convention
// between how a frame is formed and read), with no filter error in it; the visual update's own
// residuals add the filter's pose errors to it.
class TrackResidualRecorder final : public odometry::DebugVisualizer {
 public:
  void setTrackingStatus(int) override {}
  void addOutputPose(double, const Eigen::Vector3d&, const Eigen::Vector4d&) override {}
  void addOutputRates(const Eigen::Vector3f&, const Eigen::Vector3f&) override {}
  void addTrackedFrame(const odometry::StateView& view,
                       const tracker::FrameSet& frameSet,
                       double time) override;
  void addTrackerFeatures(const std::vector<tracker::Feature>& features) override;

  // Prints, over windows of up to `window` frames ending from `settled` seconds on, the quantiles
  // of the residual deviations (pixels, over 2n − 3 degrees of freedom) of each window's track,
  // from the first camera's views alone and with the second camera's.
  void print(const sim::Simulator& simulator, double settled, std::size_t window) const;

 private:
  struct Observation {
    int camera = 0;
    Eigen::Vector2d pixel;
  };
  // Per frame set index (the synchroniser's count): the views of each track id.
  std::map<int, std::map<int, std::vector<Observation>>> views_;
  // Frame set index to the simulator's frame index.
  std::map<int, int> frameNumbers_;
};
