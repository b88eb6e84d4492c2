#include "wrappers/oak/src/queue_sync.hpp"

#include "stand_in.hpp"
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using quillmere::daiPlugin::internal::QueueSync;

// Holds the interpreter modules, one device and one QueueSync per test. The members initialise in
// declaration order and are destroyed in reverse, so sync_ goes before the device it reads from.
class QueueSyncTest : public testing::Test {
 protected:
  // Required, optional and feature queues by name; -1 groups by sequence number.
  void open(const std::vector<const char*>& required,
            const std::vector<const char*>& optional = {},
            const std::vector<const char*>& features = {},
            double maxTimeDifference = -1.0) {
    py::list streams;
    for (const auto* names : {&required, &optional, &features}) {
      for (const char* name : *names) streams.append(name);
    }
    // The names are unpacked into separate arguments. A stream has to be named here before
    // addQueue can open it, since the device raises a RuntimeError for an unknown one.
    device_ = fixtures_.attr("device_with_streams")(*streams);
    // A second open in the same test replaces both device and synchronizer, so nothing pending
    // carries over.
    sync_ = QueueSync::create(device_, maxTimeDifference);
    for (const char* name : required) sync_->addQueue(name, 100, false);
    for (const char* name : optional) sync_->addQueue(name, 100, true);
    for (const char* name : features) sync_->addFeatureQueue(name, 100);
  }

  // Hands the message back so that a test can later check that the very same Python object comes
  // out of the set.
  py::object push(const char* stream, const py::object& message) {
    device_.attr("push")(std::string("quillmere_") + stream, message);
    return message;
  }

  // Takes the number as a Python object so that a test can also send one that is not an integer,
  // such as 3.5.
  py::object frame(const char* stream, py::object sequenceNumber, double time = 0.0) {
    return push(stream, depthai_.attr("ImgFrame")(sequenceNumber, time));
  }

  py::object frame(const char* stream, long sequenceNumber, double time = 0.0) {
    return frame(stream, py::int_(sequenceNumber), time);
  }

  static std::vector<std::string> names(const QueueSync::SyncedSet& set) {
    std::vector<std::string> result;
    for (const auto& entry : set.frames) result.push_back(entry.first);
    for (const auto& entry : set.trackedFeatures) result.push_back(entry.first);
    return result;
  }

  // The host queue opened on a stream, first or later.
  py::object queue(const char* stream, int index = 0) const {
    return device_.attr(
        "outputQueues")[py::str(std::string("quillmere_") + stream)][py::int_(index)];
  }

  py::list calls() const { return depthai_.attr("calls"); }

  // Has to stay ahead of fixtures_: this call starts the interpreter that the next import needs.
  // It also empties the call log for each test.
  py::module_ depthai_ = oak_test::standInDepthai();
  py::module_ fixtures_ = py::module_::import("oak_fixtures");
  py::object device_;
  std::unique_ptr<QueueSync> sync_;
};

// The device restarts its numbering or a stream lags: the newest set wins, older messages go.
TEST_F(QueueSyncTest, KeepsTheNewestSequenceNumber) {
  open({"primary", "secondary"});
  frame("primary", 1234);
  EXPECT_TRUE(sync_->poll());
  EXPECT_FALSE(sync_->isReady());

  frame("secondary", 1233);
  EXPECT_FALSE(sync_->poll());  // read and dropped
  EXPECT_FALSE(queue("secondary").attr("has")().cast<bool>());

  frame("secondary", 1235);
  EXPECT_TRUE(sync_->poll());
  EXPECT_FALSE(sync_->isReady());  // primary 1234 was dropped with the new set

  const py::object primary = frame("primary", 1235);
  EXPECT_TRUE(sync_->poll());
  ASSERT_TRUE(sync_->isReady());
  const QueueSync::SyncedSet set = sync_->takeSynced();
  EXPECT_EQ(set.sequenceNumber, 1235);
  EXPECT_EQ(names(set), (std::vector<std::string>{"primary", "secondary"}));
  EXPECT_TRUE(set.frames.at("primary").is(primary));
}

// Taking 1234 makes 1235 the expected number, but a later number may still skip ahead: secondary
// 1237 discards the stored primary 1235, which frees primary to be read again.
TEST_F(QueueSyncTest, ExpectsTheNextNumberAfterATakenSet) {
  open({"primary", "secondary"});
  frame("primary", 1234);
  frame("secondary", 1234);
  sync_->poll();
  ASSERT_TRUE(sync_->isReady());
  EXPECT_EQ(sync_->takeSynced().sequenceNumber, 1234);

  frame("primary", 1235);
  EXPECT_TRUE(sync_->poll());
  frame("secondary", 1237);
  EXPECT_TRUE(sync_->poll());
  EXPECT_FALSE(sync_->isReady());
  frame("primary", 1237);
  sync_->poll();
  ASSERT_TRUE(sync_->isReady());
  const QueueSync::SyncedSet set = sync_->takeSynced();
  EXPECT_EQ(set.sequenceNumber, 1237);
  EXPECT_EQ(names(set), (std::vector<std::string>{"primary", "secondary"}));
}

// Both stored in one poll, the later queue's newer number replaces the earlier queue's set.
TEST_F(QueueSyncTest, ANewerSetInTheSamePollDropsWhatThePollStored) {
  open({"primary", "secondary"});
  frame("primary", 5);
  frame("secondary", 6);
  EXPECT_TRUE(sync_->poll());
  // Taken without isReady: takeSynced hands over whatever is pending, even when a required stream
  // is missing.
  const QueueSync::SyncedSet set = sync_->takeSynced();
  EXPECT_EQ(set.sequenceNumber, 6);
  EXPECT_EQ(names(set), std::vector<std::string>{"secondary"});
}

TEST_F(QueueSyncTest, LeavesFurtherMessagesOfAPendingStreamInTheDeviceQueue) {
  open({"primary", "secondary"});
  const py::object first = frame("primary", 7);
  frame("primary", 8);
  EXPECT_TRUE(sync_->poll());
  calls().attr("clear")();
  EXPECT_FALSE(sync_->poll());
  // Only the secondary queue was asked.
  for (const py::handle call : calls()) {
    EXPECT_EQ(call[py::int_(0)].cast<std::string>(), "quillmere_secondary");
  }
  // Completes set 7, while primary's message 8 still waits in its device queue.
  frame("secondary", 7);
  sync_->poll();
  ASSERT_TRUE(sync_->isReady());
  EXPECT_TRUE(sync_->takeSynced().frames.at("primary").is(first));
}

// RAE boards: a message joins within 0.01 s of the set's first message, both bounds included.
TEST_F(QueueSyncTest, GroupsByTimeWithinTheMaximumDifference) {
  open({"depth", "primary", "secondary"}, {}, {}, 0.01);
  testing::internal::CaptureStderr();
  frame("primary", 1, 10.000);
  EXPECT_TRUE(sync_->poll());
  // 0.010 s after the first message at 10.000, exactly on the limit, so it joins.
  frame("secondary", 2, 10.010);
  EXPECT_TRUE(sync_->poll());
  // 0.011 s before the set's first message: too old, so it is read and dropped.
  frame("depth", 3, 9.989);
  EXPECT_FALSE(sync_->poll());
  EXPECT_FALSE(sync_->isReady());

  frame("depth", 4, 10.011);
  EXPECT_TRUE(sync_->poll());  // a new set at 10.011
  // 0.010 s before the new set's 10.011, again on the limit; secondary's 10.020 below lies 0.009 s
  // after it.
  frame("primary", 5, 10.001);
  frame("secondary", 6, 10.020);
  EXPECT_TRUE(sync_->poll());
  ASSERT_TRUE(sync_->isReady());
  const QueueSync::SyncedSet set = sync_->takeSynced();
  // The number of the depth message that restarted the set, not of the messages that joined later.
  EXPECT_EQ(set.sequenceNumber, 4);
  EXPECT_EQ(names(set), (std::vector<std::string>{"depth", "primary", "secondary"}));
  // Sequence numbers differ by design here: no mismatch warning.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // The first message after a set fixes the time and keeps the counted number.
  frame("primary", 9, 20.0);
  sync_->poll();
  // Set 4 was taken, so the count stands at 5 although the message carries 9.
  EXPECT_EQ(sync_->takeSynced().sequenceNumber, 5);
}

TEST_F(QueueSyncTest, NeverWaitsForOptionalQueues) {
  open({"primary"}, {"primaryScript"});
  frame("primaryScript", 3);
  EXPECT_FALSE(sync_->poll());  // stored, but it does not count
  EXPECT_FALSE(sync_->isReady());
  frame("primary", 3);
  EXPECT_TRUE(sync_->poll());
  ASSERT_TRUE(sync_->isReady());
  EXPECT_EQ(names(sync_->takeSynced()), (std::vector<std::string>{"primary", "primaryScript"}));

  // No primaryScript message comes with number 4, and the set is complete all the same.
  frame("primary", 4);
  EXPECT_TRUE(sync_->poll());
  ASSERT_TRUE(sync_->isReady());
  EXPECT_EQ(names(sync_->takeSynced()), std::vector<std::string>{"primary"});
}

// A feature queue counts as required: depth alone does not make the set ready.
TEST_F(QueueSyncTest, KeepsTrackedFeaturesWithTheirMessage) {
  open({"depth"}, {}, {"trackedFeatures"});
  frame("depth", 2);
  EXPECT_TRUE(sync_->poll());
  EXPECT_FALSE(sync_->isReady());
  py::list features;
  features.append(py::make_tuple(1, 2.5, 3.5));
  const py::object message =
      push("trackedFeatures", depthai_.attr("TrackedFeatures")(2, 0.0, features));
  calls().attr("clear")();
  EXPECT_TRUE(sync_->poll());
  ASSERT_TRUE(sync_->isReady());
  const QueueSync::SyncedSet set = sync_->takeSynced();
  const QueueSync::PendingFeatures& pending = set.trackedFeatures.at("trackedFeatures");
  EXPECT_TRUE(pending.message.is(message));
  EXPECT_TRUE(pending.trackedFeatures.is(message.attr("trackedFeatures")));
  std::vector<std::string> methods;
  for (const py::handle call : calls()) methods.push_back(call[py::int_(1)].cast<std::string>());
  // The log covers both poll and takeSynced. The single "has" shows that depth, already pending,
  // was not asked again. The timestamp is read even though this set is grouped by sequence number.
  EXPECT_EQ(methods,
            (std::vector<std::string>{"has",
                                      "get",
                                      "getTimestampDevice",
                                      "getSequenceNum",
                                      "getSequenceNum",
                                      "getSequenceNum"}));
}

// With no queue to wait for, a set is complete at once. Numbering starts at 0 and each take
// advances it by one.
TEST_F(QueueSyncTest, IsReadyWithoutQueuesAndCountsTakenSets) {
  open({});
  EXPECT_FALSE(sync_->poll());
  EXPECT_TRUE(sync_->isReady());
  EXPECT_EQ(sync_->takeSynced().sequenceNumber, 0);
  const QueueSync::SyncedSet set = sync_->takeSynced();
  EXPECT_EQ(set.sequenceNumber, 1);
  EXPECT_TRUE(names(set).empty());
}

TEST_F(QueueSyncTest, KeepsTheFirstQueueOfARepeatedName) {
  open({"primary"});
  sync_->addQueue("primary", 100, false);
  ASSERT_EQ(py::len(device_.attr("outputQueues")["quillmere_primary"]), 2u);  // asked twice
  // Pushed straight into one host queue instead of through the device, to tell which of the two is
  // being read.
  queue("primary", 1).attr("push")(depthai_.attr("ImgFrame")(1, 0.0));
  EXPECT_FALSE(sync_->poll());
  queue("primary", 0).attr("push")(depthai_.attr("ImgFrame")(1, 0.0));
  EXPECT_TRUE(sync_->poll());
}

// Messages of one set should carry one number; a device that breaks that is reported once.
TEST_F(QueueSyncTest, WarnsOnceWhenATakenSetMixesSequenceNumbers) {
  open({"primary", "secondary"});
  frame("primary", 3);
  frame("secondary", 3);
  sync_->poll();
  testing::internal::CaptureStderr();
  sync_->takeSynced();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  const py::object primary = frame("primary", 4);
  frame("secondary", 4);
  sync_->poll();
  // Changed only after poll has stored the message under 4; a message already carrying 9 would
  // have started a new set instead of mixing with this one.
  primary.attr("sequenceNum") = 9;
  calls().attr("clear")();
  testing::internal::CaptureStderr();
  const QueueSync::SyncedSet set = sync_->takeSynced();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quillmere SDK: WARN: Frames are not synchronized!\n");
  // The warning does not hold the set back: both frames are still delivered.
  EXPECT_EQ(names(set), (std::vector<std::string>{"primary", "secondary"}));
  EXPECT_EQ(calls().size(), 1u);  // the check stops at the first mismatch
}

TEST_F(QueueSyncTest, PassesPythonErrorsOnAndKeepsWhatItStored) {
  open({"primary", "secondary"});
  frame("primary", 3);
  frame("secondary", py::float_(3.5));
  // Primary's 3 is stored by now and the unreadable message has left its queue, so the next poll
  // can go on with a good one and complete the set.
  EXPECT_THROW(sync_->poll(), py::cast_error);
  frame("secondary", 3);
  EXPECT_TRUE(sync_->poll());
  EXPECT_TRUE(sync_->isReady());
  sync_->takeSynced();

  queue("secondary").attr("has") = py::eval("lambda: 1 / 0");
  // Caught by hand rather than with EXPECT_THROW, because the Python exception type has to be
  // checked too.
  try {
    sync_->poll();
    ADD_FAILURE() << "no error";
  } catch (const py::error_already_set& error) {
    EXPECT_TRUE(error.matches(PyExc_ZeroDivisionError));
  }

  open({});
  try {
    sync_->addQueue("unknown", 8, false);
    ADD_FAILURE() << "no error";
  } catch (const py::error_already_set& error) {
    EXPECT_TRUE(error.matches(PyExc_RuntimeError));
  }
  // Still ready, so the failed addQueue left no required queue behind that the set would wait for.
  EXPECT_TRUE(sync_->isReady());
}

}  // namespace
