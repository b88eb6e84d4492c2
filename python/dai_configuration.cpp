/*
 * Exposes the plug-in's configuration record to Python as a class whose attributes map to the
 * record's members, plus keyword construction, update and asDict. The local helper `field`
 * registers an attribute and notes its name in one step, and the collected names end up inside
 * asDict. Keywords given to the constructor go through the Python-level update and from there
 * through setattr, so construction, update and plain assignment share the same conversions and
 * errors. internalParameters has a hand-written getter and setter, because its values are turned
 * into text on the way in.
 */
#include "python/dai_configuration.hpp"

#include "python/conversions.hpp"
#include "wrappers/oak/src/configuration.hpp"
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace bindings {

namespace {

using quillmere::daiPlugin::Configuration;

constexpr const char* kAprilTagPathDoc =
    "Path to .json file with AprilTag information. AprilTag detection is enabled when not empty. "
    "For the file format see: README.md#apriltag-description-file. Note: sets useSlam=true";

// Values become texts as Python's str() writes them (1 as 1, True as True). Keys that are not
// texts raise the cast error, leaving the entries before them.
void setInternalParameters(Configuration& configuration, const py::dict& parameters) {
  // Assigning replaces the whole map, it does not merge. The old entries go first, so they are
  // lost even when a later key fails. The source cannot be emptied by this: the getter's result is
  // a copy, so assigning the property to itself works.
  configuration.internalParameters.clear();
  for (const auto& [key, value] : parameters) {
    // A str key and a bytes key with the same spelling meet in one entry, and the later one wins:
    // {"a": 1, b"a": 2} leaves a = "2".
    configuration.internalParameters[keyText(key)] = py::str(value).cast<std::string>();
  }
}

}  // namespace

// Runs once, at import. `field` refers to this function's locals and must not outlive the call,
// while asDict is called long afterwards and therefore owns its list of names.
void bindDaiConfiguration(py::module_& depthai) {
  py::class_<Configuration> configuration(
      depthai, "Configuration", "Plugin and Quillmere VIO SDK configuration variables.");
  // asDict walks the attributes in registration order.
  std::vector<std::string> names;
  // `member` is auto because the members differ in type, and each instantiation gets the
  // conversion of its own type. An attribute registered with def_readwrite directly would work but
  // be absent from asDict.
  auto field = [&](const char* name, auto member, const char* doc = "") {
    configuration.def_readwrite(name, member, doc);
    names.emplace_back(name);
  };
  // Overloads are tried in the order of registration: Configuration() ends here, while a call with
  // keywords does not fit and falls through to the keyword constructor below.
  configuration.def(py::init<>());
  field("useStereo",
        &Configuration::useStereo,
        "Use stereo vision. Set to false for monocular mode (i.e., using one camera only).");
  field("useSlam", &Configuration::useSlam, "Enable the SLAM module");
  field("useGrayDepth", &Configuration::useGrayDepth, "Use one gray frame and depth for tracking");
  field("mapSavePath",
        &Configuration::mapSavePath,
        "Output filename. Supported outputs types: .ply, .csv and .pcd (point cloud), and .bin "
        "(Quillmere SLAM map).");
  field(
      "mapLoadPath", &Configuration::mapLoadPath, "Load existing SLAM map (.bin format required)");
  field("useVioAutoExposure",
        &Configuration::useVioAutoExposure,
        "Enable Quillmere auto exposure which optimizes exposure parameters for VIO performance "
        "(BETA)");
  field("aprilTagPath", &Configuration::aprilTagPath, kAprilTagPathDoc);
  field("useFeatureTracker",
        &Configuration::useFeatureTracker,
        "Use Movidius VPU-accelelerated feature tracking");
  field("fastVio", &Configuration::fastVio, "Use more light-weight VIO settings");
  field("forceRectified", &Configuration::forceRectified);
  field("forceUnrectified", &Configuration::forceUnrectified);
  field("useColor",
        &Configuration::useColor,
        "Use DepthAI color camera for tracking. Only supported for OAK-D series 2.");
  // Attributes marked DEPRECATED are registered like the others, so update and the keyword
  // constructor still accept them. Removing such a line turns the keyword into an AttributeError
  // and drops the key from asDict.
  field("meshRectification", &Configuration::meshRectification, "DEPRECATED");
  field("depthScaleCorrection", &Configuration::depthScaleCorrection, "DEPRECATED");
  field("extendedDisparity",
        &Configuration::extendedDisparity,
        "Use DepthAI extended disparity mode");
  field("fastImu", &Configuration::fastImu);
  field("useReaderThread", &Configuration::useReaderThread, "DEPRECATED");
  field("imuFrequencyHz",
        &Configuration::imuFrequencyHz,
        "DEPRECATED, use accFrequencyHz and gyroFrequencyHz instead");
  field("accFrequencyHz", &Configuration::accFrequencyHz);
  field("gyroFrequencyHz", &Configuration::gyroFrequencyHz);
  field("keyframeCandidateEveryNthFrame",
        &Configuration::keyframeCandidateEveryNthFrame,
        "When ``useSlam = True``, ``useFeatureTracker = True`` and "
        "``keyframeCandidateEveryNthFrame > 0``, a mono gray image is captured every N frames for "
        "SLAM.");
  field("ensureSufficientUsbSpeed", &Configuration::ensureSufficientUsbSpeed);
  field("silenceUsbWarnings", &Configuration::silenceUsbWarnings);
  field("monoQueueSize", &Configuration::monoQueueSize);
  field("depthQueueSize", &Configuration::depthQueueSize);
  field("imuQueueSize", &Configuration::imuQueueSize);
  field("inputResolution", &Configuration::inputResolution);
  field("recordingFolder", &Configuration::recordingFolder);
  field("recordingOnly",
        &Configuration::recordingOnly,
        "Disables VIO and only records session when recordingFolder is set.");
  field("disableCameras",
        &Configuration::disableCameras,
        "Disables cameras + VIO, only useful for recording.");
  // A shared pointer both ways: reading gives the held vector itself, and an assigned vector is
  // shared with the Python object it came from.
  field("imuToGnss", &Configuration::imuToGnss);
  // The getter hands out a copy; the setter takes any dict.
  configuration.def_property(
      "internalParameters",
      py::cpp_function([](const Configuration& c) { return c.internalParameters; },
                       py::is_method(configuration)),
      py::cpp_function(&setInternalParameters, py::is_method(configuration)),
      "Internal SDK parameters (key-value pairs converted to string-string). Not safe for "
      "unsanitized user input");
  // This property bypasses `field`, so its name is added by hand; without this line asDict would
  // leave it out.
  names.emplace_back("internalParameters");

  // Through setattr, so each keyword meets its property's conversion; the first failure ends it.
  configuration.def(
      "update",
      [](const py::object& self, const py::kwargs& kwargs) {
        // Nothing is rolled back: update(useSlam=True, nosuch=1) raises AttributeError for the
        // second name and leaves useSlam set.
        for (const auto& [key, value] : kwargs) py::setattr(self, py::str(key), value);
      },
      "Update the contents of this object with kwargs corresponding to a subset of the member "
      "names");
  // Starts from a default record and applies the keywords to it. If one fails, the exception
  // leaves the lambda and the partly updated record is dropped, so Python never receives it.
  configuration.def(py::init([](const py::kwargs& kwargs) {
    Configuration record;
    {  // A Python view of the record that does not own it, gone before the record moves.
      // The record is a local variable, so a policy that gives Python ownership would have it
      // delete stack memory. pybind11 also finds existing wrappers by address, so a wrapper that
      // outlived the record could be mistaken for a later object at the same place.
      const py::object view = py::cast(&record, py::return_value_policy::reference);
      view.attr("update")(**kwargs);
    }
    return record;
  }));
  // The names are moved into the closure, so a name added after this point would not reach asDict.
  // The values are read as Python attributes: internalParameters comes as a fresh dict, imuToGnss
  // as the held vector itself. The keys are also keywords that update accepts.
  configuration.def(
      "asDict",
      [names = std::move(names)](const py::object& self) {
        py::dict dict;
        for (const std::string& name : names) dict[name.c_str()] = py::getattr(self, name.c_str());
        return dict;
      },
      "Dictionary representation of this configuration.");
}

}  // namespace bindings
