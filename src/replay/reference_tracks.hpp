#pragma once

#include "replay/input_chain.hpp"
#include "views/pose_track_store.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

// Trajectories that other systems recorded beside the sensor data of a dataset, read for the pose
// view. Track ids are the view's: 1 groundTruth, 3 ARKit, 4 output, 5 gps, 6 gnssEnu (poses) or
// rtkgps (fixes), 7 externalPose, 8 arengine, 9 arcore, 10 realsense, 11 varjo, 12 vive,
// 13 robotArm, 14 zed, 15 quest and unknownPose.

namespace odometry {

// (track id, key) in the order the keys are looked for; the first a line has wins.
extern const std::vector<std::pair<int, std::string>> referencePoseSources;

// The reference poses of `data.jsonl` at `path` by track id, each track in file order: at most
// one per line from the source table, and one more of track 6 for a "gnssEnu" line
// ({"gnssEnu":{"mean":[e,n,u],...},"time":t}, orientation all zeros). Lines holding "gyro",
// "acce" or "frames" anywhere are skipped unparsed. Empty when the file does not open. Throws
// nlohmann::json::exception for a line that is not JSON or a pose that lacks what
// parseJsonPose needs, and std::runtime_error for a malformed "gnssEnu".
api::PoseTracks loadReferencePoses(const std::string& path);

// The "gps" (track 5) and "rtkgps" (track 6) fixes of `data.jsonl`, each in file order; a line
// with both counts as "gps". Skips and throws as loadReferencePoses.
api::GnssTracks loadReferenceGnss(const std::string& path);

}  // namespace odometry
