#pragma once

#include "replay/input_chain.hpp"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>

namespace odometry {

struct OdometryFusionParameters;

// The source of a replay's input chain: reads the dataset's `data.jsonl` line by line, turning
// each record into a sample, and reads the lidar data files the records name. Reads
// `lidarTimeShiftSeconds` from `parameters` now.
//
// Each IMU line is held back until the next line of its sensor (ImuLineHold), so an IMU sample
// may come out after later lines of other kinds, never after a sample later in time.
//
// Throws std::runtime_error "Could not open %s." now when there is no `data.jsonl`. A damaged
// line gives an empty sample and a counted warning that names the line: "Malformed JSON line"
// (a line that is not JSON, an empty one included), "Unreadable record (...)" (a required key
// missing or of the wrong type, a camera index outside 0 to 4, an unknown colour format or lidar
// model). An IMU line whose time jumps ahead of its sensor's next one gives no sample and a
// warning "Gyroscope (Accelerometer) time ahead of the next reading (...)".
std::unique_ptr<InputI> createInputJSONL(const std::string& dataFolder,
                                         const OdometryFusionParameters& parameters);

// One text parsed as JSON, comments not accepted. `strict`: a malformed text throws
// nlohmann::json::parse_error; otherwise it gives a value for which is_discarded() is true.
nlohmann::json parseJsonLine(const std::string& text, bool strict);

// The pose under `key` of a parsed line: "position" {"x","y","z"} required, "orientation"
// {"w","x","y","z"} optional (all zeros without it), the line's "time" required. Throws
// nlohmann::json::exception for a missing key or a value of another type.
JsonPose parseJsonPose(const nlohmann::json& line, const std::string& key);

// The fix under `key` of a parsed line: "latitude", "longitude", "altitude" and "accuracy"
// required, "verticalAccuracy" optional (the accuracy without it); the covariance is
// diag(accuracy², accuracy², vertical²). Throws as parseJsonPose.
JsonGnss parseJsonGnss(const nlohmann::json& line, const std::string& key);

}  // namespace odometry
