// The extension entry of the module `quillmere`. Importing it registers the classes and
// enumerations and nothing else: no engine object, thread or file exists until Python makes one.

#include "bitmap.hpp"
#include "dai_configuration.hpp"
#include "dai_pipeline.hpp"
#include "dai_session.hpp"
#include "exit_closing.hpp"
#include "interpreter_version.hpp"
#include "mapping.hpp"
#include "outputs.hpp"
#include "replay.hpp"
#include "value_types.hpp"
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

// The interpreter series the module is compiled against, e.g. "3.11".
constexpr const char* kCompiledVersion =
    PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);

// The registration order fixes the signature texts: a type registered later is written under
// its native name in the signatures of members registered before it.
void pybind11_init_quillmere(py::module_& module) {
  bindings::bindValueTypes(module);
  bindings::bindOutputs(module);
  bindings::bindBitmap(module);
  bindings::bindFrame(module);
  bindings::ReplayClass replay = bindings::declareReplay(module);
  py::module_ mapping = module.def_submodule("mapping");
  bindings::bindMapping(mapping);
  bindings::bindReplay(replay);
  // Created by its dotted name, so `import quillmere.depthai` finds it; no docstring. The same
  // holds for `mapping` above.
  py::module_ depthai = module.def_submodule("depthai");
  bindings::bindDaiConfiguration(depthai);
  bindings::bindDaiPipeline(depthai);
  bindings::bindDaiSession(depthai);
  bindings::registerExitClosing();
}

}  // namespace

PYBIND11_PLUGIN_IMPL(quillmere) {
  const char* running = Py_GetVersion();
  if (!bindings::interpreterVersionMatches(kCompiledVersion, running)) {
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, but the interpreter "
                 "version is incompatible: %s.",
                 kCompiledVersion,
                 running);
    return nullptr;
  }
  PYBIND11_ENSURE_INTERNALS_READY
  // No docstring and no per-module state; the definition must outlive the module.
  static py::module_::module_def definition;
  py::module_ module = py::module_::create_extension_module("quillmere", nullptr, &definition);
  try {
    pybind11_init_quillmere(module);
    return module.release().ptr();
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
}
