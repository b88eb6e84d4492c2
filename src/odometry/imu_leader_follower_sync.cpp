#include "odometry/imu_leader_follower_sync.hpp"

#include "codegen/odometry_input_parameters.hpp"
#include "odometry/sample_sync.hpp"
#include "util/diagnostics.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace odometry {

namespace {

// Readings queued beyond 2 × `sampleSyncLag` plus this many mean the other stream has stalled.
constexpr size_t kLongQueueSlack = 500;

struct Reading {
  double time = 0;
  Eigen::Vector3d value = Eigen::Vector3d::Zero();
};

bool later(const Reading& a, const Reading& b) {
  return a.time > b.time;
}

class ImuLeaderFollowerSyncImpl final : public ImuLeaderFollowerSync {
 public:
  explicit ImuLeaderFollowerSyncImpl(const OdometryInputParameters& parameters)
      : parameters_(parameters) {}

  void addFollower(const Eigen::Vector3d& acc, double time) override {
    std::lock_guard<std::mutex> lock(mutex_);
    newestFollowerTime_ = followerHeap_.empty() ? time : std::max(newestFollowerTime_, time);
    push(followerHeap_, Reading{time, acc});
    if (followerHeap_.size() > longQueue()) {
      util::warn("Long sample sync follower queue %zu\n", followerHeap_.size());
    }
  }

  void addLeader(const Eigen::Vector3d& gyro, double time) override {
    std::lock_guard<std::mutex> lock(mutex_);
    push(leaderHeap_, Reading{time, gyro});
    if (leaderHeap_.size() > longQueue()) {
      util::warn("Long sample sync leader queue %zu\n", leaderHeap_.size());
    }
  }

  bool pollSynced(ImuSample& out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t lag = std::max<size_t>(parameters_.sampleSyncLag, 1);
    if (leaderHeap_.size() < lag || followerHeap_.size() < 2) {
      return false;
    }
    if (newestFollowerTime_ < leaderHeap_.front().time) {
      return false;
    }
    pairEarliest(out);
    return true;
  }

  bool pollRemaining(ImuSample& out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (leaderHeap_.empty() || followerHeap_.empty()) {
      return false;
    }
    pairEarliest(out);
    return true;
  }

 private:
  // Pairs the earliest leader with the follower nearest to it. Under mutex_, with both queues
  // holding a reading.
  void pairEarliest(ImuSample& out) {
    const double leaderTime = leaderHeap_.front().time;
    const Reading leader = pop(leaderHeap_);

    // Walk the accelerometer readings older than the gyroscope time to the pair around it.
    Reading chosen = followerHeap_.front();
    while (followerHeap_.size() > 1 && followerHeap_.front().time < leaderTime) {
      const Reading older = pop(followerHeap_);
      chosen = older;
      const Reading newer = followerHeap_.front();
      if (newer.time >= leaderTime) {
        // `older` may serve the next gyroscope reading too.
        push(followerHeap_, older);
        if (newer.time - leaderTime < leaderTime - older.time) {
          chosen = newer;
        }
        break;
      }
      // At the end of the input every queued reading may be older: the last one is the nearest.
      if (followerHeap_.size() == 1) {
        chosen = newer;
      }
    }

    out.time = leader.time;
    out.gyro = leader.value;
    out.accTime = chosen.time;
    out.acc = chosen.value;
  }

  size_t longQueue() const {
    return 2 * static_cast<size_t>(parameters_.sampleSyncLag) + kLongQueueSlack;
  }

  static void push(std::vector<Reading>& heap, const Reading& reading) {
    heap.push_back(reading);
    std::push_heap(heap.begin(), heap.end(), later);
  }

  static Reading pop(std::vector<Reading>& heap) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const Reading earliest = heap.back();
    heap.pop_back();
    return earliest;
  }

  const OdometryInputParameters& parameters_;
  // Guarded by mutex_.
  std::mutex mutex_;
  double newestFollowerTime_ = 0;
  std::vector<Reading> leaderHeap_;    // min-heap on time
  std::vector<Reading> followerHeap_;  // min-heap on time
};

}  // namespace

std::unique_ptr<ImuLeaderFollowerSync> buildImuLeaderFollowerSync(
    const OdometryInputParameters& parameters) {
  return std::make_unique<ImuLeaderFollowerSyncImpl>(parameters);
}

}  // namespace odometry
