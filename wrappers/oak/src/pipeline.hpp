#pragma once

#include "api/types.hpp"

#include "wrappers/oak/src/configuration.hpp"
#include "wrappers/oak/src/hooks.hpp"
#include "wrappers/oak/src/node_handles.hpp"
#include <pybind11/pytypes.h>

#include <functional>
#include <memory>
#include <string>

namespace quillmere {
namespace mapping {
struct MapperOutput;
}

namespace daiPlugin {

class Session;

// The plug-in's nodes in a caller's depthai pipeline: IMU, cameras, stereo depth, feature
// tracker, frame-decimation scripts and the XLink streams "quillmere_…" through which a session
// reads the device and sends exposure commands. Also keeps what a session copies when it starts:
// the configuration, the engine's YAML text, the IMU-to-left-camera matrix, the hooks and the
// mapper callback. The fields are the bindings' to read and replace.
//
// Built, used and destroyed on the caller's thread with the Python interpreter lock held; the
// destructor releases every reference and makes no call on the depthai pipeline.
class Pipeline {
 public:
  using MapperCallback = std::function<void(std::shared_ptr<const mapping::MapperOutput>)>;

  // Adds the nodes `configuration` asks for to the depthai `pipeline` (which is not kept). A
  // mapper callback or an AprilTag file switch useSlam on in the copy kept here. Throws
  // std::runtime_error with the plug-in prefix for an unsupported combination of options, an
  // unknown mono resolution or a bad SLAM setting; a depthai call's Python error passes
  // unchanged. Nodes added before a failure stay in `pipeline`.
  Pipeline(pybind11::object pipeline,
           const Configuration& configuration,
           MapperCallback mapperCallback);
  Pipeline(pybind11::object pipeline, const Configuration& configuration);
  explicit Pipeline(pybind11::object pipeline);

  Pipeline(Pipeline&&) = default;
  Pipeline& operator=(Pipeline&&) = default;
  ~Pipeline() = default;

  // A running session on the depthai `device`, which was started with the depthai pipeline.
  // The session copies what it needs; the Pipeline may go away or change afterwards. Throws as
  // the session's construction does.
  std::unique_ptr<Session> startSession(pybind11::object device) const;

  Configuration configuration;
  ImuNode imu;
  MonoCameraNode monoLeft;   // socket CAM_B
  MonoCameraNode monoRight;  // socket CAM_C
  // monoLeft and monoRight in stereo mode, swapped in monocular mode: the same node objects.
  MonoCameraNode monoPrimary;
  MonoCameraNode monoSecondary;
  ColorCameraNode color;  // socket CAM_A, with useColor
  ImageManipNode imageManip;
  StereoDepthNode stereo;
  FeatureTrackerNode featureTracker;
  ScriptNode primaryScript;
  ScriptNode secondaryScript;
  XLinkInNode xinControl;  // "control", with useVioAutoExposure
  XLinkOutNode xoutImu;
  // xoutPrimary and xoutSecondary (stereo) or swapped (monocular); invalid with a colour camera.
  XLinkOutNode xoutLeft;
  XLinkOutNode xoutRight;
  XLinkOutNode xoutPrimaryScript;
  XLinkOutNode xoutSecondaryScript;
  XLinkOutNode xoutPrimary;
  XLinkOutNode xoutSecondary;
  XLinkOutNode xoutFeatures;
  XLinkOutNode xoutDepth;
  // IMU to left camera, row-major, metres. All zero: the board's built-in value is used; any
  // matrix whose element (3, 3) is not zero replaces it.
  Matrix4 imuToCameraLeft{};
  std::string quillmereConfigurationYAML;
  Hooks hooks;
  MapperCallback mapperCallback;
};

}  // namespace daiPlugin
}  // namespace quillmere
