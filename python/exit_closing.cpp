#include "exit_closing.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace bindings {

namespace {

struct ExitClose {
  std::weak_ptr<void> object;
  void (*close)(void*);
};

// Guards the list: the hook releases the interpreter lock while it closes, and another thread
// may make a replay meanwhile.
std::mutex& listMutex() {
  static std::mutex mutex;
  return mutex;
}

// Never destroyed: the hook may run during the static destructors' time of another module.
std::vector<ExitClose>& closeList() {
  static auto* list = new std::vector<ExitClose>();
  return *list;
}

void closeAll() {
  std::vector<ExitClose> entries;
  {
    std::lock_guard<std::mutex> lock(listMutex());
    entries.swap(closeList());
  }
  for (const ExitClose& entry : entries) {
    const std::shared_ptr<void> alive = entry.object.lock();
    if (!alive) continue;
    try {
      // Closing waits for the delivery threads, which take the lock to run the callbacks.
      py::gil_scoped_release release;
      entry.close(alive.get());
    } catch (const std::exception& error) {
      PyErr_SetString(PyExc_RuntimeError, error.what());
      PyErr_WriteUnraisable(py::str("closing a quillmere object at exit").ptr());
    }
  }
}

}  // namespace

void registerExitClosing() {
  py::module_::import("atexit").attr("register")(py::cpp_function(&closeAll));
}

void closeAtExit(std::weak_ptr<void> object, void (*close)(void* object)) {
  std::lock_guard<std::mutex> lock(listMutex());
  std::vector<ExitClose>& list = closeList();
  list.erase(
      std::remove_if(
          list.begin(), list.end(), [](const ExitClose& entry) { return entry.object.expired(); }),
      list.end());
  list.push_back(ExitClose{std::move(object), close});
}

}  // namespace bindings
