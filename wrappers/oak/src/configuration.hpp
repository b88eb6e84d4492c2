#pragma once

#include "api/types.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace quillmere::daiPlugin {

// The plug-in's settings: which device nodes the pipeline creates, how the session opens the
// device queues, and the engine parameters passed on as YAML. A plain value record; copies share
// only the `imuToGnss` vector.
struct Configuration {
  bool useStereo = true;  // false: monocular, one camera
  bool useSlam = false;
  bool useFeatureTracker = true;  // track features on the device
  bool fastVio = false;           // lighter engine settings
  bool forceRectified = false;    // monocular: pass the image through stereo rectification
  bool forceUnrectified = false;  // stereo: unrectified images, no stereo-depth node
  bool useColor = false;          // track on the colour camera
  bool useGrayDepth = false;      // one grey image and the device's depth map
  std::string mapSavePath;
  std::string mapLoadPath;
  bool useVioAutoExposure = false;    // the engine drives the camera exposure
  std::string aprilTagPath;           // non-empty: tag detection, and the pipeline forces useSlam
  bool meshRectification = false;     // deprecated, no effect
  bool depthScaleCorrection = false;  // deprecated, no effect
  bool extendedDisparity = false;
  bool fastImu = false;              // unbatched IMU reports
  bool useReaderThread = true;       // deprecated, no effect
  std::uint32_t imuFrequencyHz = 0;  // deprecated: non-zero only warns
  std::uint32_t accFrequencyHz = 500;
  std::uint32_t gyroFrequencyHz = 400;
  bool ensureSufficientUsbSpeed = true;  // refuse a device below USB 3 at session start
  bool silenceUsbWarnings = false;
  std::uint32_t monoQueueSize = 8;    // device output queues of camera frames
  std::uint32_t depthQueueSize = 20;  // depth and tracked-feature output queues
  std::uint32_t imuQueueSize = 50;
  std::int32_t keyframeCandidateEveryNthFrame = 6;  // must be > 0 with useSlam
  std::string inputResolution = "400p";             // mono sensor: "400p" or "800p"
  std::string recordingFolder;
  bool recordingOnly = false;
  bool disableCameras = false;          // IMU only; implies recording only
  std::shared_ptr<Vector3d> imuToGnss;  // antenna offset from the IMU, metres; null when unknown
  // Further engine parameters, appended to the YAML text; also carries the two board flags below.
  std::map<std::string, std::string> internalParameters;
};

// The engine parameters of `configuration` as YAML, one "key: value" line each, ending with the
// `internalParameters` entries (which therefore override earlier lines of the same key). Texts
// are written as they stand when YAML reads them back unchanged, otherwise double-quoted. Throws
// std::runtime_error with the plug-in prefix when useSlam is set and
// keyframeCandidateEveryNthFrame is not positive, or when an entry holds a line break.
std::string buildConfigurationYaml(const Configuration& configuration);

// The board flags "isRae" and "useRaeBackCameras" of `internalParameters`: set exactly when the
// value is "true" or "True". They are the plug-in's own and never reach the YAML text.
bool isRae(const Configuration& configuration);
bool useRaeBackCameras(const Configuration& configuration);

}  // namespace quillmere::daiPlugin
