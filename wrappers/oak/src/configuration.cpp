#include "wrappers/oak/src/configuration.hpp"

#include "wrappers/oak/src/plugin_error.hpp"
#include <yaml-cpp/yaml.h>

#include <sstream>

namespace quillmere::daiPlugin {

namespace {

constexpr const char* kRaeFlag = "isRae";
constexpr const char* kRaeBackCamerasFlag = "useRaeBackCameras";

bool flagSet(const Configuration& configuration, const char* flag) {
  const auto it = configuration.internalParameters.find(flag);
  return it != configuration.internalParameters.end() &&
         (it->second == "true" || it->second == "True");
}

// The one entry of a single-line YAML mapping, or an invalid node when YAML reads something else.
std::pair<YAML::Node, YAML::Node> parseEntry(const std::string& line) {
  try {
    const YAML::Node document = YAML::Load(line);
    if (document.IsMap() && document.size() == 1) {
      const auto entry = *document.begin();
      return {entry.first, entry.second};
    }
  } catch (const YAML::Exception&) {
  }
  return {YAML::Node(YAML::NodeType::Undefined), YAML::Node(YAML::NodeType::Undefined)};
}

bool keyReadsBack(const std::string& key) {
  const YAML::Node node = parseEntry(key + ": 0").first;
  return node.IsScalar() && node.Scalar() == key;
}

// List parameters are given as flow lists, so those stand as they are too.
bool valueReadsBack(const std::string& value) {
  const YAML::Node node = parseEntry("k: " + value).second;
  if (node.IsScalar()) return node.Scalar() == value;
  return (node.IsSequence() || node.IsMap()) && node.Style() == YAML::EmitterStyle::Flow;
}

std::string doubleQuoted(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// One "key: value" line. A text that YAML would read otherwise (a " #" starting a comment, a
// leading quote, a ": " inside) is double-quoted, so it reaches the engine as given and cannot
// cut itself short or add keys. A line break could only be kept by a multi-line form, which no
// parameter wants: it is refused.
void writeEntry(std::ostream& out, const std::string& key, const std::string& value) {
  if (key.find_first_of("\r\n") != std::string::npos ||
      value.find_first_of("\r\n") != std::string::npos) {
    throw pluginError("line break in configuration entry " + key);
  }
  out << (keyReadsBack(key) ? key : doubleQuoted(key)) << ": "
      << (valueReadsBack(value) ? value : doubleQuoted(value)) << '\n';
}

}  // namespace

std::string buildConfigurationYaml(const Configuration& configuration) {
  std::ostringstream out;
  out << "trackChiTestOutlierR: 3\n"
         "trackOutlierThresholdGrowthFactor: 1.3\n"
         "hybridMapSize: 2\n"
         "sampleSyncLag: 1\n"
         "outputCameraPose: True\n"
         "trackingStatusInitMinSeconds: 0.5\n"
         "imuAnomalyFilterGyroEnabled: True\n"
         "imuStationaryEnabled: True\n"
         "visualR: 0.01\n"
         "skipFirstNFrames: 10\n";
  if (configuration.fastVio) {
    out << "cameraTrailLength: 8\n"
           "cameraTrailHanoiLength: 4\n"
           "pyrLKMaxIter: 8\n"
           "maxSuccessfulVisualUpdates: 5\n"
           "cvThreads: 2\n"
           "subPixMaxIter: 0\n"
           "maxVisualUpdates: 5\n"
           "maxTracks: 90\n";
  } else {
    out << "cameraTrailLength: 12\n"
           "cameraTrailHanoiLength: 8\n";
  }
  if (!configuration.useStereo) out << "useStereo: false\n";
  if (configuration.useFeatureTracker) out << "depthErrorScale: 0.1\n";
  if (configuration.useSlam) {
    out << "useSlam: True\n"
           "delayFrames: 2\n"
           "noWaitingForResults: True\n"
           "maxSlamResultQueueSize: 2\n";
    if (configuration.keyframeCandidateEveryNthFrame <= 0) {
      throw pluginError("keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.");
    }
    // With the device tracker, the Script nodes already thin the key images to every N-th frame.
    out << "keyframeCandidateInterval: "
        << (configuration.useFeatureTracker ? 0 : configuration.keyframeCandidateEveryNthFrame)
        << '\n';
    if (!configuration.mapLoadPath.empty()) {
      writeEntry(out, "mapLoadPath", configuration.mapLoadPath);
      out << "fixedMap: True\n";
    } else if (!configuration.aprilTagPath.empty()) {
      writeEntry(out, "aprilTagPath", configuration.aprilTagPath);
      out << "aprilTagEnabled: True\n"
             "useLandmarks: True\n"
             "useMapPoints: False\n"
             "useVioAbsolutePrior: False\n";
    }
    if (!configuration.mapSavePath.empty()) {
      writeEntry(out, "mapSavePath", configuration.mapSavePath);
      out << "computeStereoPointCloud: True\n"
             "stereoPointCloudMaxDepth: 3.0\n";
      if (configuration.inputResolution == "800p") out << "stereoPointCloudStride: 10\n";
    }
  }
  if (configuration.useVioAutoExposure) out << "aeEnabled: True\n";
  for (const auto& [key, value] : configuration.internalParameters) {
    if (key == kRaeFlag || key == kRaeBackCamerasFlag) continue;
    writeEntry(out, key, value);
  }
  return out.str();
}

bool isRae(const Configuration& configuration) {
  return flagSet(configuration, kRaeFlag);
}

bool useRaeBackCameras(const Configuration& configuration) {
  return flagSet(configuration, kRaeBackCamerasFlag);
}

}  // namespace quillmere::daiPlugin
