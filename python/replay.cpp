#include "replay.hpp"

#include "api/mapping.hpp"
#include "api/output_conversion.hpp"
#include "api/types.hpp"
#include "api/vio.hpp"
#include "codegen/parameter_keys.hpp"
#include "replay/internal_replay.hpp"
#include "replay/replay.hpp"

#include "callback.hpp"
#include "conversions.hpp"
#include "exit_closing.hpp"
#include "mapping.hpp"
#include <pybind11/functional.h>
#include <pybind11/stl.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace bindings {

namespace {

using quillmere::Replay;
using OutputCallback = std::function<void(std::shared_ptr<const quillmere::VioOutput>)>;
using ExtendedOutputCallback =
    std::function<void(std::shared_ptr<const quillmere::VioOutput>,
                       const std::vector<std::shared_ptr<const quillmere::Frame>>&)>;

// Destroys a replay with the interpreter lock released: closing it waits for the delivery
// threads, which take the lock to run Python callbacks.
struct ReplayDeleter {
  void operator()(Replay* replay) const {
    if (PyGILState_Check()) {
      py::gil_scoped_release release;
      delete replay;
    } else {
      delete replay;
    }
  }
};

// A configuration value that YAML reads back with its type: a bool as true or false, a whole
// number in decimal, a float exactly (the shortest text that reads back to it; infinities and NaN
// in YAML's words), anything else as its str() text. A numpy value or array counts as the Python
// value its tolist() gives.
void emitScalar(YAML::Emitter& emitter, const py::handle& value) {
  if (PyBool_Check(value.ptr())) {
    emitter << (value.ptr() == Py_True);
  } else if (PyLong_Check(value.ptr())) {
    emitter << py::str(value).cast<std::string>();
  } else if (PyFloat_Check(value.ptr())) {
    const double number = PyFloat_AsDouble(value.ptr());
    if (std::isnan(number)) {
      emitter << ".nan";
    } else if (std::isinf(number)) {
      emitter << (number > 0 ? ".inf" : "-.inf");
    } else {
      emitter << py::repr(value).cast<std::string>();
    }
  } else {
    emitter << py::str(value).cast<std::string>();
  }
}

// Lists and tuples become YAML sequences of scalars, for the list keys (targetFrameWidth: [640]).
// None, mappings and nested lists have no parameter to go to: std::runtime_error naming the key.
void emitValue(YAML::Emitter& emitter, const std::string& key, py::handle value) {
  py::object plain = py::reinterpret_borrow<py::object>(value);
  if (py::hasattr(plain, "tolist") && !PyUnicode_Check(value.ptr())) {
    plain = plain.attr("tolist")();
  }
  const auto refuse = [&key, &plain] {
    throw std::runtime_error("the configuration value of " + key + ", " +
                             py::repr(plain).cast<std::string>() +
                             ", fits no parameter; give a str, a number, a bool or a list of "
                             "numbers or texts");
  };
  const auto fitsNoParameter = [](const py::handle& item) {
    return item.is_none() || PyDict_Check(item.ptr()) || PyList_Check(item.ptr()) ||
           PyTuple_Check(item.ptr());
  };
  if (!PyList_Check(plain.ptr()) && !PyTuple_Check(plain.ptr())) {
    if (fitsNoParameter(plain)) refuse();
    emitScalar(emitter, plain);
    return;
  }
  emitter << YAML::Flow << YAML::BeginSeq;
  for (const py::handle item : plain) {
    if (fitsNoParameter(item)) refuse();
    emitScalar(emitter, item);
  }
  emitter << YAML::EndSeq;
}

// One mapping entry per item, in iteration order. The emitter quotes what needs quoting, so a key
// or value holding ": ", '#' or a line break stays one entry and cannot add keys of its own.
std::string configurationYaml(const py::dict& configuration) {
  YAML::Emitter emitter;
  emitter << YAML::BeginMap;
  for (const auto& [key, value] : configuration) {
    const std::string name = keyText(key);
    emitter << YAML::Key << name << YAML::Value;
    emitValue(emitter, name, value);
  }
  emitter << YAML::EndMap;
  return std::string(emitter.c_str()) + "\n";
}

std::shared_ptr<Replay> makeReplay(const std::string& folder,
                                   MapperCallback mapperCallback,
                                   const py::dict& configuration) {
  quillmere::Vio::Builder builder = quillmere::Vio::builder();
  if (mapperCallback) {
    // Delivered on the session's mapper thread; what the callable raises is reported there.
    builder.setMapperCallback(
        reportingCallbackErrors(std::move(mapperCallback), "quillmere.Replay mapper callback"));
  }
  if (!configuration.empty()) builder.setConfigurationYAML(configurationYaml(configuration));
  std::unique_ptr<Replay> replay = Replay::builder(folder, builder).build();
  std::shared_ptr<Replay> shared(replay.release(), ReplayDeleter{});
  closeAtExit(shared);
  return shared;
}

// The replay copies its callbacks on the delivery thread, where copying a converted Python
// callable would need the interpreter lock; sharing it makes a copy a pointer copy. An empty
// callback stays empty, which removes the replay's callback.
//
// Python keeps outputs as long as it likes (appending each to a list is the common case), so it
// gets a copy of its own instead of a share of the session's pooled output: holding outputs then
// never makes the session drop later ones. The copy is made before the interpreter lock is taken.
template <typename Callback>
Callback sharedCallback(Callback callback, const char* context) {
  if (!callback) return callback;
  Callback copying = [callback = std::move(callback)](
                         std::shared_ptr<const quillmere::VioOutput> output, auto&&... rest) {
    callback(api::unpooledOutput(std::move(output)), std::forward<decltype(rest)>(rest)...);
  };
  auto shared =
      std::make_shared<const Callback>(reportingCallbackErrors(std::move(copying), context));
  return [shared](auto&&... args) { (*shared)(std::forward<decltype(args)>(args)...); };
}

// The class docstring: what it is, then the configuration keys with their types and defaults.
std::string replayDoc() {
  std::string doc =
      "Replay previously recorded data\n\n"
      "Replay(folder, *, mapperCallback=None, configuration={}) plays a dataset folder\n"
      "through a session. `configuration` maps parameter keys to values, each given with\n"
      "its type (a bool, a number, a str, or a list or tuple for the list keys); they\n"
      "override the folder's vio_config.yaml. The keys, with their types and defaults:\n\n";
  for (const ParameterKeyDefinition& key : parameterKeyTable) {
    doc += "  " + key.name + ": " + key.type + " = " + key.defaultText + "\n";
  }
  return doc;
}

}  // namespace

ReplayClass declareReplay(py::module_& module) {
  return ReplayClass(module, "Replay", replayDoc().c_str());
}

void bindReplay(ReplayClass& replayClass) {
  // One object for both overloads, only read.
  const py::dict noConfiguration;
  replayClass
      .def(py::init([](const std::string& folder,
                       MapperCallback mapperCallback,
                       const py::dict& configuration) {
             return makeReplay(folder, std::move(mapperCallback), configuration);
           }),
           py::arg("folder"),
           py::kw_only(),
           py::arg("mapperCallback") = py::none(),
           py::arg("configuration") = noConfiguration,
           "Build a replay from a given folder containing the dataset")
      .def(py::init([](const std::string& folder,
                       MapperCallback mapperCallback,
                       const py::dict& configuration) {
             return makeReplay(folder, std::move(mapperCallback), configuration);
           }),
           py::arg("folder"),
           py::arg("mapperCallback"),
           py::kw_only(),
           py::arg("configuration") = noConfiguration,
           "Build a replay from a given folder containing the dataset with a mapping callback")
      .def("setPlaybackSpeed",
           &Replay::setPlaybackSpeed,
           "Sets playbacks speed, 1.0 == real time, 2.0 == fast forward 2x, 0.5 == at half "
           "speed, -1.0 == unlimited. Defaults to 1.0.")
      .def("startReplay",
           &Replay::startReplay,
           "Starts replaying the data in the background until close() is called or entire "
           "session has been played.")
      .def(
          "runReplay",
          [](Replay& replay) {
            // Every replay the builder makes is the engine's own.
            auto& internal = dynamic_cast<replay::InternalReplay&>(replay);
            bool interrupted = false;
            {
              py::gil_scoped_release release;
              internal.runReplayWhile([&interrupted] {
                // Lets Ctrl-C stop the loop between lines; the replay stays open.
                py::gil_scoped_acquire acquire;
                interrupted = PyErr_CheckSignals() != 0;
                return !interrupted;
              });
            }
            if (interrupted) throw py::error_already_set();
          },
          "Starts replaying the data and blocks until close() is called or the entire session "
          "has played out")
      .def("close", &Replay::close, py::call_guard<py::gil_scoped_release>(), "Closes replay.")
      .def(
          "setOutputCallback",
          [](Replay& replay, OutputCallback callback) {
            OutputCallback native =
                sharedCallback(std::move(callback), "quillmere.Replay output callback");
            // The first callback installs the replay's output handler on the session, which
            // waits for a running delivery; the delivery thread takes the lock for callbacks.
            py::gil_scoped_release release;
            replay.setOutputCallback(native);
          },
          "Set a callback that's called for new output")
      .def(
          "setExtendedOutputCallback",
          [](Replay& replay, ExtendedOutputCallback callback) {
            ExtendedOutputCallback native =
                sharedCallback(std::move(callback), "quillmere.Replay extended output callback");
            py::gil_scoped_release release;
            replay.setExtendedOutputCallback(native);
          },
          "Set a callback that's called for new output");
}

}  // namespace bindings
