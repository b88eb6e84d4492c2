#pragma once

#include "api/types.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

namespace quillmere {
namespace mapping {
struct MapperOutput;
}
}  // namespace quillmere

namespace api {

// One mapper output on its way to the mapper callback.
struct MapperOutputItem {
  std::shared_ptr<const quillmere::mapping::MapperOutput> mapperOutput;
  // Must be set. Called exactly once: on the delivery thread after the mapper callback (also when
  // no callback was called), or, for an item that is never delivered, where the processor lets it
  // go: on the producer's thread when it is refused (no mapper callback, processor stopping) or
  // overwrites it (discarding). What is queued at shutdown is still delivered.
  // Whoever waits for an item's delivery is therefore never left waiting.
  std::function<void()> onDelivered;
};

using OutputCallback = std::function<void(std::shared_ptr<const quillmere::VioOutput>)>;
using MapperCallback = std::function<void(std::shared_ptr<const quillmere::mapping::MapperOutput>)>;

// Decouples the threads that produce outputs and mapper outputs from the caller's callbacks: each
// kind goes through a fixed ring to delivery threads of the processor's own, which call the
// callbacks in order. With separate threads "vioOutput" delivers outputs and "mapperOutput"
// mapper outputs; otherwise one "allOutput" thread serves both. When a ring is full the producer
// either overwrites the oldest entry with a warning (discarding) or waits for room.
//
// Lock order: the callback mutex before a ring's mutex and before the shared mutex (addOutput),
// the callback mutex before the delivery mutex (setOutputCallback), the shared mutex before a
// ring's mutex (the "allOutput" thread and shutdown); the mapper callback's own mutex is taken
// alone; the callback pointer's own mutex is taken last. The delivery threads never take the
// callback mutex (not even to replace the callback from inside it): they hold no lock while they
// wait and take the delivery mutex (to run the output callback) only after a pop, so a producer
// waiting for room, which holds the callback mutex, is always released by a pop, and a slow
// callback never holds up a producer when entries are discarded.
class OutputProcessor {
 public:
  // Stops the rings, lets the delivery threads deliver what is queued, and joins them. No producer
  // may be inside addOutput or addMapperOutput meanwhile: the owner stops them first.
  virtual ~OutputProcessor() = default;

  // Queues an output for the output callback; drops it when no output callback is set or the
  // processor is shutting down. Called on the thread that converts outputs; holds the callback
  // mutex throughout, also while waiting for room, so the callback cannot be replaced meanwhile.
  virtual void addOutput(std::shared_ptr<const quillmere::VioOutput> output) = 0;

  // Queues a mapper output; drops it (running its onDelivered) when no mapper callback is set or
  // the processor is shutting down. Called on the mapper's thread.
  virtual void addMapperOutput(std::shared_ptr<MapperOutputItem> item) = 0;

  // Replace the callbacks; an empty function removes one. Any thread, also from inside the output
  // callback. setOutputCallback waits for a running output callback (unless called from it), so
  // the old one is not called after it returns; a mapper callback already picked up for delivery
  // may still run once. Outputs added while no callback was set are never delivered.
  virtual void setOutputCallback(OutputCallback callback) = 0;
  virtual void setMapperCallback(MapperCallback callback) = 0;

  // The first exception a callback threw on a delivery thread (delivery went on), handed out
  // once; null while there is none. Any thread.
  virtual std::exception_ptr takeError() = 0;

  virtual bool hasMapperCallback() const = 0;
};

// Starts the delivery threads. A queue size of 0 throws std::runtime_error naming its key
// (`outputQueueSize` or `mapperOutputQueueSize`). Beside the public records, so that the SLAM
// engine and mapper, below the session, can hand their outputs to it.
std::unique_ptr<OutputProcessor> createOutputProcessor(size_t outputQueueSize,
                                                       size_t mapperOutputQueueSize,
                                                       bool discardOutputsWhenFull,
                                                       bool separateOutputThreads);

}  // namespace api
