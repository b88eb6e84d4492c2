// Arbitrary bytes as the map a session loads and keeps fixed, then inputs of the box world's walk
// relocalizing in it and tracking: a map the loader takes must hold every reference the pipeline
// follows. The loader may refuse it (std::runtime_error); a crash, an assertion or an exception
// of a step is a finding. The tests' map checker is no judge here: its rules are those of a map
// grown in one session, where only the first key frame has no predecessor.
#include "slam/engine/sync_slam.hpp"
#include "util/diagnostics.hpp"

#include "engine_walk.hpp"
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The loader reads a file: one per process, rewritten for each input.
const std::string& mapPath() {
  static const std::string path = [] {
    std::string pattern = "/tmp/quillmere_loaded_map_XXXXXX";
    const int descriptor = mkstemp(pattern.data());
    QUILLMERE_CHECK(descriptor >= 0);
    close(descriptor);
    std::atexit([] { std::remove(mapPath().c_str()); });
    return pattern;
  }();
  return path;
}

// The walk on the loaded map: half a loop on from where the seeds start, a place they know.
struct Walk {
  Walk() {
    walk.parameters.slam.mapLoadPath = mapPath();
    walk.parameters.slam.fixedMap = true;
    walk.parameters.slam.skipFirstNCandidates = 0;
    for (int i = 0; i < 4; ++i) inputs.push_back(walk.input((30 + i) * walk.frameStep));
  }

  engine_test::EngineWalk walk;
  std::vector<slam::Slam::Input> inputs;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Walk loaded;
  {
    std::ofstream file(mapPath(), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    QUILLMERE_CHECK(file.good());
  }
  std::unique_ptr<slam::SyncSlam> pipeline;
  try {
    pipeline =
        slam::SyncSlam::create(loaded.walk.parameters, loaded.inputs.front(), nullptr, nullptr);
  } catch (const std::runtime_error&) {
    return 0;  // refused when the session is built
  }
  slam::Slam::Result result;
  for (const slam::Slam::Input& input : loaded.inputs) {
    try {
      pipeline->process(input, result);
    } catch (const std::exception& error) {
      util::fatal("a step on the loaded map threw: %s", error.what());
    }
  }
  return 0;
}
