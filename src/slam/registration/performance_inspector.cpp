/*
 * Collects the stage times of a registration chain and prints them on standard error if the
 * settings ask for it. Each addTiming feeds two records: a lifetime total, printed on destruction,
 * and a sum for the current run, which finish prints and clears. A run's timings must therefore
 * arrive before its finish, or they count towards the next run.
 */
#include "slam/registration/performance_inspector.hpp"

#include "slam/registration/modules.hpp"
#include "util/timing_stats.hpp"

#include <cstdio>
#include <map>

namespace registration {

namespace {

class NullInspector final : public Inspector {
 public:
  void addTiming(const std::string&, double) override {}
  void finish(std::size_t) override {}
};

class PerformanceInspector final : public Inspector {
 public:
  explicit PerformanceInspector(const ParameterReader& reader)
      : dumpPerfOnExit_(reader.flag("dumpPerfOnExit")),
        dumpStats_(reader.flag("dumpStats")),
        total_(false) {}

  ~PerformanceInspector() override {
    if (dumpPerfOnExit_) std::fprintf(stderr, "%s\n", total_.perCallAverages().c_str());
  }

  void addTiming(const std::string& stage, double milliseconds) override {
    total_.add(stage, milliseconds);
    // A new stage starts at 0, so repeated reports add up: 2 ms and then 3 ms print as 5.000 ms.
    run_[stage] += milliseconds;
  }

  void finish(std::size_t iterationCount) override {
    if (dumpStats_) {
      std::fprintf(stderr, "registration: %zu iterations", iterationCount);
      for (const auto& [stage, milliseconds] : run_) {
        std::fprintf(stderr, ", %s %.3f ms", stage.c_str(), milliseconds);
      }
      std::fprintf(stderr, "\n");
    }
    // Cleared even when nothing is printed, so that no run inherits the times of the one before.
    run_.clear();
  }

 private:
  const bool dumpPerfOnExit_;
  const bool dumpStats_;
  util::TimingStats total_;
  std::map<std::string, double> run_;  // this run's time per stage
};

}  // namespace

std::unique_ptr<Inspector> buildNullInspector(const ModuleParameters& parameters) {
  // This temporary reader exists only for its check: with no defaults, any given setting throws.
  ParameterReader("NullInspector", parameters, {});
  return std::make_unique<NullInspector>();
}

std::unique_ptr<Inspector> buildPerformanceInspector(const ModuleParameters& parameters) {
  return std::make_unique<PerformanceInspector>(ParameterReader(
      "PerformanceInspector", parameters, {{"dumpPerfOnExit", "0"}, {"dumpStats", "0"}}));
}

}  // namespace registration
