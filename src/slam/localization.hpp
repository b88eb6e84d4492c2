#pragma once

#include <memory>

namespace cv {
class Mat;
}

namespace odometry {
struct SlamLoopClosureParameters;
}

namespace slam {

class LoopClosureDetector;
class Map;
struct Camera;
struct LoopClosureCandidate;

// Places a new key frame in a loaded map: asks the loop-closure detector to relocalize the
// pending key frame and, when it does, moves the key frame there and places its new map points
// again. Used on the SLAM thread only.
class Localization {
 public:
  virtual ~Localization() = default;

  // Relocalizes the pending key frame of `map` seen through `camera`; `candidate` receives the
  // detector's answer, whose matches the caller merges next. On success the key frame's `pose`
  // and `vioPose` become the estimate, its VIO prior is set and each of its pending map points is
  // placed again from its observation (committed ones stay, with a warning). False, changing
  // nothing and emptying the matches, when the detector finds no matches, when the estimate
  // turns the key frame's vertical axis further from its odometry orientation's than a loop
  // closure may (loopClosureKeyFrameMaxGravityDirectionChangeThreshold), or when no key frame is
  // pending.
  virtual bool localize(Map& map, const Camera& camera, LoopClosureCandidate& candidate) = 0;

  // The detector's debug image of `image`.
  virtual cv::Mat debugImage(const cv::Mat& image) = 0;

  // `detector` and `parameters` must outlive the localization.
  static std::unique_ptr<Localization> create(
      LoopClosureDetector& detector, const odometry::SlamLoopClosureParameters& parameters);
};

}  // namespace slam
