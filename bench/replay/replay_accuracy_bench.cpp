// The replay of simulated datasets against their truth: for each seed, simulate_dataset writes the
// walk of SECONDS (the end-to-end test replays a shorter one), a session replays it as fast as it
// takes the data, and the trajectory error is judged against the budget of 0.5 % of the path,
// with every frame from the first 3 s on giving an output.
//
//   replay_accuracy_bench [--duration SECONDS] [--seeds N] [simulate_dataset options ...]

#include "util/process.hpp"

#include "ground_truth_replay.hpp"
#include "support/number_argument.hpp"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: replay_accuracy_bench [--duration SECONDS] [--seeds N] [OPTION ...]\n"
    "  Writes N (3) simulated datasets of SECONDS (30) with simulate_dataset (seeds 1 to N, the\n"
    "  other OPTIONs passed on to it), replays each and prints its error against the budget.\n";

constexpr double kMaxErrorShare = 0.005;
// The frames of the first 3 s, after which every frame gives an output.
constexpr std::size_t kStartFrames = 60;

}  // namespace

int main(int argc, char** argv) {
  std::string duration = "30";
  int seeds = 3;
  std::vector<std::string> passedOn;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if ((argument == "--duration" || argument == "--seeds") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (argument == "--duration") {
        duration = value;
        continue;
      }
      try {
        seeds = support::numberArgument(
            argument, value, 1, std::numeric_limits<int>::max(), "a whole number of at least 1");
      } catch (const std::runtime_error& error) {
        std::fprintf(stderr, "replay_accuracy_bench: %s\n%s", error.what(), kUsage);
        return 2;
      }
    } else {
      passedOn.push_back(argument);
    }
  }
  const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                     ("replay_accuracy_bench-" + std::to_string(getpid()));
  bool allMet = true;
  for (int seed = 1; seed <= seeds; ++seed) {
    const std::string folder = (root / std::to_string(seed)).string();
    std::vector<std::string> command = {
        SIMULATE_DATASET, folder, "--duration", duration, "--seed", std::to_string(seed)};
    command.insert(command.end(), passedOn.begin(), passedOn.end());
    if (util::runProgram(command) != 0) {
      std::fprintf(stderr, "replay_accuracy_bench: simulate_dataset failed for seed %d\n", seed);
      std::filesystem::remove_all(root);
      return 1;
    }
    const replay_test::GroundTruthError result = replay_test::replayAgainstGroundTruth(folder);
    const double share = result.distance > 0.0 ? result.error / result.distance : 1.0;
    const bool met = result.matched + kStartFrames >= result.truthPoses && share <= kMaxErrorShare;
    std::printf(
        "seed %d: %zu outputs, %zu of %zu truth poses matched: ATE %.4f m over %.1f m (%.3f %%, "
        "budget %.1f %%): %s\n",
        seed,
        result.outputs,
        result.matched,
        result.truthPoses,
        result.error,
        result.distance,
        100.0 * share,
        100.0 * kMaxErrorShare,
        met ? "met" : "MISSED");
    allMet &= met;
    std::filesystem::remove_all(folder);
  }
  std::filesystem::remove_all(root);
  std::printf("%s\n", allMet ? "every budget met" : "a budget was MISSED");
  return allMet ? 0 : 1;
}
