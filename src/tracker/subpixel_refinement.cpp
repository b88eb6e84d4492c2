#include "tracker/subpixel_refinement.hpp"

#include "codegen/parameters.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace tracker {

namespace {

class SubpixelRefinerImpl final : public SubpixelRefiner {
 public:
  explicit SubpixelRefinerImpl(const odometry::TrackerParameters& parameters)
      : parameters_(parameters) {}

  void refine(const cv::Mat& image, std::vector<cv::Point2f>& points) override {
    if (points.empty()) {
      return;
    }
    backup_.assign(points.begin(), points.end());
    const int halfWindow = parameters_.subPixWindowSize;
    cv::cornerSubPix(image,
                     points,
                     cv::Size(halfWindow, halfWindow),
                     cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS,
                                      parameters_.subPixMaxIter,
                                      parameters_.subPixEpsilon));
    // A corner pushed out of the image would be useless for tracking; its detected position is
    // still a good corner.
    const float columns = static_cast<float>(image.cols);
    const float rows = static_cast<float>(image.rows);
    for (size_t i = 0; i < points.size(); ++i) {
      const cv::Point2f& p = points[i];
      if (!(p.x >= 0.0f && p.x < columns && p.y >= 0.0f && p.y < rows)) {
        points[i] = backup_[i];
      }
    }
  }

 private:
  const odometry::TrackerParameters& parameters_;
  // The positions before the latest refinement.
  std::vector<cv::Point2f> backup_;
};

}  // namespace

std::unique_ptr<SubpixelRefiner> SubpixelRefiner::create(
    const odometry::TrackerParameters& parameters) {
  return std::make_unique<SubpixelRefinerImpl>(parameters);
}

}  // namespace tracker
