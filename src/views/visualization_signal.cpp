#include "views/visualization_signal.hpp"

#include "util/bitmap.hpp"
#include "views/drawing_pixels.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>
#include <mutex>
#include <vector>

namespace api {

namespace {

// Bounds the cost of a drawing to 3 x 1999 segments.
constexpr std::size_t kMaxSamples = 2000;
// The window shows this many seconds before the newest sample and this many after it.
constexpr double kSecondsBefore = 5.0;
constexpr double kSecondsAfter = 0.5;
constexpr int kDefaultColumns = 800;
constexpr int kDefaultRows = 400;

const cv::Scalar kBackground(153, 153, 153, 0);
const cv::Scalar kAxis(0, 0, 0, 0);
const std::array<cv::Scalar, 3> kComponentColors = {
    cv::Scalar(255, 0, 0, 0), cv::Scalar(0, 255, 0, 0), cv::Scalar(0, 0, 255, 0)};

struct SignalSample {
  double time = 0.0;  // seconds
  std::array<double, 3> value{};
};

class VisualizationSignalImpl final : public VisualizationSignal {
 public:
  explicit VisualizationSignalImpl(double range) : range_(range) {}

  std::unique_ptr<quillmere::Bitmap> createDefaultRenderTarget() override {
    return util::Bitmap::createZeroed(kDefaultColumns, kDefaultRows, quillmere::ColorFormat::RGB);
  }

  void addSample(const quillmere::Vector3d& value, double time) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The list is shifted, not a ring, so the drawing walks it in arrival order.
    if (samples_.size() >= kMaxSamples) samples_.erase(samples_.begin());
    samples_.push_back({time, {value.x, value.y, value.z}});
    newestTime_ = time;
  }

  void draw(quillmere::Bitmap& bitmap) override {
    cv::Mat& target = renderTargetMatrix(bitmap);
    const double columns = target.cols;
    const double rows = target.rows;
    target.setTo(kBackground);
    std::lock_guard<std::mutex> lock(mutex_);
    const double start = newestTime_ - kSecondsBefore;
    const double span = kSecondsBefore + kSecondsAfter;
    // Truncated toward zero, so that the axes land on the same pixels whatever the times.
    const auto x = [&](double time) { return truncatedPixel((time - start) / span * columns); };
    const auto y = [&](double value) {
      return truncatedPixel((1.0 - (value + range_ / 2) / range_) * rows);
    };
    const int marker = x(newestTime_);
    cv::line(target, {marker, target.rows}, {marker, 0}, kAxis, 1);
    cv::line(target, {0, y(0.0)}, {target.cols, y(0.0)}, kAxis, 1);
    for (std::size_t i = 1; i < samples_.size(); ++i) {
      const SignalSample& previous = samples_[i - 1];
      const SignalSample& current = samples_[i];
      for (std::size_t k = 0; k < 3; ++k) {
        cv::line(target,
                 {x(previous.time), y(previous.value[k])},
                 {x(current.time), y(current.value[k])},
                 kComponentColors[k],
                 1);
      }
    }
  }

 private:
  const double range_;
  std::mutex mutex_;
  // Under mutex_.
  std::vector<SignalSample> samples_;
  double newestTime_ = 0.0;
};

}  // namespace

std::shared_ptr<VisualizationSignal> makeVisualizationSignal(double range) {
  return std::make_shared<VisualizationSignalImpl>(range);
}

}  // namespace api
