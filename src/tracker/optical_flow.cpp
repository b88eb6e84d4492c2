#include "tracker/optical_flow.hpp"

#include "codegen/parameters.hpp"
#include "tracker/image_pyramid.hpp"

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

namespace tracker {

namespace {

class PyramidalOpticalFlowImpl final : public PyramidalOpticalFlow {
 public:
  explicit PyramidalOpticalFlowImpl(const odometry::TrackerParameters& parameters)
      : parameters_(parameters), parametersAtCreation_(parameters) {}

  void track(const ImagePyramid& previous,
             const ImagePyramid& next,
             const std::vector<cv::Point2f>& previousPoints,
             std::vector<cv::Point2f>& nextPoints,
             std::vector<Feature::Status>& status,
             bool useInitialFlow,
             int maxIterations) override {
    const odometry::TrackerParameters* parameters = &parameters_;
    if (maxIterations > 0) {
      parametersAtCreation_.pyrLKMaxIter = maxIterations;
      parameters = &parametersAtCreation_;
    }
    const std::vector<cv::Mat>& previousLevels = previous.getLevels();
    const std::vector<cv::Mat>& nextLevels = next.getLevels();
    const float columns = static_cast<float>(nextLevels.at(0).cols);
    const float rows = static_cast<float>(nextLevels.at(0).rows);

    const size_t count = previousPoints.size();
    status.assign(count, Feature::Status::FLOW);
    found_.assign(count, 0);
    if (count == 0) {
      nextPoints.clear();
      return;
    }
    const int window = parameters->pyrLKWindowSize;
    cv::calcOpticalFlowPyrLK(previousLevels,
                             nextLevels,
                             previousPoints,
                             nextPoints,
                             found_,
                             // No error output: OpenCV then skips a pass over every window.
                             cv::noArray(),
                             cv::Size(window, window),
                             parameters->pyrLKMaxLevel,
                             cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS,
                                              parameters->pyrLKMaxIter,
                                              parameters->pyrLKEpsilon),
                             useInitialFlow ? cv::OPTFLOW_USE_INITIAL_FLOW : 0,
                             parameters->pyrLKMinEigThreshold);
    for (size_t i = 0; i < count; ++i) {
      const cv::Point2f& p = nextPoints[i];
      if (!(p.x >= 0.0f && p.x < columns && p.y >= 0.0f && p.y < rows)) {
        status[i] = Feature::Status::FLOW_RANGE;
      } else if (found_[i] != 0) {
        status[i] = Feature::Status::TRACKED;
      }
    }
  }

 private:
  const odometry::TrackerParameters& parameters_;
  // Read instead of the live block by calls that override the iteration count.
  odometry::TrackerParameters parametersAtCreation_;
  std::vector<unsigned char> found_;
};

}  // namespace

std::unique_ptr<PyramidalOpticalFlow> PyramidalOpticalFlow::create(
    const odometry::TrackerParameters& parameters) {
  return std::make_unique<PyramidalOpticalFlowImpl>(parameters);
}

}  // namespace tracker
