#pragma once

namespace bindings {

// Whether the interpreter's version text `running` (as Py_GetVersion gives it, e.g.
// "3.11.2 (main, ...)") belongs to the series `compiled` ("3.11") the module was built for: it
// starts with `compiled` and the next character is not a digit, so "3.1" does not accept "3.11".
bool interpreterVersionMatches(const char* compiled, const char* running);

}  // namespace bindings
