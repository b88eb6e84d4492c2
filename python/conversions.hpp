#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstddef>
#include <string>

namespace bindings {

// A new float64 array of a square matrix stored row first; the array's first index is the row.
// It goes through the list of row lists, so the array owns a copy and never refers to the record.
template <std::size_t N>
pybind11::array matrixToArray(const std::array<std::array<double, N>, N>& matrix) {
  return pybind11::array(pybind11::cast(matrix));
}

// A dict key as text: str as UTF-8, bytes as they are (a bytearray cannot be a dict key).
// Anything else is refused with the binding library's cast error, naming the key's type.
inline std::string keyText(const pybind11::handle& key) {
  if (PyUnicode_Check(key.ptr()) || PyBytes_Check(key.ptr())) return key.cast<std::string>();
  throw pybind11::cast_error("Unable to cast Python instance of type " +
                             pybind11::str(pybind11::type::of(key)).cast<std::string>() +
                             " to C++ type 'std::string'");
}

}  // namespace bindings
