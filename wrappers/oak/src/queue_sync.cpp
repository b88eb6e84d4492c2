/*
 * Groups device messages into sets of one moment by keeping at most one pending message per
 * stream. Each poll pulls from the queues, reads a message's stamp and lets admit decide whether
 * it is dropped, joins the current set or starts a new one. The caller adds the queues, then
 * repeats poll, isReady and takeSynced; taking a set moves the expected sequence number on. No
 * lock guards this state, and nearly every step calls into Python, so the interpreter lock must be
 * held throughout.
 */
#include "wrappers/oak/src/queue_sync.hpp"

#include "wrappers/oak/src/device_queues.hpp"
#include "wrappers/oak/src/method_call.hpp"
#include <pybind11/pybind11.h>

#include <cstdio>
#include <utility>

namespace py = pybind11;

namespace quillmere::daiPlugin::internal {

namespace {

class QueueSyncImpl final : public QueueSync {
 public:
  QueueSyncImpl(py::object device, double maxTimeDifference)
      : device_(std::move(device)), maxTimeDifference_(maxTimeDifference) {}

  void addQueue(const std::string& name, std::uint32_t maxSize, bool optional) override {
    add(optional ? optionalQueues_ : requiredQueues_, name, maxSize);
  }

  void addFeatureQueue(const std::string& name, std::uint32_t maxSize) override {
    add(featureQueues_, name, maxSize);
  }

  bool poll() override {
    // Every queue is read, so no |= short-circuits.
    bool stored = false;
    // True here does not mean the set is ready, or even that the message is still pending: a newer
    // message from a later queue in the same pass can clear it. Ask isReady afterwards.
    for (const auto& [name, queue] : requiredQueues_) stored |= takeFrame(name, queue);
    for (const auto& [name, queue] : optionalQueues_) takeFrame(name, queue);
    for (const auto& [name, queue] : featureQueues_) stored |= takeFeatures(name, queue);
    return stored;
  }

  // Optional streams are not looked at, so a set can be ready without them. With no required or
  // feature queue the answer is true even when nothing is pending.
  bool isReady() const override {
    for (const auto& entry : requiredQueues_) {
      if (pendingFrames_.count(entry.first) == 0) return false;
    }
    for (const auto& entry : featureQueues_) {
      if (pendingFeatures_.count(entry.first) == 0) return false;
    }
    return true;
  }

  SyncedSet takeSynced() override {
    SyncedSet set{sequenceNumber_, std::move(pendingFrames_), std::move(pendingFeatures_)};
    pendingFrames_.clear();
    pendingFeatures_.clear();
    // After set 7 is handed out, 8 is expected: by sequence number, a late 7 is then dropped, and
    // a 10 moves the set on to 10.
    ++sequenceNumber_;
    setTime_ = -1.0;
    hasSetTime_ = false;
    // By device time, messages with different sequence numbers may rightly share a set, so the
    // check is skipped.
    if (bySequenceNumber()) warnIfMismatched(set);
    return set;
  }

 private:
  struct Stamp {
    double time;  // device clock, seconds
    std::int64_t sequenceNumber;
  };

  bool bySequenceNumber() const { return maxTimeDifference_ < 0.0; }

  void add(std::map<std::string, py::object>& queues,
           const std::string& name,
           std::uint32_t maxSize) {
    // The device is asked even for a known name; the new queue is then let go.
    DeviceQueue opened = getOutputQueue(device_, name, maxSize);
    queues.emplace(name, std::move(opened.queue));
  }

  // Names of the calls made per message, made once.
  struct Names {
    py::str has{"has"};
    py::str get{"get"};
    py::str getTimestampDevice{"getTimestampDevice"};
    py::str totalSeconds{"total_seconds"};
    py::str getSequenceNum{"getSequenceNum"};
    py::str trackedFeatures{"trackedFeatures"};
  };

  std::int64_t sequenceNumberOf(const py::handle& message) const {
    return callMethod(message, names_.getSequenceNum).cast<std::int64_t>();
  }

  Stamp readStamp(const py::handle& message) const {
    const py::object timestamp = callMethod(message, names_.getTimestampDevice);
    return {callMethod(timestamp, names_.totalSeconds).cast<double>(), sequenceNumberOf(message)};
  }

  // The next message of `queue`, or none when its stream already has one pending or the queue
  // is empty.
  py::object next(const py::handle& queue, bool pending) const {
    // A stream with a pending message is not read, so its later messages wait in the device queue.
    // Asking has first matters because get would block on an empty queue.
    if (pending || !callMethod(queue, names_.has).cast<bool>()) return py::object();
    return callMethod(queue, names_.get);
  }

  bool takeFrame(const std::string& name, const py::handle& queue) {
    py::object message = next(queue, pendingFrames_.count(name) > 0);
    if (!message || !admit(readStamp(message))) return false;
    pendingFrames_.emplace(name, std::move(message));
    return true;
  }

  bool takeFeatures(const std::string& name, const py::handle& queue) {
    py::object message = next(queue, pendingFeatures_.count(name) > 0);
    if (!message) return false;
    // Read before admit, which may clear the pending set: an error here then leaves that set as it
    // was.
    py::object features = message.attr(names_.trackedFeatures);
    if (!admit(readStamp(message))) return false;
    pendingFeatures_.emplace(name, PendingFeatures{std::move(message), std::move(features)});
    return true;
  }

  // Whether a message joins the set being collected; it may start a new set first.
  bool admit(const Stamp& stamp) {
    if (bySequenceNumber()) {
      if (stamp.sequenceNumber < sequenceNumber_) return false;
      if (stamp.sequenceNumber > sequenceNumber_) startSet(stamp);
      return true;
    }
    if (!hasSetTime_) {
      setTime_ = stamp.time;
      hasSetTime_ = true;
      return true;
    }
    // The set's time stays that of its first message, so joining messages cannot stretch the
    // window. With a limit of 0.01 and a set at 5.000, 4.985 is dropped, 5.008 joins and 5.020
    // starts a new set.
    const double difference = stamp.time - setTime_;
    if (difference < -maxTimeDifference_) return false;
    if (difference > maxTimeDifference_) startSet(stamp);
    return true;
  }

  // Clears both maps, since their messages belong to the older set. The caller stores the new
  // message after admit returns, so it survives the clearing.
  void startSet(const Stamp& stamp) {
    sequenceNumber_ = stamp.sequenceNumber;
    setTime_ = stamp.time;
    hasSetTime_ = stamp.time != -1.0;
    pendingFrames_.clear();
    pendingFeatures_.clear();
  }

  // Stops at the first mismatch and prints a single line per set; the set is still handed out.
  void warnIfMismatched(const SyncedSet& set) const {
    auto matches = [&](const py::handle& message) {
      return sequenceNumberOf(message) == set.sequenceNumber;
    };
    bool matched = true;
    for (auto it = set.frames.begin(); matched && it != set.frames.end(); ++it) {
      matched = matches(it->second);
    }
    for (auto it = set.trackedFeatures.begin(); matched && it != set.trackedFeatures.end(); ++it) {
      matched = matches(it->second.message);
    }
    if (!matched) std::fprintf(stderr, "Quillmere SDK: WARN: Frames are not synchronized!\n");
  }

  const Names names_;
  py::object device_;  // used only to open queues
  const double maxTimeDifference_;
  std::map<std::string, py::object> requiredQueues_;
  std::map<std::string, py::object> optionalQueues_;
  std::map<std::string, py::object> featureQueues_;
  std::int64_t sequenceNumber_ = 0;  // of the set being collected
  double setTime_ = -1.0;            // device time of the set being collected, seconds
  bool hasSetTime_ = false;
  std::map<std::string, py::object> pendingFrames_;
  std::map<std::string, PendingFeatures> pendingFeatures_;
};

}  // namespace

std::unique_ptr<QueueSync> QueueSync::create(py::object device, double maxTimeDifference) {
  return std::make_unique<QueueSyncImpl>(std::move(device), maxTimeDifference);
}

}  // namespace quillmere::daiPlugin::internal
