#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstddef>

namespace bindings {

// A new float64 array of a square matrix stored row first; the array's first index is the row.
// It goes through the list of row lists, so the array owns a copy and never refers to the record.
template <std::size_t N>
pybind11::array matrixToArray(const std::array<std::array<double, N>, N>& matrix) {
  return pybind11::array(pybind11::cast(matrix));
}

}  // namespace bindings
