#include "dense-rec/async_reconstruction.hpp"

#include "api/mapping.hpp"
#include "codegen/slam_reconstruction_parameters.hpp"
#include "dense-rec/mesh.hpp"
#include "dense-rec/sync_reconstruction.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/diagnostics.hpp"
#include "util/thread.hpp"
#include "util/timing_stats.hpp"

#include <opencv2/core/mat.hpp>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace denserec {

namespace {

using quillmere::mapping::Frame;
using quillmere::mapping::KeyFrame;
using quillmere::mapping::MapperOutput;

constexpr std::size_t kInitialPoolMeshes = 5;

// A deep copy of `image`, keeping its size and colour format.
std::shared_ptr<const quillmere::Bitmap> copyImage(const quillmere::Bitmap& image) {
  // asOpenCV is not const only because the view it returns could write; this one is only read.
  const cv::Mat view = const_cast<quillmere::Bitmap&>(image).asOpenCV(false);
  return util::Bitmap::fromOpenCV(view.clone());
}

class AsyncReconstructionImpl final : public AsyncReconstruction {
 public:
  AsyncReconstructionImpl(const odometry::SlamReconstructionParameters& parameters,
                          std::unique_ptr<SyncReconstruction> sync)
      : parameters_(parameters),
        sync_(std::move(sync)),
        pool_([] { return std::make_unique<Mesh>(); }, "Mesh allocator", kInitialPoolMeshes) {
    worker_ = std::thread([this] { workerLoop(); });
  }

  ~AsyncReconstructionImpl() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    worker_.join();
    if (error_) {
      try {
        std::rethrow_exception(error_);
      } catch (const std::exception& e) {
        util::warn("dense reconstruction failed: %s\n", e.what());
      }
    }
    if (!parameters_.recMeshSavePath.empty() && latest_) {
      latest_->saveObj(parameters_.recMeshSavePath);
    }
  }

  void updateKeyFrames(std::shared_ptr<const MapperOutput> output) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    if (stop_ || !output || !output->map) return;
    // A key frame that moves while a reconstruction runs may have been read before or after the
    // move: the next idle update rebuilds.
    if (!output->updatedKeyFrames.empty()) mapChanged_ = true;
    // A queue the worker reads is never changed: an output arriving meanwhile is dropped.
    if (!queue_.empty()) return;
    // The latest mesh is that of the map as it is.
    if (!mapChanged_ && latest_) return;
    std::int64_t newest = 0;
    for (const auto& [id, keyFrame] : output->map->keyFrames) {
      QueuedKeyFrame entry{*keyFrame, nullptr};
      const auto stored = colorFrames_.find(id);
      if (stored != colorFrames_.end()) {
        entry.colorFrame = std::move(stored->second);
        colorFrames_.erase(stored);
      }
      newest = std::max(newest, id);
      queue_.push_back(std::move(entry));
    }
    // Colour frames of key frames newer than this map wait for a later output.
    colorFrames_.erase(colorFrames_.begin(), colorFrames_.upper_bound(newest));
    if (queue_.empty()) return;
    mapChanged_ = false;
    changed_.notify_all();
  }

  void addKeyFrame(const KeyFrame& keyFrame) override {
    const Frame* color = keyFrame.frameSet ? keyFrame.frameSet->rgbFrame.get() : nullptr;
    if (!color || !color->image) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_ || colorFrames_.count(keyFrame.id)) return;
    colorFrames_.emplace(
        keyFrame.id,
        std::make_shared<Frame>(color->sharedPose(), copyImage(*color->image), color->depthScale));
  }

  std::shared_ptr<const Mesh> getMesh() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_;
  }

  bool isBusy() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return !queue_.empty();
  }

  void waitUntilIdle() override {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queue_.empty() || stop_; });
  }

 private:
  void workerLoop() {
    util::setThreadName("dense reconstruction");
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      lock.unlock();
      releaseIdleMeshes();
      working_ = nextMesh();
      working_->clear();
      std::exception_ptr error;
      const auto stats = std::atomic_load(&util::denseReconstructionTimingStats);
      const double cpuAtStart = util::threadCpuSeconds();
      try {
        // The queue is not written while it is not empty, so it is read without the lock.
        sync_->process(queue_, *working_);
      } catch (...) {
        error = std::current_exception();
      }
      if (stats) stats->add("reconstruction CPU", 1e3 * (util::threadCpuSeconds() - cpuAtStart));
      lock.lock();
      if (error) {
        if (!error_) error_ = error;
        mapChanged_ = true;
      } else {
        latest_ = working_;
        // A mesh made outside the pool goes with its last reader.
        if (workingPooled_) published_.push_back(working_);
      }
      queue_.clear();
      changed_.notify_all();
    }
  }

  // Empties the published meshes that only the pool holds any more: an idle pooled mesh would
  // otherwise keep its buffers, the texture atlas above all (some 100 MB), until handed out again.
  void releaseIdleMeshes() {
    std::size_t kept = 0;
    for (std::weak_ptr<Mesh>& entry : published_) {
      std::shared_ptr<Mesh> mesh = entry.lock();
      if (!mesh) continue;
      // Held by the pool and here alone, it is out of every reader's reach.
      if (mesh.use_count() == 2) {
        *mesh = Mesh();
        continue;
      }
      published_[kept++] = entry;
    }
    published_.resize(kept);
  }

  // A mesh nobody else holds.
  std::shared_ptr<Mesh> nextMesh() {
    working_.reset();
    workingPooled_ = true;
    if (std::shared_ptr<Mesh> pooled = pool_.tryNext()) return pooled;
    workingPooled_ = false;
    if (!poolWarned_) {
      util::warn("readers hold all pooled dense meshes; making further meshes outside the pool\n");
      poolWarned_ = true;
    }
    return std::make_shared<Mesh>();
  }

  const odometry::SlamReconstructionParameters& parameters_;
  std::unique_ptr<SyncReconstruction> sync_;
  // Used by the worker only.
  util::Allocator<Mesh> pool_;
  std::shared_ptr<Mesh> working_;
  bool workingPooled_ = false;
  // Pooled meshes published and not yet found idle, without holding them.
  std::vector<std::weak_ptr<Mesh>> published_;
  bool poolWarned_ = false;

  std::mutex mutex_;
  // Signals a queued map, a published mesh and the stop.
  std::condition_variable changed_;
  // Guarded by mutex_.
  bool stop_ = false;
  std::vector<QueuedKeyFrame> queue_;
  std::map<std::int64_t, std::shared_ptr<const Frame>> colorFrames_;
  std::shared_ptr<const Mesh> latest_;
  std::exception_ptr error_;
  // Some key frame was created, moved or removed since the map of the latest mesh was queued.
  bool mapChanged_ = true;

  std::thread worker_;
};

}  // namespace

std::unique_ptr<AsyncReconstruction> AsyncReconstruction::create(
    const odometry::SlamReconstructionParameters& parameters) {
  if (!parameters.recEnabled) return nullptr;
  return create(parameters, SyncReconstruction::create(parameters));
}

std::unique_ptr<AsyncReconstruction> AsyncReconstruction::create(
    const odometry::SlamReconstructionParameters& parameters,
    std::unique_ptr<SyncReconstruction> sync) {
  if (!parameters.recEnabled) return nullptr;
  QUILLMERE_CHECK(sync);
  return std::make_unique<AsyncReconstructionImpl>(parameters, std::move(sync));
}

void handleMapperOutput(AsyncReconstruction& reconstruction,
                        const odometry::SlamReconstructionParameters& parameters,
                        const std::shared_ptr<const MapperOutput>& output) {
  if (!output || !output->map) return;
  if (parameters.recTexturize && !output->map->keyFrames.empty()) {
    reconstruction.addKeyFrame(*output->map->keyFrames.rbegin()->second);
  }
  const bool saveFinal = output->finalMap && !parameters.recMeshSavePath.empty();
  if (saveFinal) reconstruction.waitUntilIdle();
  // A busy reconstruction drops the output, noting only which key frames changed.
  reconstruction.updateKeyFrames(output);
  // The destruction that follows drops a map the worker has not taken yet; the saved mesh is to
  // be the final map's.
  if (saveFinal) reconstruction.waitUntilIdle();
}

}  // namespace denserec
