/*
 * Writes one JSON object per line for each key frame: its id, time, the pose of the output frame
 * in the map and, where it has links, their targets and colours. Failures end in a warning only,
 * since the caller gets no result.
 */
#include "slam/serialization/poses_json.hpp"

#include "slam/map.hpp"
#include "util/diagnostics.hpp"
#include "util/rigid_pose.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <utility>

namespace slam {

namespace {

using json = nlohmann::json;

// Green for a link at full weight, red for one the optimiser switched off.
std::string linkColor(double weight) {
  // Expects a weight from 0 to 1, as each part must fit two hex digits. The casts cut off
  // fractions: 0.25 gives red 191 and green 63, so "#bf3f00".
  const int red = static_cast<int>((1.0 - weight) * 255);
  const int green = static_cast<int>(255 * weight);
  return util::format("#%02x%02x%02x", red, green, 0);
}

}  // namespace

void writePosesJson(const Map& map,
                    const Eigen::Matrix4d& imuToOutput,
                    const Eigen::Matrix4d& imuToCamera,
                    const std::string& path) {
  std::ofstream stream(path, std::ios::trunc);
  if (!stream.is_open()) {
    util::warn("could not open %s to write the key-frame poses\n", path.c_str());
    return;
  }
  const util::RigidPose cameraFromImu = util::RigidPose::fromMatrix(imuToCamera);
  const util::RigidPose imuFromOutput = util::RigidPose::fromMatrix(imuToOutput).inverse();
  for (const auto& entry : map.keyFrames()) {
    const KeyFrame& keyFrame = entry.second;
    // Read from right to left: output frame to IMU, IMU to camera, camera to map.
    const util::RigidPose mapFromOutput = (keyFrame.pose * cameraFromImu) * imuFromOutput;
    json line;
    line["id"] = keyFrame.id;
    line["time"] = keyFrame.time;
    line["position"] = {{"x", mapFromOutput.position.x()},
                        {"y", mapFromOutput.position.y()},
                        {"z", mapFromOutput.position.z()}};
    line["orientation"] = {{"w", mapFromOutput.orientation.w()},
                           {"x", mapFromOutput.orientation.x()},
                           {"y", mapFromOutput.orientation.y()},
                           {"z", mapFromOutput.orientation.z()}};
    json ids = json::array();
    json colors = json::array();
    for (const auto& link : map.keyFrameLinks(keyFrame.id)) {
      // Both arrays grow together, so a colour belongs to the id at the same position.
      ids.push_back(link.second.keyFrameB);
      colors.push_back(linkColor(link.second.weight));
    }
    // Without links both keys are absent, rather than present with empty arrays.
    if (!ids.empty()) {
      line["loopClosureIds"] = std::move(ids);
      line["loopClosureLinkColors"] = std::move(colors);
    }
    stream << line.dump() << '\n';
  }
  stream.close();
  if (stream.fail()) util::warn("could not write the key-frame poses to %s\n", path.c_str());
}

}  // namespace slam
