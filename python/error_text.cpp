/*
 * Turns C++ exceptions into Python ones and keeps the message readable when it is not valid UTF-8.
 * The registered translator decodes the text leniently and picks the Python type by the
 * exception's class.
 */
#include "python/error_text.hpp"

#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

namespace py = pybind11;

namespace bindings {

namespace {

// The Python type pybind11 itself gives each standard exception.
PyObject* pythonTypeOf(const std::exception& error) {
  // dynamic_cast also accepts derived classes, so an engine exception derived from
  // std::invalid_argument becomes a ValueError. None of the tested classes derives from another,
  // so the order of the tests does not matter.
  if (dynamic_cast<const std::bad_alloc*>(&error)) return PyExc_MemoryError;
  if (dynamic_cast<const std::out_of_range*>(&error)) return PyExc_IndexError;
  if (dynamic_cast<const std::overflow_error*>(&error)) return PyExc_OverflowError;
  if (dynamic_cast<const std::domain_error*>(&error) ||
      dynamic_cast<const std::invalid_argument*>(&error) ||
      dynamic_cast<const std::length_error*>(&error) ||
      dynamic_cast<const std::range_error*>(&error)) {
    return PyExc_ValueError;
  }
  return PyExc_RuntimeError;
}

void translate(std::exception_ptr thrown) {
  try {
    if (thrown) std::rethrow_exception(thrown);
  } catch (const py::error_already_set&) {
    // pybind11's own exceptions already determine their Python error. Rethrowing passes them to
    // the next translator; these handlers must precede the std::exception one, which would catch
    // them too.
    throw;
  } catch (const py::builtin_exception&) {
    throw;
  } catch (const std::exception& error) {
    const char* text = error.what();
    PyObject* message = PyUnicode_DecodeUTF8(text, std::strlen(text), "backslashreplace");
    if (message == nullptr) return;  // The decoding's own error is set.
    PyErr_SetObject(pythonTypeOf(error), message);
    // PyErr_SetObject took its own reference.
    Py_DECREF(message);
  }
}

}  // namespace

void registerErrorTranslation() {
  // pybind11 asks the latest translator first, so this one runs before the built-in one.
  py::register_exception_translator(translate);
}

}  // namespace bindings
