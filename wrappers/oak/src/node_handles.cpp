/*
 * Builds depthai nodes through Python attribute calls and returns them as records whose ports have
 * already been looked up, so that later wiring needs no further attribute reads. Script ports are
 * the exception: they are fetched by name when first asked for. A record is filled in a local and
 * returned at the end, so a Python error on the way never leaves the caller with a half-filled
 * one. Naming streams, linking ports and giving a script its program are separate calls on a
 * finished record.
 */
#include "wrappers/oak/src/node_handles.hpp"

#include "wrappers/oak/src/depthai_lookup.hpp"
#include "wrappers/oak/src/device_queues.hpp"
#include <pybind11/pybind11.h>

#include <sstream>

namespace py = pybind11;

namespace quillmere::daiPlugin {

namespace {

NodePort port(const py::object& node, const char* name) {
  return {node.attr(name), true};
}

// The port cache starts empty; only the container object is read here.
ScriptIo scriptIo(const py::object& node, const char* name) {
  return {node.attr(name), true, {}};
}

// A node made by the pipeline's `method`, marked valid.
template <typename Record>
Record created(const py::handle& pipeline, const char* method) {
  Record record;
  record.node = pipeline.attr(method)();
  record.valid = true;
  return record;
}

}  // namespace

// Later calls for the same name return the same Python object. A failed lookup throws before
// anything is stored, so a later call tries again.
py::object ScriptIo::port(const std::string& name) {
  auto found = ports.find(name);
  if (found == ports.end()) found = ports.emplace(name, io[py::str(name)]).first;
  return found->second;
}

ImuNode createImu(const py::handle& pipeline) {
  auto record = created<ImuNode>(pipeline, "createIMU");
  record.out = port(record.node, "out");
  return record;
}

MonoCameraNode createMonoCamera(const py::handle& pipeline) {
  auto record = created<MonoCameraNode>(pipeline, "createMonoCamera");
  record.out = port(record.node, "out");
  record.inputControl = port(record.node, "inputControl");
  return record;
}

ColorCameraNode createColorCamera(const py::handle& pipeline) {
  auto record = created<ColorCameraNode>(pipeline, "createColorCamera");
  record.initialControl = record.node.attr("initialControl");
  record.isp = port(record.node, "isp");
  record.video = port(record.node, "video");
  record.preview = port(record.node, "preview");
  record.inputControl = port(record.node, "inputControl");
  return record;
}

ImageManipNode createImageManip(const py::handle& pipeline) {
  auto record = created<ImageManipNode>(pipeline, "createImageManip");
  record.initialConfig = record.node.attr("initialConfig");
  record.inputImage = port(record.node, "inputImage");
  record.out = port(record.node, "out");
  return record;
}

StereoDepthNode createStereoDepth(const py::handle& pipeline) {
  auto record = created<StereoDepthNode>(pipeline, "createStereoDepth");
  record.initialConfig = record.node.attr("initialConfig");
  record.left = port(record.node, "left");
  record.right = port(record.node, "right");
  record.syncedLeft = port(record.node, "syncedLeft");
  record.syncedRight = port(record.node, "syncedRight");
  record.depth = port(record.node, "depth");
  record.rectifiedLeft = port(record.node, "rectifiedLeft");
  record.rectifiedRight = port(record.node, "rectifiedRight");
  return record;
}

FeatureTrackerNode createFeatureTracker(const py::handle& pipeline) {
  auto record = created<FeatureTrackerNode>(pipeline, "createFeatureTracker");
  record.inputImage = port(record.node, "inputImage");
  record.passthroughInputImage = port(record.node, "passthroughInputImage");
  record.outputFeatures = port(record.node, "outputFeatures");
  return record;
}

ScriptNode createScript(const py::handle& pipeline) {
  ScriptNode record;
  // Script nodes come from the general create call, which takes the node class as its argument, so
  // the created helper, which calls a factory method without arguments, does not fit.
  record.node = pipeline.attr("create")(getDaiAttribute("node", "Script"));
  record.valid = true;
  record.inputs = scriptIo(record.node, "inputs");
  record.outputs = scriptIo(record.node, "outputs");
  return record;
}

XLinkOutNode createXLinkOut(const py::handle& pipeline) {
  auto record = created<XLinkOutNode>(pipeline, "createXLinkOut");
  record.input = port(record.node, "input");
  return record;
}

XLinkInNode createXLinkIn(const py::handle& pipeline) {
  auto record = created<XLinkInNode>(pipeline, "createXLinkIn");
  record.out = port(record.node, "out");
  return record;
}

// Both handles must hold an object; wiring whose ends may be absent has to check that first.
void link(const py::handle& output, const py::handle& input) {
  output.attr("link")(input);
}

// The prefix is added here, so callers pass the bare name: "imu" becomes the queue "quillmere_imu"
// that the host opens.
void setStreamName(const XLinkOutNode& xlink, const std::string& name) {
  xlink.node.attr("setStreamName")(kStreamPrefix + name);
}

void setStreamName(const XLinkInNode& xlink, const std::string& name) {
  xlink.node.attr("setStreamName")(kStreamPrefix + name);
}

void setScript(const ScriptNode& script, const std::string& program) {
  script.node.attr("setScript")(program);
}

// The number is pasted into the program as the divisor of a modulo, so it must not be 0. With n =
// 3, frames 0, 3 and 6 pass whole, while 1, 2, 4 and 5 are replaced by placeholders.
std::string buildFrameDecimationScript(int n) {
  std::ostringstream script;
  // The port names 'in' and 'out' must match those the pipeline asks of ScriptIo. One placeholder
  // object serves the whole run and is restamped before each send. The device time is written with
  // setTimestampDevice where the frame has that method, otherwise with setTimestamp.
  script << "counter = 0\n"
            "emptyFrame = ImgFrame(0)\n"
            "while True:\n"
            "    frame = node.io['in'].get()\n"
            "    if counter % "
         << n
         << " == 0: node.io['out'].send(frame)\n"
            "    else:\n"
            "        emptyFrame.setSequenceNum(frame.getSequenceNum())\n"
            "        s = getattr(emptyFrame, 'setTimestampDevice', None)\n"
            "        if callable(s): s(frame.getTimestampDevice())\n"
            "        else: emptyFrame.setTimestamp(frame.getTimestampDevice())\n"
            "        node.io['out'].send(emptyFrame)\n"
            "    counter = counter + 1\n";
  return script.str();
}

}  // namespace quillmere::daiPlugin
