#include "slam/slam.hpp"

#include "codegen/parameters.hpp"
#include "slam/engine/sync_slam.hpp"
#include "tracker/ransac.hpp"
#include "util/allocator.hpp"
#include "util/diagnostics.hpp"
#include "util/thread.hpp"

#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

namespace slam {
namespace {

class SlamImpl final : public Slam {
 public:
  SlamImpl(const odometry::Parameters& parameters, api::OutputProcessor* outputProcessor)
      : parameters_(parameters),
        outputProcessor_(outputProcessor),
        asyncResultPool_(std::make_unique<util::Allocator<AsyncResult>>(
            [] { return std::make_unique<AsyncResult>(); }, "SLAM async result store")),
        resultPool_(std::make_unique<util::Allocator<Result>>(
            [] { return std::make_unique<Result>(); }, "SLAM result store")) {
    if (parameters.slam.slamThread) thread_ = std::thread([this] { workerLoop(); });
  }

  ~SlamImpl() override {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stopRequested_ = true;
      }
      thread_.join();
    }
    // The submitter holds the handle and with it the promise: abandon the promise, so that the
    // future reports a broken promise instead of waiting for ever.
    for (Job& job : jobs_) job.asyncResult->promise = std::promise<std::shared_ptr<Result>>();
    jobs_.clear();
    resultPool_.reset();
    asyncResultPool_.reset();
    // The map is saved, the statistics printed and the mapper given its final output also when
    // no key-frame candidate came.
    if (!syncSlam_ && !directSyncSlam_) {
      SyncSlam::finishWithoutInput(parameters_, outputProcessor_);
    }
    directSyncSlam_.reset();
    syncSlam_.reset();
  }

  std::shared_ptr<AsyncResult> addFrame(std::shared_ptr<const Input> input) override {
    if (!input) throw std::invalid_argument("SLAM input missing");
    if (thread_.joinable()) {
      std::lock_guard<std::mutex> lock(mutex_);
      std::shared_ptr<AsyncResult> handle = takeHandle();
      jobs_.push_back({std::move(input), handle});
      return handle;
    }
    std::shared_ptr<AsyncResult> handle = takeHandle();
    run(*input, handle->promise);
    return handle;
  }

  void setDebugPublisher(DebugPublisher* publisher) override {
    std::lock_guard<std::mutex> lock(mutex_);
    debugPublisher_ = publisher;
  }

  void processSync(std::shared_ptr<const Input> input, Result& result) override {
    if (!input) throw std::invalid_argument("SLAM input missing");
    const theia::RandomEngineScope randomScope(directRandomEngine_);
    if (!directSyncSlam_) {
      directSyncSlam_ = SyncSlam::create(parameters_, *input, outputProcessor_, debugPublisher());
    }
    directSyncSlam_->process(*input, result);
  }

 private:
  struct Job {
    std::shared_ptr<const Input> input;
    std::shared_ptr<AsyncResult> asyncResult;
  };

  // A pooled handle with a fresh promise. The owner thread only, under `mutex_` with a worker.
  std::shared_ptr<AsyncResult> takeHandle() {
    std::shared_ptr<AsyncResult> handle = asyncResultPool_->next();
    handle->promise = std::promise<std::shared_ptr<Result>>();
    handle->future = handle->promise.get_future();
    return handle;
  }

  // One step of the asynchronous pipeline; what it throws goes to the promise instead.
  void run(const Input& input, std::promise<std::shared_ptr<Result>>& promise) {
    const theia::RandomEngineScope randomScope(randomEngine_);
    try {
      std::shared_ptr<Result> result = resultPool_->next();
      if (!syncSlam_) {
        syncSlam_ = SyncSlam::create(parameters_, input, outputProcessor_, debugPublisher());
      }
      syncSlam_->process(input, *result);
      promise.set_value(std::move(result));
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  }

  void workerLoop() {
    try {
      util::setCpuAffinityFromString(parameters_.odometry.cpuAffinity);
    } catch (const std::exception& error) {
      util::warn("SLAM thread not pinned, cpuAffinity \"%s\": %s\n",
                 parameters_.odometry.cpuAffinity.c_str(),
                 error.what());
    }
    while (true) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopRequested_) return;
        if (jobs_.empty()) {
          lock.unlock();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      run(*job.input, job.asyncResult->promise);
    }
  }

  DebugPublisher* debugPublisher() {
    std::lock_guard<std::mutex> lock(mutex_);
    return debugPublisher_;
  }

  const odometry::Parameters& parameters_;
  api::OutputProcessor* outputProcessor_;
  std::unique_ptr<SyncSlam> syncSlam_;
  std::unique_ptr<SyncSlam> directSyncSlam_;
  // Each pipeline draws its random samples from an engine of its own, whichever thread runs it:
  // inline or on the worker, its draws are the same, and those of the odometry thread's
  // estimators too.
  std::mt19937 randomEngine_;
  std::mt19937 directRandomEngine_;
  std::unique_ptr<util::Allocator<AsyncResult>> asyncResultPool_;
  std::unique_ptr<util::Allocator<Result>> resultPool_;
  DebugPublisher* debugPublisher_ = nullptr;
  bool stopRequested_ = false;
  std::mutex mutex_;
  std::deque<Job> jobs_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Slam> Slam::create(const odometry::Parameters& parameters,
                                   api::OutputProcessor* outputProcessor) {
  SyncSlam::checkParameters(parameters, outputProcessor);
  return std::make_unique<SlamImpl>(parameters, outputProcessor);
}

std::unique_ptr<Slam> builtWithoutSupport(const odometry::Parameters&, api::OutputProcessor*) {
  throw std::runtime_error("built without support");
}

}  // namespace slam
