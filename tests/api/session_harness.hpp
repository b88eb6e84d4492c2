#pragma once

#include "api/internal_api.hpp"
#include "api/vio.hpp"

#include "scripted_back_end.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace apitest {

// A calibration document of `cameras` pinhole cameras of `width` x `height` pixels with focal
// length 50 and the principal point in the centre. Camera n sits n * 0.1 m along x of the IMU.
std::string calibrationJson(int cameras, int width = 64, int height = 48);

// A session over scripted back ends that log into `log` and answer frames as `script` says (a
// recording-only session makes none).
std::unique_ptr<api::InternalAPI> buildScripted(quillmere::Vio::Builder builder,
                                                std::shared_ptr<BackEndLog> log,
                                                OutputScript script = defaultOutputScript);

// Gyroscope then accelerometer readings every 10 ms from `from` to `to` seconds (inclusive), at
// rest: enough for the odometry to release the frames queued up to about `to` - 0.2 s.
void feedImu(quillmere::Vio& vio, double from, double to);

// Collects the outputs delivered to the callback it installs; must outlive the session.
class OutputQueue {
 public:
  // Installs the callback on `vio`.
  void attach(quillmere::Vio& vio);

  // Waits until `count` outputs have arrived; false when they do not within a minute (the test
  // then fails instead of hanging).
  bool waitFor(std::size_t count);

  std::vector<std::shared_ptr<const quillmere::VioOutput>> outputs() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::shared_ptr<const quillmere::VioOutput>> outputs_;
};

// The lines of a text file, without their line breaks.
std::vector<std::string> readLines(const std::string& path);

}  // namespace apitest
