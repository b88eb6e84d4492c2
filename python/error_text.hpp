#pragma once

namespace bindings {

// Engine errors quote what the caller gave (file contents, paths, values), which need not be
// UTF-8. Python's own translation of a C++ exception decodes its text strictly and, on a byte
// that is not UTF-8, raises an exception without any message. The translator registered here
// raises the same Python types, with the bytes that are not UTF-8 written as \xNN escapes.

// Registers the translator; once, from the module body, with the interpreter lock.
void registerErrorTranslation();

}  // namespace bindings
