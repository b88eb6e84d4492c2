#include "util/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each case runs on a fresh thread, so naming and pinning never leak into the test runner.
void runOnFreshThread(const std::function<void()>& body) {
  std::thread(body).join();
}

std::string currentThreadName() {
  char name[16];
  EXPECT_EQ(pthread_getname_np(pthread_self(), name, sizeof(name)), 0);
  return name;
}

std::vector<int> currentAffinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  std::vector<int> cores;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (CPU_ISSET(core, &set)) cores.push_back(core);
  }
  return cores;
}

// A strict subset of the cores this process may use, when it may use more than one, so that
// pinning shows in the affinity read back: the first and the last allowed core, or the only one.
std::vector<int> someAllowedCores() {
  const std::vector<int> allowed = currentAffinity();
  if (allowed.size() <= 2) return {allowed.front()};
  return {allowed.front(), allowed.back()};
}

std::string joinCores(const std::vector<int>& cores) {
  std::string text;
  for (int core : cores) text += (text.empty() ? "" : ",") + std::to_string(core);
  return text;
}

}  // namespace

TEST(SetThreadName, CutsToFifteenCharactersAndIgnoresEmptyName) {
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"vio", "vio"},
      {"dense reconstruction", "dense reconstru"},
      {"exactly15chars_", "exactly15chars_"},
      {"", "before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runOnFreshThread([&] {
      util::setThreadName("before");
      util::setThreadName(c.name);
      EXPECT_EQ(currentThreadName(), c.expected);
    });
  }
}

TEST(SetCpuAffinity, PinsToListedCoresAndSkipsOutOfRange) {
  const std::vector<int> cores = someAllowedCores();
  std::vector<int> withOutOfRange = cores;
  withOutOfRange.push_back(1024);
  withOutOfRange.push_back(-1);
  for (const std::vector<int>& list : {cores, withOutOfRange}) {
    SCOPED_TRACE(joinCores(list));
    testing::internal::CaptureStderr();
    runOnFreshThread([&] {
      util::setCpuAffinity(list);
      EXPECT_EQ(currentAffinity(), cores);
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

TEST(SetCpuAffinity, KeepsAffinityWhenNothingIsPinnable) {
  struct Case {
    const char* name;
    std::vector<int> cores;
    const char* message;
  };
  const Case cases[] = {
      {"empty list", {}, ""},
      {"only core 1024", {1024}, "Quillmere ERROR: Failed to set thread affinity: -1\n\n"},
      {"only negative", {-3}, "Quillmere ERROR: Failed to set thread affinity: -1\n\n"},
  };
  const std::vector<int> before = currentAffinity();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    runOnFreshThread([&] {
      util::setCpuAffinity(c.cores);
      EXPECT_EQ(currentAffinity(), before);
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
}

TEST(SetCpuAffinityFromString, ParsesCommaSeparatedCores) {
  const std::vector<int> cores = someAllowedCores();
  // std::stoi skips leading blanks and ignores what follows the number.
  std::string loose = " " + std::to_string(cores.front()) + "x";
  for (size_t i = 1; i < cores.size(); ++i) loose += ", " + std::to_string(cores[i]);
  for (const std::string& text : {joinCores(cores), loose}) {
    SCOPED_TRACE(text);
    runOnFreshThread([&] {
      util::setCpuAffinityFromString(text);
      EXPECT_EQ(currentAffinity(), cores);
    });
  }
}

// A bad piece anywhere must throw before the thread is pinned to the good ones.
TEST(SetCpuAffinityFromString, ThrowsOnBadPieceWithoutPinning) {
  const std::string core = std::to_string(someAllowedCores().front());
  const std::vector<int> before = currentAffinity();
  runOnFreshThread([&] {
    EXPECT_NO_THROW(util::setCpuAffinityFromString(""));
    EXPECT_THROW(util::setCpuAffinityFromString("a"), std::invalid_argument);
    EXPECT_THROW(util::setCpuAffinityFromString(core + ",,1"), std::invalid_argument);
    EXPECT_THROW(util::setCpuAffinityFromString(core + ",99999999999"), std::out_of_range);
    EXPECT_EQ(currentAffinity(), before);
  });
}
