/*
 * Runs pyramidal Lucas-Kanade between two prebuilt pyramids and turns its end positions and found
 * flags into feature statuses. Each call picks a parameter block, copies it into the settings,
 * lets the flow object fill positions and flags, then classifies the points.
 */
#include "tracker/optical_flow.hpp"

#include "codegen/tracker_optical_flow_parameters.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/lucas_kanade_flow.hpp"

#include <opencv2/core.hpp>

namespace tracker {

namespace {

class PyramidalOpticalFlowImpl final : public PyramidalOpticalFlow {
 public:
  explicit PyramidalOpticalFlowImpl(const odometry::TrackerOpticalFlowParameters& parameters)
      : parameters_(parameters),
        parametersAtCreation_(parameters),
        lucasKanade_(LucasKanadeFlow::create()) {}

  void track(const ImagePyramid& previous,
             const ImagePyramid& next,
             const std::vector<cv::Point2f>& previousPoints,
             std::vector<cv::Point2f>& nextPoints,
             std::vector<Feature::Status>& status,
             bool useInitialFlow,
             int maxIterations) override {
    const odometry::TrackerOpticalFlowParameters* parameters = &parameters_;
    if (maxIterations > 0) {
      // Each call that reads the copy sets this count first, so one override never carries over
      // into a later call.
      parametersAtCreation_.pyrLKMaxIter = maxIterations;
      parameters = &parametersAtCreation_;
    }
    const std::vector<cv::Mat>& previousLevels = previous.getLevels();
    const std::vector<cv::Mat>& nextLevels = next.getLevels();
    // Read before any output is written, so a missing level 0 throws with the caller's lists
    // untouched.
    const float columns = static_cast<float>(nextLevels.at(0).cols);
    const float rows = static_cast<float>(nextLevels.at(0).rows);

    const size_t count = previousPoints.size();
    status.assign(count, Feature::Status::FLOW);
    found_.assign(count, 0);
    // Without points the search is skipped, and old positions are dropped so that both outputs are
    // empty.
    if (count == 0) {
      nextPoints.clear();
      return;
    }
    LucasKanadeSettings settings;
    settings.window = parameters->pyrLKWindowSize;
    settings.maxLevel = parameters->pyrLKMaxLevel;
    settings.maxIterations = parameters->pyrLKMaxIter;
    settings.epsilon = parameters->pyrLKEpsilon;
    settings.minEigThreshold = parameters->pyrLKMinEigThreshold;
    settings.useInitialFlow = useInitialFlow;
    lucasKanade_->track(previousLevels, nextLevels, previousPoints, nextPoints, found_, settings);
    for (size_t i = 0; i < count; ++i) {
      const cv::Point2f& p = nextPoints[i];
      // The negated test also sends NaN coordinates to FLOW_RANGE, since they fail every
      // comparison. It comes before the found flag: in an image 640 wide, a found point at x = 640
      // is out of range, while 639.5 passes.
      if (!(p.x >= 0.0f && p.x < columns && p.y >= 0.0f && p.y < rows)) {
        status[i] = Feature::Status::FLOW_RANGE;
      } else if (found_[i] != 0) {
        status[i] = Feature::Status::TRACKED;
      }
    }
  }

 private:
  // Held by reference, so changes to the block take effect at the next call without an override.
  const odometry::TrackerOpticalFlowParameters& parameters_;
  // Read instead of the live block by calls that override the iteration count.
  odometry::TrackerOpticalFlowParameters parametersAtCreation_;
  std::unique_ptr<LucasKanadeFlow> lucasKanade_;
  std::vector<unsigned char> found_;
};

}  // namespace

std::unique_ptr<PyramidalOpticalFlow> PyramidalOpticalFlow::create(
    const odometry::TrackerOpticalFlowParameters& parameters) {
  return std::make_unique<PyramidalOpticalFlowImpl>(parameters);
}

}  // namespace tracker
