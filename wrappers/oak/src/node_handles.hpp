#pragma once

#include <pybind11/pytypes.h>

#include <map>
#include <string>

// Handles of the depthai nodes the plug-in adds to a pipeline. Each record is invalid until its
// node is created; creating one calls the named method of the depthai pipeline object and reads
// the node's ports by their depthai attribute names (the field names). Everything here needs the
// Python interpreter lock; a failing depthai call raises its Python error unchanged.

namespace quillmere::daiPlugin {

// A node's input or output port.
struct NodePort {
  pybind11::object port;
  bool valid = false;
};

// A Script node's `inputs` or `outputs`: ports by name, fetched from `io` on first use.
struct ScriptIo {
  pybind11::object io;
  bool valid = false;
  std::map<std::string, pybind11::object> ports;

  // The port `name` (io[name]), cached.
  pybind11::object port(const std::string& name);
};

struct ImuNode {
  bool valid = false;
  pybind11::object node;
  NodePort out;
};

struct MonoCameraNode {
  bool valid = false;
  pybind11::object node;
  NodePort out;
  NodePort inputControl;
};

struct ColorCameraNode {
  bool valid = false;
  pybind11::object node;
  pybind11::object initialControl;
  NodePort isp;
  NodePort video;
  NodePort preview;
  NodePort inputControl;
};

struct ImageManipNode {
  bool valid = false;
  pybind11::object node;
  pybind11::object initialConfig;
  NodePort inputImage;
  NodePort out;
};

struct StereoDepthNode {
  bool valid = false;
  pybind11::object node;
  pybind11::object initialConfig;
  NodePort left;
  NodePort right;
  NodePort syncedLeft;
  NodePort syncedRight;
  NodePort depth;
  NodePort rectifiedLeft;
  NodePort rectifiedRight;
};

struct FeatureTrackerNode {
  bool valid = false;
  pybind11::object node;
  NodePort inputImage;
  NodePort passthroughInputImage;
  NodePort outputFeatures;
};

struct ScriptNode {
  bool valid = false;
  pybind11::object node;
  ScriptIo inputs;
  ScriptIo outputs;
};

struct XLinkOutNode {
  bool valid = false;
  pybind11::object node;
  NodePort input;
};

struct XLinkInNode {
  bool valid = false;
  pybind11::object node;
  NodePort out;
};

// New nodes of the depthai `pipeline`.
ImuNode createImu(const pybind11::handle& pipeline);
MonoCameraNode createMonoCamera(const pybind11::handle& pipeline);
ColorCameraNode createColorCamera(const pybind11::handle& pipeline);
ImageManipNode createImageManip(const pybind11::handle& pipeline);
StereoDepthNode createStereoDepth(const pybind11::handle& pipeline);
FeatureTrackerNode createFeatureTracker(const pybind11::handle& pipeline);
ScriptNode createScript(const pybind11::handle& pipeline);  // pipeline.create(depthai.node.Script)
XLinkOutNode createXLinkOut(const pybind11::handle& pipeline);
XLinkInNode createXLinkIn(const pybind11::handle& pipeline);

// output.link(input).
void link(const pybind11::handle& output, const pybind11::handle& input);
inline void link(const NodePort& output, const NodePort& input) {
  link(output.port, input.port);
}

// Names an XLink node's stream "quillmere_" + `name`.
void setStreamName(const XLinkOutNode& xlink, const std::string& name);
void setStreamName(const XLinkInNode& xlink, const std::string& name);

// Gives a Script node its program.
void setScript(const ScriptNode& script, const std::string& program);

// The Script program that forwards every `n`-th frame whole, from the first on, and in place of
// each other frame an empty frame (width 0) with that frame's sequence number and device time, so
// that the host can still group the stream with the others by sequence number.
std::string buildFrameDecimationScript(int n);

}  // namespace quillmere::daiPlugin
