/*
 * Times the path from configuration text to filled parameters: the YAML is parsed into a store,
 * the parameters are loaded from it, and the store is then checked for unused keys.
 */
#include "codegen/parameter_store.hpp"
#include "codegen/parameter_test_cases.hpp"
#include "codegen/parameters.hpp"

#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

namespace {

// One configuration YAML that sets every key, loaded the way the session builder loads it.
void BM_ParametersLoadYamlSettingEveryKey(benchmark::State& state) {
  std::string yaml;
  for (const codegen::ParameterTestCase& c : codegen::kParameterTestCases) {
    yaml += std::string(c.key) + ": " + c.yaml + "\n";
  }
  for (auto _ : state) {
    // Built anew in each pass, since reading moves the stream's position and the store would keep
    // earlier state.
    std::istringstream stream(yaml);
    ParameterStore store;
    store.loadYaml(stream);
    odometry::Parameters parameters;
    odometry::loadParameters(parameters, store);
    store.checkUnused();
    benchmark::DoNotOptimize(parameters);
  }
  state.SetLabel(std::to_string(std::size(codegen::kParameterTestCases)) + " keys");
}
BENCHMARK(BM_ParametersLoadYamlSettingEveryKey)->Unit(benchmark::kMillisecond);

}  // namespace
