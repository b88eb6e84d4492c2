#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

// The demo dataset of the replay benchmarks: scripts/demo writes it to output/demo-dataset, and
// QUILLMERE_DEMO_DATASET names another folder.

namespace bench {

inline std::string demoDatasetFolder() {
  const char* folder = std::getenv("QUILLMERE_DEMO_DATASET");
  return folder != nullptr && *folder != '\0' ? folder : QUILLMERE_DEMO_DATASET_DEFAULT;
}

// What the timings are divided by: the data's time span and its frame records.
struct DatasetSpan {
  double seconds = 0.0;
  int frames = 0;
};

inline DatasetSpan readSpan(const std::string& jsonlPath) {
  std::ifstream file(jsonlPath);
  std::string line;
  bool any = false;
  double first = 0.0;
  double last = 0.0;
  DatasetSpan span;
  while (std::getline(file, line)) {
    const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object() || record.contains("version") || !record.contains("time") ||
        !record.at("time").is_number()) {
      continue;
    }
    const double time = record.at("time").get<double>();
    first = any ? std::min(first, time) : time;
    last = any ? std::max(last, time) : time;
    any = true;
    if (record.contains("frames")) ++span.frames;
  }
  span.seconds = last - first;
  return span;
}

}  // namespace bench
