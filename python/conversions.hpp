#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace bindings {

// A new float64 array of a square matrix stored row first; the array's first index is the row.
// It goes through the list of row lists, so the array owns a copy and never refers to the record.
template <std::size_t N>
pybind11::array matrixToArray(const std::array<std::array<double, N>, N>& matrix) {
  return pybind11::array(pybind11::cast(matrix));
}

// A configuration key as text: str as UTF-8, bytes as they are (a bytearray cannot be a dict
// key). Anything else throws std::runtime_error naming the key and its type.
inline std::string keyText(const pybind11::handle& key) {
  if (PyUnicode_Check(key.ptr()) || PyBytes_Check(key.ptr())) return key.cast<std::string>();
  throw std::runtime_error("the configuration key " + pybind11::repr(key).cast<std::string>() +
                           " is of type " +
                           pybind11::type::of(key).attr("__name__").cast<std::string>() +
                           "; keys are parameter names, given as str");
}

}  // namespace bindings
