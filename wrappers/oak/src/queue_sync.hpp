#pragma once

#include <pybind11/pytypes.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace quillmere::daiPlugin::internal {

// Pulls messages from the device output queues without blocking and groups them into sets of one
// capture moment: by the device's frame sequence numbers, or, when a maximum time difference is
// given, by device timestamps. At most one message per stream is pending; the device queues do
// the buffering. It has no lock: every operation, destruction included, needs the Python
// interpreter lock. The session adds the queues while it is built and polls from its reader
// thread.
class QueueSync {
 public:
  struct PendingFeatures {
    pybind11::object message;
    pybind11::object trackedFeatures;  // the message's `trackedFeatures` list
  };

  // A stream absent from a map contributed nothing to the set.
  struct SyncedSet {
    std::int64_t sequenceNumber = 0;
    std::map<std::string, pybind11::object> frames;  // stream name to message
    std::map<std::string, PendingFeatures> trackedFeatures;
  };

  virtual ~QueueSync() = default;

  // Opens the device output queue "quillmere_" + `name` (non-blocking, `maxSize` messages). A set
  // is ready only with a message of every queue that is not `optional`. A name added before keeps
  // its first queue. The device's Python error passes unchanged, nothing stored.
  virtual void addQueue(const std::string& name, std::uint32_t maxSize, bool optional) = 0;

  // The same for a queue of tracked-feature messages; always required.
  virtual void addFeatureQueue(const std::string& name, std::uint32_t maxSize) = 0;

  // Takes at most one new message from every queue whose stream has none pending: required
  // queues, then optional, then feature queues, each in name order. A message older than the set
  // being collected is dropped; a newer one starts a new set and drops what was pending. True
  // when a message of a required or feature queue joined the set. A Python error from the
  // queues or messages (or a sequence number that is no integer, a time that is no number)
  // passes on; what was stored before it stays pending.
  virtual bool poll() = 0;

  // Whether every required and every feature queue has a message pending.
  virtual bool isReady() const = 0;

  // Hands out the pending set, ready or not, and starts collecting the next sequence number.
  virtual SyncedSet takeSynced() = 0;

  // `maxTimeDifference` in seconds: negative groups by sequence number, zero or more by device
  // time, a message joining when it is at most that far from the set's first message.
  static std::unique_ptr<QueueSync> create(pybind11::object device, double maxTimeDifference);
};

}  // namespace quillmere::daiPlugin::internal
