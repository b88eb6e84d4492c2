#include "replay/reference_tracks.hpp"

#include "replay/jsonl_reader.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <stdexcept>

namespace odometry {

const std::vector<std::pair<int, std::string>> referencePoseSources = {
    {1, "groundTruth"},
    {3, "ARKit"},
    {8, "arengine"},
    {9, "arcore"},
    {10, "realsense"},
    {14, "zed"},
    {4, "output"},
    {13, "robotArm"},
    {7, "externalPose"},
    {11, "varjo"},
    {12, "vive"},
    {15, "quest"},
    {15, "unknownPose"},
};

namespace {

constexpr int kGnssEnuTrack = 6;
constexpr int kGpsTrack = 5;
constexpr int kRtkGpsTrack = 6;

// Calls `use` with each parsed object line that is not an IMU or frame line.
void forEachReferenceLine(const std::string& path,
                          const std::function<void(const nlohmann::json&)>& use) {
  std::ifstream stream(path);
  std::string line;
  while (std::getline(stream, line)) {
    // A plain substring test keeps the high-rate IMU and frame lines from being parsed.
    if (line.find("gyro") != std::string::npos || line.find("acce") != std::string::npos ||
        line.find("frames") != std::string::npos) {
      continue;
    }
    const nlohmann::json value = parseJsonLine(line, true);
    if (value.is_object()) use(value);
  }
}

JsonPose gnssEnuPose(const nlohmann::json& line) {
  const nlohmann::json& entry = line.at("gnssEnu");
  if (!entry.is_object() || !entry.contains("mean") || !entry.at("mean").is_array() ||
      entry.at("mean").size() < 3 || !line.contains("time") || !line.at("time").is_number()) {
    throw std::runtime_error("gnssEnu needs a \"mean\" of three numbers and a \"time\"");
  }
  const nlohmann::json& mean = entry.at("mean");
  JsonPose pose;
  pose.time = line.at("time").get<double>();
  pose.positionX = mean.at(0).get<double>();
  pose.positionY = mean.at(1).get<double>();
  pose.positionZ = mean.at(2).get<double>();
  return pose;
}

}  // namespace

std::map<int, std::vector<JsonPose>> loadReferencePoses(const std::string& path) {
  std::map<int, std::vector<JsonPose>> tracks;
  forEachReferenceLine(path, [&tracks](const nlohmann::json& line) {
    for (const auto& [track, key] : referencePoseSources) {
      if (line.contains(key)) {
        tracks[track].push_back(parseJsonPose(line, key));
        break;
      }
    }
    if (line.contains("gnssEnu")) tracks[kGnssEnuTrack].push_back(gnssEnuPose(line));
  });
  return tracks;
}

std::map<int, std::vector<JsonGnss>> loadReferenceGnss(const std::string& path) {
  std::map<int, std::vector<JsonGnss>> tracks;
  forEachReferenceLine(path, [&tracks](const nlohmann::json& line) {
    if (line.contains("gps")) {
      tracks[kGpsTrack].push_back(parseJsonGnss(line, "gps"));
    } else if (line.contains("rtkgps")) {
      tracks[kRtkGpsTrack].push_back(parseJsonGnss(line, "rtkgps"));
    }
  });
  return tracks;
}

}  // namespace odometry
