/*
 * Turns a configuration into a wired depthai graph: an IMU stream and, unless cameras are
 * disabled, camera, stereo, feature-tracker, script and control nodes. The constructor first
 * settles the flags, then creates nodes and streams, and only then links images to them. In
 * between, each image's destination is held as a Python object in which null means "not wanted",
 * so the linking code can run the same steps for many configurations. Left and right name the
 * physical cameras, primary and secondary their roles: primary is left with stereo and right
 * without it, unless colour takes its place.
 */
#include "wrappers/oak/src/pipeline.hpp"

#include "wrappers/oak/src/depthai_lookup.hpp"
#include "wrappers/oak/src/plugin_error.hpp"
#include "wrappers/oak/src/session.hpp"
#include <pybind11/pybind11.h>

#include <cstdio>
#include <utility>

namespace py = pybind11;

namespace quillmere::daiPlugin {

namespace {

// Batched IMU reports: fewer, larger messages over the link.
constexpr int kBatchReportThreshold = 8;
constexpr int kMaxBatchReports = 15;

// The port of a record when it exists, else none.
py::object portOf(const NodePort& port) {
  // An invalid record gives a null object, which linkIfPresent then skips.
  return port.valid ? port.port : py::object();
}

void linkIfPresent(const py::object& output, const py::object& input) {
  if (output && input) link(output, input);
}

XLinkOutNode createStream(const py::handle& pipeline, const char* name) {
  XLinkOutNode xlink = createXLinkOut(pipeline);
  setStreamName(xlink, name);
  return xlink;
}

// Depth mode turns on the left-right check and, unless extended disparity is chosen, subpixel
// mode; the two are never enabled together here.
void configureStereo(const StereoDepthNode& stereo,
                     const Configuration& configuration,
                     bool useDepth) {
  const py::object& node = stereo.node;
  if (useDepth) {
    node.attr("setLeftRightCheck")(true);
    node.attr("setSubpixel")(!configuration.extendedDisparity);
    // Depth is used only with stereo, where left is the primary mono camera, so this alignment
    // puts the depth map on the primary's rectified image.
    node.attr("setDepthAlign")(getDaiAttribute(
        "RawStereoDepthConfig", "AlgorithmControl", "DepthAlign", "RECTIFIED_LEFT"));
  } else {
    // Only the rectified images are used: no filtering, no checks.
    stereo.initialConfig.attr("setConfidenceThreshold")(200);
    stereo.initialConfig.attr("setMedianFilter")(
        getDaiAttribute("StereoDepthProperties", "MedianFilter", "MEDIAN_OFF"));
    node.attr("setRectifyEdgeFillColor")(0);
    node.attr("setLeftRightCheck")(false);
    node.attr("setSubpixel")(false);
  }
  node.attr("setExtendedDisparity")(configuration.extendedDisparity);
  node.attr("setRectification")(true);
}

// A Script node forwarding every `n`-th frame to the stream `name`.
void createDecimation(
    const py::handle& pipeline, int n, const char* name, ScriptNode& script, XLinkOutNode& xlink) {
  script = createScript(pipeline);
  setScript(script, buildFrameDecimationScript(n));
  xlink = createStream(pipeline, name);
  // Only the output side is linked here; the caller links the script's "in" port once it knows
  // which image feeds it.
  link(script.outputs.port("out"), xlink.input.port);
}

}  // namespace

Pipeline::Pipeline(py::object pipeline,
                   const Configuration& configuration,
                   MapperCallback mapperCallback)
    : configuration(configuration), mapperCallback(std::move(mapperCallback)) {
  // The parameter hides the member of the same name, and it is the member, a private copy, that is
  // adjusted below.
  Configuration& c = this->configuration;
  // The callback parameter has already been moved from, so the member is tested. This must come
  // before the YAML is built and the script nodes are chosen, as both follow useSlam.
  if (this->mapperCallback || !c.aprilTagPath.empty()) c.useSlam = true;

  // Without stereo, forceRectified still brings in the stereo node, because the rectified image
  // comes from there. If both force flags are set, forceUnrectified wins.
  const bool useStereoDepthNode =
      c.useStereo ? !c.forceUnrectified : (c.forceRectified && !c.forceUnrectified);
  // Whenever this is true, useStereoDepthNode is true as well, so depth code can count on a stereo
  // node.
  const bool useDepth =
      c.useStereo && !c.forceUnrectified && (c.useFeatureTracker || c.useColor || c.useGrayDepth);
  // Checked before any node is created, so this refusal leaves the caller's pipeline untouched.
  if (c.useStereo && c.forceUnrectified && (c.useFeatureTracker || c.useColor || c.useGrayDepth)) {
    throw pluginError(
        "this combination of useStereo, useFeatureTracker, useColor and force(Un)Rectified is not "
        "supported");
  }
  quillmereConfigurationYAML = buildConfigurationYaml(c);

  imu = createImu(pipeline);
  xoutImu = createStream(pipeline, "imu");
  if (c.imuFrequencyHz != 0) {
    std::fprintf(stderr,
                 "Quillmere SDK: WARN: ignored deprecated configuration.imuFrequencyHz. Use "
                 "accFrequencyHz and gyroFrequencyHz instead\n");
  }
  imu.node.attr("enableIMUSensor")(getDaiAttribute("IMUSensor", "ACCELEROMETER_RAW"),
                                   c.accFrequencyHz);
  imu.node.attr("enableIMUSensor")(getDaiAttribute("IMUSensor", "GYROSCOPE_RAW"),
                                   c.gyroFrequencyHz);
  imu.node.attr("setBatchReportThreshold")(c.fastImu ? 0 : kBatchReportThreshold);
  imu.node.attr("setMaxBatchReports")(c.fastImu ? 0 : kMaxBatchReports);
  link(imu.out, xoutImu.input);
  // With cameras disabled every later record stays invalid, including the control stream.
  if (c.disableCameras) return;

  if (useStereoDepthNode) {
    stereo = createStereoDepth(pipeline);
    configureStereo(stereo, c, useDepth);
  }

  const SensorResolution mono = monoResolution(c.inputResolution);

  if (c.useColor) {
    if (useDepth && !c.useFeatureTracker) {
      throw pluginError("RGBD is currently not supported without feature tracker");
    }
    const ColorResolution resolution = monoHeightToResolution(mono.height, "1080p");
    color = createColorCamera(pipeline);
    color.node.attr("setBoardSocket")(getDaiAttribute("CameraBoardSocket", "CAM_A"));
    color.node.attr("setResolution")(resolution.sensor.member);
    color.node.attr("setColorOrder")(getDaiAttribute("ColorCameraProperties", "ColorOrder", "RGB"));
    color.node.attr("setPreviewSize")(resolution.reducedWidth, resolution.reducedHeight);
  }

  // The stereo node needs both mono cameras even when only one image is used. Without it, a
  // single-camera setup uses the right one, or none when colour supplies the image.
  if (c.useStereo || useStereoDepthNode) {
    monoLeft = createMonoCamera(pipeline);
    monoRight = createMonoCamera(pipeline);
  } else if (!color.valid) {
    monoRight = createMonoCamera(pipeline);
  }
  if (monoLeft.valid) {
    monoLeft.node.attr("setBoardSocket")(getDaiAttribute("CameraBoardSocket", "CAM_B"));
    monoLeft.node.attr("setResolution")(mono.member);
  }
  if (monoRight.valid) {
    monoRight.node.attr("setBoardSocket")(getDaiAttribute("CameraBoardSocket", "CAM_C"));
    monoRight.node.attr("setResolution")(mono.member);
  }
  // These are copies of the records, so they must be taken after the cameras are created; earlier
  // copies would stay invalid.
  monoPrimary = c.useStereo ? monoLeft : monoRight;
  monoSecondary = c.useStereo ? monoRight : monoLeft;

  // Stereo with the feature tracker sends features and depth instead of plain image streams. The
  // secondary stream is also dropped when grey depth takes its place.
  if (!(c.useFeatureTracker && useDepth)) {
    xoutPrimary = createStream(pipeline, "primary");
    if (c.useStereo && !c.useGrayDepth) xoutSecondary = createStream(pipeline, "secondary");
  }
  // With colour, the left and right streams stay invalid, so no rectified mono image is sent to a
  // primary stream meant for colour.
  if (!color.valid) {
    xoutLeft = c.useStereo ? xoutPrimary : xoutSecondary;
    xoutRight = c.useStereo ? xoutSecondary : xoutPrimary;
  }

  py::object leftTarget = xoutLeft.valid ? portOf(xoutLeft.input) : py::object();
  py::object rightTarget = xoutRight.valid ? portOf(xoutRight.input) : py::object();
  py::object primaryTarget = xoutPrimary.valid ? portOf(xoutPrimary.input) : py::object();

  if (c.useFeatureTracker) {
    featureTracker = createFeatureTracker(pipeline);
    featureTracker.node.attr("setHardwareResources")(2, 2);
    xoutFeatures = createStream(pipeline, "trackedFeatures");
    // From here on the primary image goes into the tracker rather than straight to its stream.
    primaryTarget = featureTracker.inputImage.port;
    const py::object secondaryTarget =
        xoutSecondary.valid ? portOf(xoutSecondary.input) : py::object();
    if (!color.valid) {
      (c.useStereo ? leftTarget : rightTarget) = featureTracker.inputImage.port;
      (c.useStereo ? rightTarget : leftTarget) = secondaryTarget;
    } else {
      // The colour preview is converted to 8-bit grey before it enters the tracker.
      imageManip = createImageManip(pipeline);
      link(color.preview, imageManip.inputImage);
      imageManip.initialConfig.attr("setFrameType")(getDaiAttribute("ImgFrame", "Type", "GRAY8"));
      link(imageManip.out, featureTracker.inputImage);
      // Cleared because the tracker input is already linked through the conversion; otherwise the
      // linking below would connect the unconverted preview to it too.
      primaryTarget = py::object();
    }
    if (xoutPrimary.valid) {
      link(featureTracker.passthroughInputImage, xoutPrimary.input);
      // The host gets each tracked frame's metadata, without its pixels, over this stream.
      xoutPrimary.node.attr("setMetadataOnly")(true);
    }
    link(featureTracker.outputFeatures, xoutFeatures.input);
    // Since the tracker path sends no full images, SLAM gets its key images through the scripts.
    // Both scripts use the same interval and count from their first frame, so they choose matching
    // frames as long as both receive the same ones.
    if (c.useSlam) {
      createDecimation(pipeline,
                       c.keyframeCandidateEveryNthFrame,
                       "primaryScript",
                       primaryScript,
                       xoutPrimaryScript);
      if ((c.useStereo || stereo.valid) && !color.valid) {
        createDecimation(pipeline,
                         c.keyframeCandidateEveryNthFrame,
                         "secondaryScript",
                         secondaryScript,
                         xoutSecondaryScript);
      }
    }
  }

  // These stay null without the tracker and SLAM, and the links to them are then skipped.
  const py::object primaryScriptInput =
      primaryScript.valid ? primaryScript.inputs.port("in") : py::object();
  const py::object secondaryScriptInput =
      secondaryScript.valid ? secondaryScript.inputs.port("in") : py::object();
  py::object leftScriptInput;
  py::object rightScriptInput;
  if (!color.valid) {
    leftScriptInput = c.useStereo ? primaryScriptInput : secondaryScriptInput;
    rightScriptInput = c.useStereo ? secondaryScriptInput : primaryScriptInput;
  }

  if (stereo.valid) {
    link(monoLeft.out, stereo.left);
    link(monoRight.out, stereo.right);
    // With colour, the left and right script inputs are null, so the preview is the primary
    // script's only source.
    if (color.valid) linkIfPresent(color.preview.port, primaryScriptInput);
    linkIfPresent(stereo.rectifiedLeft.port, leftTarget);
    linkIfPresent(stereo.rectifiedLeft.port, leftScriptInput);
    linkIfPresent(stereo.rectifiedRight.port, rightTarget);
    linkIfPresent(stereo.rectifiedRight.port, rightScriptInput);
    if (useDepth) {
      xoutDepth = createStream(pipeline, "depth");
      link(stereo.depth, xoutDepth.input);
    }
  } else if (!c.useStereo) {
    const py::object source = color.valid ? color.preview.port : portOf(monoPrimary.out);
    linkIfPresent(source, primaryTarget);
    linkIfPresent(source, primaryScriptInput);
  } else {
    // Stereo without a stereo node means forceUnrectified, which rules out the tracker, so the raw
    // images go directly to the two streams.
    linkIfPresent(portOf(monoLeft.out), leftTarget);
    linkIfPresent(portOf(monoRight.out), rightTarget);
  }

  if (c.useVioAutoExposure) {
    // This only warns; the control stream is still created.
    if (c.useFeatureTracker && !c.useSlam) {
      std::fprintf(stderr,
                   "Quillmere SDK: WARN: useVioAutoExposure doesn't work with useFeatureTracker "
                   "&& useSlam=False\n");
    }
    xinControl = createXLinkIn(pipeline);
    setStreamName(xinControl, "control");
    // One control stream feeds every camera that exists, so a single command reaches them all;
    // cameras not created give null and are skipped.
    for (const py::object& input : {portOf(monoRight.inputControl),
                                    portOf(monoLeft.inputControl),
                                    portOf(color.inputControl)}) {
      linkIfPresent(xinControl.out.port, input);
    }
  }
}

// With an empty callback, SLAM is forced on only by an AprilTag path.
Pipeline::Pipeline(py::object pipeline, const Configuration& configuration)
    : Pipeline(std::move(pipeline), configuration, MapperCallback()) {}

Pipeline::Pipeline(py::object pipeline) : Pipeline(std::move(pipeline), Configuration()) {}

std::unique_ptr<Session> Pipeline::startSession(py::object device) const {
  // The namespace is spelled out because the member of the same name would otherwise hide the free
  // function. The caller owns the returned session.
  return daiPlugin::startSession(*this, std::move(device), buildVio);
}

}  // namespace quillmere::daiPlugin
