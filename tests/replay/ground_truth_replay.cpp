/*
 * Replays a dataset folder through a session and measures how far its poses lie from the folder's
 * "groundTruth" lines. The truth is read first into a map ordered by time, which gives the path
 * length and later the search by time. The output callback gathers positions while the replay
 * runs, and after close() they are paired with truth poses in two vectors of equal length for the
 * error.
 */
#include "ground_truth_replay.hpp"

#include "api/types.hpp"
#include "api/vio.hpp"
#include "replay/replay.hpp"

#include "support/trajectory_error.hpp"
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace replay_test {
namespace {

// The "groundTruth" pose positions of a dataset by time.
std::map<double, Eigen::Vector3d> readGroundTruth(const std::string& jsonlPath) {
  std::map<double, Eigen::Vector3d> truth;
  std::ifstream file(jsonlPath);
  std::string line;
  while (std::getline(file, line)) {
    // Throws on a malformed line, so a damaged dataset ends the replay instead of shrinking the
    // truth.
    const nlohmann::json record = nlohmann::json::parse(line);
    if (!record.contains("groundTruth")) continue;
    const nlohmann::json& p = record.at("groundTruth").at("position");
    truth[record.at("time").get<double>()] = {
        p.at("x").get<double>(), p.at("y").get<double>(), p.at("z").get<double>()};
  }
  return truth;
}

}  // namespace

GroundTruthError replayAgainstGroundTruth(const std::string& folder) {
  GroundTruthError result;
  const std::map<double, Eigen::Vector3d> truth = readGroundTruth(folder + "/data.jsonl");
  result.truthPoses = truth.size();
  // An empty map starts `b` at end(), so std::next is not applied to end().
  for (auto a = truth.begin(), b = a == truth.end() ? a : std::next(a); b != truth.end();
       ++a, ++b) {
    result.distance += (b->second - a->second).norm();
  }

  // Filled on the session's delivery thread.
  std::mutex mutex;
  // Declared before `replay`, so it outlives the replay whose callback refers to it.
  std::vector<std::pair<double, Eigen::Vector3d>> positions;
  std::unique_ptr<quillmere::Replay> replay =
      quillmere::Replay::builder(folder, quillmere::Vio::builder()).build();
  replay->setPlaybackSpeed(-1.0);
  replay->setOutputCallback([&](std::shared_ptr<const quillmere::VioOutput> output) {
    const quillmere::Vector3d& p = output->pose.position;
    std::lock_guard<std::mutex> lock(mutex);
    positions.emplace_back(output->pose.time, Eigen::Vector3d(p.x, p.y, p.z));
  });
  replay->runReplay();
  replay->close();

  std::vector<Eigen::Vector3d> estimate;
  std::vector<Eigen::Vector3d> reference;
  // Outputs come at the IMU sample a frame is attached to; once the camera-IMU time shift is
  // learnt that may be a sample next to the frame's (the ground truth's) time.
  constexpr double kMatchWindow = 0.01;
  for (const auto& [time, position] : positions) {
    // For an output at 1.000 and truth at 0.995 and 1.002, this finds 0.995, and the nearer 1.002
    // then replaces it.
    auto match = truth.lower_bound(time - kMatchWindow);
    if (match == truth.end() || match->first > time + kMatchWindow) continue;
    const auto next = std::next(match);
    if (next != truth.end() && std::abs(next->first - time) < std::abs(match->first - time)) {
      match = next;
    }
    estimate.push_back(position);
    reference.push_back(match->second);
  }
  result.outputs = positions.size();
  result.matched = estimate.size();
  if (!estimate.empty()) result.error = support::absoluteTrajectoryError(estimate, reference);
  return result;
}

}  // namespace replay_test
