#pragma once

#include "slam/slam_input.hpp"
#include "slam/slam_result.hpp"

#include <future>
#include <memory>

namespace api {
class OutputProcessor;
}

namespace odometry {
struct Parameters;
}

namespace slam {

class DebugPublisher;

// The SLAM service of the odometry: key-frame candidates go in as `Input`s, what SLAM learned
// comes back as `Result`s. Both records are pooled and reused, so every producer overwrites each
// field it means to set.
class Slam {
 public:
  using Input = SlamInput;
  using Result = SlamResult;

  // The handle of one submitted input: `future` delivers its result, or the exception its step
  // threw. The record comes from a pool and goes back when the submitter and the service have
  // dropped it; the result likewise, once the consumer drops it.
  struct AsyncResult {
    std::promise<std::shared_ptr<Result>> promise;
    std::future<std::shared_ptr<Result>> future;
  };

  // The engine. `parameters` and `outputProcessor` must outlive it; without an output processor
  // no mapper runs (no mapper output, and `recEnabled` is refused). With `slamThread` the steps run
  // one at a time, in submission order, on a worker thread of the engine; otherwise inline in
  // addFrame. Throws std::runtime_error for SLAM keys it cannot run with, naming the key. Defined
  // in the engine library (quillmere_slam_engine): code above the odometry builds the engine and
  // hands it down, so that the odometry links only this interface.
  static std::unique_ptr<Slam> create(const odometry::Parameters& parameters,
                                      api::OutputProcessor* outputProcessor);

  // Lets the step in progress finish and drops the inputs still queued (their futures then
  // report a broken promise), then runs the pipelines' shutdown work (final optimisation, map
  // file, final mapper output, pose dump) on the calling thread. Take every outstanding result
  // first.
  virtual ~Slam() = default;

  // Submits one input (not null: std::invalid_argument). Without a worker thread the step runs
  // now and the future is ready on return. The input must not change until its future is ready.
  virtual std::shared_ptr<AsyncResult> addFrame(std::shared_ptr<const Input> input) = 0;

  // The debug sink (not owned, may be null) for the pipelines made after this call: one already
  // running keeps the sink it was made with.
  virtual void setDebugPublisher(DebugPublisher* publisher) = 0;

  // Runs the step now on the calling thread, filling `result`, with a pipeline and map of its
  // own, apart from those of addFrame. What the step throws leaves here.
  virtual void processSync(std::shared_ptr<const Input> input, Result& result) = 0;
};

// Where the next-generation engine would be made (`useNextGenApi`, `useNextGenVio`): this build
// has none, so it throws std::runtime_error "built without support".
[[noreturn]] std::unique_ptr<Slam> builtWithoutSupport(const odometry::Parameters& parameters,
                                                       api::OutputProcessor* outputProcessor);

}  // namespace slam
