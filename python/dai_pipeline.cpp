/*
 * Exposes the plug-in's data hooks and its pipeline to Python. A script builds a Pipeline around a
 * depthai.Pipeline object, with a Configuration, a mapper callback or plain keywords, may then
 * adjust nodes and hooks, and calls startSession with a device. The node handles pass through
 * nodeProperty, which turns a native record with a presence flag into a node or None. The hooks
 * are reached through the pipeline that owns them.
 */
#include "python/dai_pipeline.hpp"

#include "api/mapping.hpp"

#include "python/callback.hpp"
#include "python/mapping_module.hpp"
#include "wrappers/oak/src/configuration.hpp"
#include "wrappers/oak/src/pipeline.hpp"
#include "wrappers/oak/src/session.hpp"
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <memory>
#include <utility>

namespace py = pybind11;

namespace bindings {

namespace {

using quillmere::daiPlugin::Configuration;
using quillmere::daiPlugin::Hooks;
using quillmere::daiPlugin::Pipeline;

// A node handle as a property: its node, or None while the pipeline made none. Assigning any
// object (None too) marks the handle present, so sessions started later read its stream.
template <typename Record>
void nodeProperty(py::class_<Pipeline>& pipeline,
                  const char* name,
                  Record Pipeline::*member,
                  const char* doc = "") {
  // Both closures hold the member pointer by value, since they are called long after this function
  // has returned. A Record needs only a `node` that takes a Python object and a flag `valid`, so
  // one template serves handles of different types.
  pipeline.def_property(
      name,
      [member](const Pipeline& self) -> py::object {
        // The flag decides, not the node. A handle that was assigned None is present and still
        // reads as None, so Python cannot tell it from one that was never made.
        const Record& record = self.*member;
        return record.valid ? record.node : py::none();
      },
      [member](Pipeline& self, py::object node) {
        // No assignment clears the flag again: once set from Python, a handle stays present for
        // the life of the pipeline unless native code resets it.
        Record& record = self.*member;
        record.node = std::move(node);
        record.valid = true;
      },
      doc);
}

}  // namespace

// Both classes are created before the members that mention them. The Pipeline constructors are
// separate overloads, and their order below decides which of them a call reaches.
void bindDaiPipeline(py::module_& depthai) {
  // The pipeline's `hooks` property refers to its own Hooks member, so `pipeline.hooks.imu = f`
  // changes that pipeline directly. The property has no setter, and this class has no constructor
  // for Python to call: hooks are set one by one, not swapped as a whole.
  py::class_<Hooks, std::shared_ptr<Hooks>>(depthai, "Hooks", "DepthAI data hooks")
      .def_readwrite("imu", &Hooks::imu, "DepthAI IMU data")
      .def_readwrite("monoPrimary", &Hooks::monoPrimary, "DepthAI primary monocular camera images")
      .def_readwrite(
          "monoSecondary", &Hooks::monoSecondary, "DepthAI secondary monocular camera images")
      .def_readwrite("depth", &Hooks::depth, "DepthAI depth images")
      .def_readwrite("color", &Hooks::color, "DepthAI color images")
      .def_readwrite("trackedFeatures", &Hooks::trackedFeatures, "DepthAI tracked features");

  py::class_<Pipeline> pipeline(
      depthai,
      "Pipeline",
      "Quillmere pipeline for Depth AI API. It is recommended to build this using the "
      "constructors provided, but it is also possible to replace or configure all parts "
      "manually. The class properties correspond to Depth AI objects created by the Quillmere "
      "SDK and it is possbile to share them, e.g., by creating new output links from them, but "
      "modifying their settings (e.g., changing camera FPS), might affect VIO performance.");
  // Overloads are tried in the order of registration. Pipeline(p) ends here, Pipeline(p,
  // configuration) at the next one and a third positional argument selects the callback form.
  // Pipeline(p, useSlam=True) fits none of these three, because they take no such keyword, and
  // reaches the last.
  pipeline.def(py::init<py::object>());
  pipeline.def(py::init<py::object, const Configuration&>(),
               "Initialize with a ``depthai.Pipeline`` and custom :class:`.Configuration`");
  // The converted callable takes the interpreter lock for each call, copy and release: a session
  // destroys its Vio, and the Vio's copy, without the lock. What it raises is reported, not
  // passed to the Vio's delivery thread.
  pipeline.def(
      py::init([](py::object depthaiPipeline,
                  const Configuration& configuration,
                  MapperCallback mapperCallback) {
        return Pipeline(std::move(depthaiPipeline),
                        configuration,
                        reportingCallbackErrors(std::move(mapperCallback),
                                                "quillmere.depthai.Pipeline mapper callback"));
      }),
      "Initialize with a ``depthai.Pipeline`` and custom :class:`.Configuration` with a mapper "
      "callback function");
  // The keywords are applied before the DepthAI pipeline is used at all, so a misspelt name raises
  // while that pipeline is still unchanged.
  pipeline.def(py::init([](py::object depthaiPipeline, const py::kwargs& kwargs) {
                 Configuration configuration;
                 {  // A Python view of the record that does not own it, gone before it moves.
                   // The cast looks Configuration up among the registered types at run time, so it
                   // fails if that class has not been registered by then.
                   const py::object view =
                       py::cast(&configuration, py::return_value_policy::reference);
                   // `update` is found by name when the constructor runs. Renaming it in the
                   // Configuration binding still compiles and breaks only this call.
                   view.attr("update")(**kwargs);
                 }
                 // By now the view is gone and the record holds the defaults overlaid with the
                 // keywords.
                 return Pipeline(std::move(depthaiPipeline), configuration);
               }),
               "Initialize with a ``depthai.Pipeline`` and custom kwargs (see "
               ":class:`.Configuration`)");
  // Session is registered later, which affects only the signature text. The result's type is
  // looked up when the call returns, so the Session class must exist by then.
  pipeline.def("startSession",
               &Pipeline::startSession,
               "Start a VIO session. The argument must be a ``depthai.Device``");
  // A view of the member that keeps the pipeline alive.
  pipeline.def_property_readonly(
      "hooks",
      [](Pipeline& self) -> Hooks& { return self.hooks; },
      py::return_value_policy::reference_internal,
      "Hooks to access raw data received from DepthAI such as IMU, tracked features and depth "
      "frames");
  pipeline.def_readwrite(
      "imuToCameraLeft", &Pipeline::imuToCameraLeft, "IMU to left camera extrinsic matrix");
  pipeline.def_readwrite("quillmereConfigurationYAML",
                         &Pipeline::quillmereConfigurationYAML,
                         "SDK internal override parameters (do not touch)");
  // The Python name and the member pointer are given separately and nothing checks that they
  // agree, so keep each pair in step when adding or renaming a handle.
  nodeProperty(pipeline, "imu", &Pipeline::imu, "DepthAI IMU node");
  nodeProperty(pipeline, "monoLeft", &Pipeline::monoLeft, "DepthAI left monocular camera node");
  nodeProperty(pipeline, "monoRight", &Pipeline::monoRight, "DepthAI right monocular camera node");
  nodeProperty(
      pipeline, "monoPrimary", &Pipeline::monoPrimary, "DepthAI primary monocular camera node");
  nodeProperty(pipeline,
               "monoSecondary",
               &Pipeline::monoSecondary,
               "DepthAI secondary monocular camera node");
  nodeProperty(pipeline,
               "color",
               &Pipeline::color,
               "DepthAI color camera node. Requires OAK-D Series 2 and ``useColor=true`` (see "
               ":class:`.Configuration`).");
  nodeProperty(pipeline, "stereo", &Pipeline::stereo, "DepthAI stereo depth node");
  nodeProperty(
      pipeline, "featureTracker", &Pipeline::featureTracker, "DepthAI feature tracker node");
  // For these as for the nodes above, assigning stores the object and no more: the setter creates
  // and links nothing in the DepthAI pipeline, so the caller has to do the linking.
  nodeProperty(pipeline, "xoutImu", &Pipeline::xoutImu);
  nodeProperty(pipeline, "xoutLeft", &Pipeline::xoutLeft);
  nodeProperty(pipeline, "xoutRight", &Pipeline::xoutRight);
  nodeProperty(pipeline, "xoutFeatures", &Pipeline::xoutFeatures);
  nodeProperty(pipeline, "xoutDepth", &Pipeline::xoutDepth);
}

}  // namespace bindings
