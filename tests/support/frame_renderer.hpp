#pragma once

#include "util/bitmap.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

namespace sim {
class Simulator;
}

namespace util {
class ThreadPool;
}

namespace support {

// Renders a simulator's frames on worker threads, a bounded window ahead of the one taken, so that
// memory stays small while a consumer (a recorder, the odometry) is kept busy. Used from one
// thread.
class FrameRenderer {
 public:
  // `simulator` must outlive the renderer; the first `cameraCount` cameras are rendered.
  FrameRenderer(const sim::Simulator& simulator, int cameraCount, int threadCount);
  ~FrameRenderer();

  // The images of `frameIndex`, one per camera. Frames are taken in order from 0, each once;
  // another index throws std::out_of_range. A rendering error is rethrown here.
  std::vector<std::shared_ptr<util::Bitmap>> take(std::size_t frameIndex);

 private:
  struct Pending;

  const sim::Simulator& simulator_;
  const int cameraCount_;
  const std::size_t window_;
  std::unique_ptr<util::ThreadPool> pool_;
  std::deque<std::shared_ptr<Pending>> pending_;
  std::size_t next_ = 0;   // the next frame to queue
  std::size_t taken_ = 0;  // the next frame to take
};

}  // namespace support
