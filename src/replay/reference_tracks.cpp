/*
 * Turns the reference entries of a JSON Lines dataset into tracks of poses and GNSS fixes. Both
 * loaders stream the file through one shared line walker, which drops sensor lines by text search
 * and hands each remaining JSON object to a callback that picks keys and appends to a track. The
 * loaders share no state, so each call reads the file again from the start. An exception from any
 * line ends the load and discards the tracks gathered so far.
 */
#include "replay/reference_tracks.hpp"

#include "replay/jsonl_reader.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <stdexcept>

namespace odometry {

// The order decides, not the id: a line with both "output" and "ARKit" goes to track 3 only. Two
// keys share id 15, so their poses interleave in one track in file order.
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

constexpr api::PoseHistory kGnssEnuTrack = api::PoseHistory::RTK_GPS;
constexpr api::PoseHistory kGpsTrack = api::PoseHistory::GPS;
constexpr api::PoseHistory kRtkGpsTrack = api::PoseHistory::RTK_GPS;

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

quillmere::Pose toPose(const JsonPose& pose) {
  quillmere::Pose result;
  result.time = pose.time;
  result.position = {pose.positionX, pose.positionY, pose.positionZ};
  result.orientation = {pose.orientationX, pose.orientationY, pose.orientationZ, pose.orientationW};
  return result;
}

api::GnssReading toReading(const JsonGnss& fix) {
  api::GnssReading reading;
  reading.coordinates = {fix.latitude, fix.longitude, fix.altitude};
  reading.time = fix.time;
  // Unpacks the flat covariance row by row: index 5 lands in [1][2], and the diagonal sits at 0, 4
  // and 8.
  for (std::size_t i = 0; i < fix.covariance.size(); ++i) {
    reading.covariance[i / 3][i % 3] = fix.covariance[i];
  }
  return reading;
}

quillmere::Pose gnssEnuPose(const nlohmann::json& line) {
  const nlohmann::json& entry = line.at("gnssEnu");
  // The order matters: each test makes the next one valid. The elements' types are not tested
  // here, so a non-number among the first three throws from get<double>() instead.
  if (!entry.is_object() || !entry.contains("mean") || !entry.at("mean").is_array() ||
      entry.at("mean").size() < 3 || !line.contains("time") || !line.at("time").is_number()) {
    throw std::runtime_error("gnssEnu needs a \"mean\" of three numbers and a \"time\"");
  }
  const nlohmann::json& mean = entry.at("mean");
  quillmere::Pose pose;
  pose.time = line.at("time").get<double>();
  pose.position = {mean.at(0).get<double>(), mean.at(1).get<double>(), mean.at(2).get<double>()};
  return pose;
}

}  // namespace

api::PoseTracks loadReferencePoses(const std::string& path) {
  api::PoseTracks tracks;
  forEachReferenceLine(path, [&tracks](const nlohmann::json& line) {
    for (const auto& [track, key] : referencePoseSources) {
      if (line.contains(key)) {
        tracks[static_cast<api::PoseHistory>(track)].push_back(toPose(parseJsonPose(line, key)));
        break;
      }
    }
    // Outside the key loop, so its break does not skip this: a line with "ARKit" and "gnssEnu"
    // adds to tracks 3 and 6.
    if (line.contains("gnssEnu")) tracks[kGnssEnuTrack].push_back(gnssEnuPose(line));
  });
  return tracks;
}

api::GnssTracks loadReferenceGnss(const std::string& path) {
  api::GnssTracks tracks;
  forEachReferenceLine(path, [&tracks](const nlohmann::json& line) {
    if (line.contains("gps")) {
      tracks[kGpsTrack].push_back(toReading(parseJsonGnss(line, "gps")));
    } else if (line.contains("rtkgps")) {
      tracks[kRtkGpsTrack].push_back(toReading(parseJsonGnss(line, "rtkgps")));
    }
  });
  return tracks;
}

}  // namespace odometry
