// The input is a dataset's data.jsonl: every line goes through the replay's line reader. A
// damaged line must give a warning and an empty sample, never a crash or an unending read.
#include "codegen/parameters.hpp"
#include "replay/input_chain.hpp"
#include "replay/jsonl_reader.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

// A dataset folder of this process, without videos, so that only data.jsonl is read; in memory,
// as a disk would make writing the file the slow part of each run. Removed at exit.
struct Folder {
  Folder() {
    std::string name = "/dev/shm/quillmere-jsonl-fuzz-" + std::to_string(getpid()) + "-XXXXXX";
    path = mkdtemp(name.data());
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::string path;
};

const std::string& folder() {
  static const Folder instance;
  return instance.path;
}

// More samples than bytes would mean the reader makes samples of nothing.
constexpr size_t kSampleMargin = 2;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream file(folder() + "/data.jsonl", std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const odometry::Parameters parameters;
  const std::unique_ptr<odometry::InputI> input = odometry::createInputJSONL(folder(), parameters);
  odometry::InputSample sample;
  size_t samples = 0;
  while (input->next(sample)) {
    if (++samples > size + kSampleMargin) __builtin_trap();
  }
  return 0;
}
