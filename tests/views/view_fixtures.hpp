#pragma once

#include "api/types.hpp"
#include "odometry/ekf_state_layout.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "util/bitmap.hpp"
#include "util/wgs_to_local_converter.hpp"
#include "views/api_visualization_helpers.hpp"
#include "views/covariance_drawing.hpp"
#include "views/output_diagnostics.hpp"
#include "views/visualization_views.hpp"

#include "support/default_parameters.hpp"
#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <memory>
#include <stdexcept>
#include <utility>

namespace viewstest {

// An output as the session makes them: the public record with the views' diagnostics.
class TestOutput : public quillmere::VioOutput, public api::OutputDiagnostics {
 public:
  quillmere::CameraPose getCameraPose(std::int32_t) const override {
    throw std::out_of_range("no cameras");
  }
};

// An output at `time` with the pose at `position`, heading along +y (identity orientation), and
// an optional frame record.
inline std::shared_ptr<TestOutput> outputAt(
    double time,
    const quillmere::Vector3d& position,
    std::shared_ptr<api::FrameVisualizationData> record = nullptr) {
  auto output = std::make_shared<TestOutput>();
  output->pose.time = time;
  output->pose.position = position;
  output->pose.orientation.w = 1.0;
  output->accelerometerTransformMean = {1.0, 1.0, 1.0};
  output->frameVisualization = std::move(record);
  return output;
}

// A session for the views: a helper over its own parameters, a converter, and a covariance that
// visualizeCovariance draws (none: the target is left as it is, as without odometry).
class FakeSession : public api::VisualizationSession {
 public:
  api::VisualizationHelper& getVisualizationHelper() override {
    if (!helper_) helper_ = api::createVisualizationHelper(320, 200, parameters.whole, settings);
    return *helper_;
  }
  util::WgsToLocalConverter& getGnssConverter() override { return *converter_; }
  void visualizeCovariance(cv::Mat& target, bool correlation) override {
    if (covariance.size() == 0) return;
    const odometry::EkfStateLayout layout(parameters.part<odometry::OdometryTrailParameters>());
    api::drawCovarianceMatrix(target, covariance, firstMapPointIndex, correlation, &layout);
  }

  // Read when the helper is made.
  support::ParameterRecord parameters;
  api::InternalSettings settings;
  Eigen::MatrixXd covariance;
  int firstMapPointIndex = 0;

 private:
  std::unique_ptr<api::VisualizationHelper> helper_;
  const std::unique_ptr<util::WgsToLocalConverter> converter_ = util::WgsToLocalConverter::create();
};

inline cv::Mat& matrixOf(quillmere::Bitmap& bitmap) {
  return dynamic_cast<util::Bitmap&>(bitmap).asMat();
}

// How many channel values of `image` differ from those of `other` (an image or a scalar).
template <typename Other>
int differingValues(const cv::Mat& image, const Other& other) {
  const cv::Mat differs = image != other;
  return cv::countNonZero(differs.reshape(1));
}

// The pixel at column `x`, row `y` of an 8-bit 3-channel image.
inline cv::Vec3b pixel(const cv::Mat& image, int x, int y) {
  return image.at<cv::Vec3b>(y, x);
}

}  // namespace viewstest
