/*
 * Plays a simulated recording into a session from the calling thread. One loop walks the IMU
 * samples and, before each, hands over the frames that are due, so a single running frame index
 * keeps both streams in time order. Each frame is fetched from the renderer, turned into packed
 * rows of the wanted format and passed on as a stereo pair.
 */
#include "support/session_feed.hpp"

#include "api/vio.hpp"

#include "support/frame_renderer.hpp"
#include "support/simulator.hpp"
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

namespace support {

void feedSession(const sim::Simulator& simulator,
                 quillmere::Vio& vio,
                 quillmere::ColorFormat format,
                 int renderThreads) {
  if (format != quillmere::ColorFormat::GRAY && format != quillmere::ColorFormat::RGB) {
    throw std::invalid_argument("feedSession: frames go in GRAY or RGB");
  }
  FrameRenderer renderer(simulator, 2, renderThreads);
  const std::vector<sim::ImuSample>& imu = simulator.imuSamples();
  std::size_t frame = 0;
  const auto addFrame = [&](std::size_t index) {
    const std::vector<std::shared_ptr<util::Bitmap>> rendered = renderer.take(index);
    cv::Mat images[2];
    for (int camera = 0; camera < 2; ++camera) {
      // The session reads packed rows.
      const cv::Mat& grey = rendered[camera]->asMat();
      if (format == quillmere::ColorFormat::RGB) {
        cv::cvtColor(grey, images[camera], cv::COLOR_GRAY2RGB);
      } else {
        images[camera] = grey.clone();
      }
    }
    vio.addStereoFrame(images[0].cols,
                       images[0].rows,
                       images[0].data,
                       images[1].data,
                       format,
                       static_cast<int>(index),
                       simulator.frameTime(index));
  };
  for (const sim::ImuSample& sample : imu) {
    // The strict comparison holds back a frame stamped with the sample's own time: with samples at
    // 0.00, 0.01 and 0.02 s, a frame at 0.01 s goes in after the second sample. Frames later than
    // the last sample follow after the loop.
    while (frame < simulator.frameCount() && simulator.frameTime(frame) < sample.time) {
      addFrame(frame++);
    }
    vio.addGyro(sample.time, {sample.gyro.x(), sample.gyro.y(), sample.gyro.z()});
    vio.addAcc(sample.time, {sample.acc.x(), sample.acc.y(), sample.acc.z()});
  }
  while (frame < simulator.frameCount()) addFrame(frame++);
}

}  // namespace support
