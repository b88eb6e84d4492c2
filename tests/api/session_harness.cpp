/*
 * Gives the API tests sessions that run on scripted back ends and moves data in and out of them. A
 * builder holding a calibration document goes in, the IMU feed lets queued frames through, and
 * outputs come back by callback into a queue that its mutex guards and a test can wait on.
 */
#include "session_harness.hpp"

#include "api/builder_data.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <utility>

namespace apitest {

std::string calibrationJson(int cameras, int width, int height) {
  nlohmann::json document;
  document["cameras"] = nlohmann::json::array();
  for (int n = 0; n < cameras; ++n) {
    // The matrix maps IMU to camera coordinates, so its x offset has the opposite sign of the
    // camera's position: camera 1 sits at +0.1 m and gets -0.1.
    document["cameras"].push_back({
        {"model", "pinhole"},
        {"focalLengthX", 50.0},
        {"focalLengthY", 50.0},
        {"principalPointX", width / 2.0},
        {"principalPointY", height / 2.0},
        {"imageWidth", width},
        {"imageHeight", height},
        {"imuToCamera",
         {{1.0, 0.0, 0.0, -0.1 * n}, {0.0, 1.0, 0.0, 0.0}, {0.0, 0.0, 1.0, 0.0}, {0, 0, 0, 1}}},
    });
  }
  return document.dump();
}

std::unique_ptr<api::InternalAPI> buildScripted(quillmere::Vio::Builder builder,
                                                std::shared_ptr<BackEndLog> log,
                                                OutputScript script) {
  std::unique_ptr<quillmere::Vio> vio = api::buildSession(
      api::builderData(builder), scriptedBackEnds(std::move(log), std::move(script)));
  // Ownership passes through the raw pointer; the cast is unchecked and relies on the session
  // being an InternalAPI.
  return std::unique_ptr<api::InternalAPI>(static_cast<api::InternalAPI*>(vio.release()));
}

void feedImu(quillmere::Vio& vio, double from, double to) {
  // Times are computed from the step, so rounding does not add up; the 1e-9 margin keeps the last
  // reading.
  for (int step = 0; from + step * 0.01 <= to + 1e-9; ++step) {
    const double time = from + step * 0.01;
    vio.addGyro(time, {0.0, 0.0, 0.0});
    vio.addAcc(time, {0.0, 0.0, 9.81});
  }
}

void OutputQueue::attach(quillmere::Vio& vio) {
  vio.setOutputCallback([this](std::shared_ptr<const quillmere::VioOutput> output) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      outputs_.push_back(std::move(output));
    }
    arrived_.notify_all();
  });
}

bool OutputQueue::waitFor(std::size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before sleeping, so earlier outputs count.
  return arrived_.wait_for(lock, std::chrono::minutes(1), [&] { return outputs_.size() >= count; });
}

std::vector<std::shared_ptr<const quillmere::VioOutput>> OutputQueue::outputs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outputs_;
}

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

}  // namespace apitest
