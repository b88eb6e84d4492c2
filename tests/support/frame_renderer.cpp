/*
 * Keeps a queue of rendering jobs on a thread pool and hands their images out in frame order. Each
 * call to take first tops the queue up, then waits for the oldest job, so finished frames never
 * pile up beyond the window.
 */
#include "support/frame_renderer.hpp"

#include "util/thread_pool.hpp"

#include "support/simulator.hpp"

#include <algorithm>
#include <stdexcept>

namespace support {

struct FrameRenderer::Pending {
  std::size_t frameIndex = 0;
  std::vector<std::shared_ptr<util::Bitmap>> images;
  util::Future done;
};

FrameRenderer::FrameRenderer(const sim::Simulator& simulator, int cameraCount, int threadCount)
    : simulator_(simulator),
      cameraCount_(cameraCount),
      window_(2 * static_cast<std::size_t>(std::max(1, threadCount))),
      pool_(util::ThreadPool::create(std::max(1, threadCount))) {}

// The pool is destroyed first: it lets running jobs finish before the queue they fill goes.
FrameRenderer::~FrameRenderer() { pool_.reset(); }

std::vector<std::shared_ptr<util::Bitmap>> FrameRenderer::take(std::size_t frameIndex) {
  if (frameIndex != taken_ || frameIndex >= simulator_.frameCount()) {
    throw std::out_of_range("frame renderer: frames must be taken in order, each once");
  }
  // With two threads the window is 4: the first call queues frames 0 to 3, each later one adds one
  // frame until the recording ends. The requested frame is thus always queued before front() is
  // read.
  while (next_ < simulator_.frameCount() && next_ < frameIndex + window_) {
    auto pending = std::make_shared<Pending>();
    pending->frameIndex = next_++;
    pending->images.resize(static_cast<std::size_t>(cameraCount_));
    pending->done = pool_->enqueue([this, pending] {
      for (int camera = 0; camera < cameraCount_; ++camera) {
        pending->images[camera] = simulator_.renderImage(pending->frameIndex, camera);
      }
    });
    pending_.push_back(pending);
  }
  const std::shared_ptr<Pending> pending = pending_.front();
  pending_.pop_front();
  // Advanced before the wait, so a frame whose rendering throws still counts as taken.
  ++taken_;
  pending->done.wait();
  return pending->images;
}

}  // namespace support
