#pragma once

#include <memory>

namespace bindings {

// The engine objects whose threads call Python callables (a replay's delivery threads) are closed
// by an atexit hook of the module. Python runs the hook after the main program has ended, also
// by an uncaught exception such as KeyboardInterrupt, and before it finalises the interpreter: a
// native thread that asks for the interpreter lock after that is ended by the interpreter in the
// middle of its call, which aborts the process.

// Registers the hook with Python's atexit; once, from the module body, with the interpreter lock.
void registerExitClosing();

// Has the hook call `close(object)` unless the object is gone by then. With the interpreter lock.
void closeAtExit(std::weak_ptr<void> object, void (*close)(void* object));

// The same for an object with a close() method.
template <typename T>
void closeAtExit(const std::shared_ptr<T>& object) {
  closeAtExit(std::weak_ptr<void>(object), [](void* alive) { static_cast<T*>(alive)->close(); });
}

}  // namespace bindings
