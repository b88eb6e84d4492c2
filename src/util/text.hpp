#pragma once

#include "util/diagnostics.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace util {

// printf-style formatting into a string of any length.
template <typename... Args>
std::string format(const std::string& fmt, Args... args) {
  const int size = std::snprintf(nullptr, 0, fmt.c_str(), args...);
  QUILLMERE_CHECK(size >= 0);
  std::string result(static_cast<size_t>(size) + 1, '\0');
  std::snprintf(result.data(), result.size(), fmt.c_str(), args...);
  result.resize(static_cast<size_t>(size));
  return result;
}

// Appends the pieces of `text` between `delimiter`s to `out`, as std::getline reads them: empty
// pieces between two delimiters are kept, a trailing delimiter adds nothing.
void splitString(const std::string& text, std::vector<std::string>& out, char delimiter);

// A copy with toupper applied to every byte.
std::string toUpper(const std::string& text);

// a mod b in [0, b), for b > 0.
int positiveModulo(int a, int b);

}  // namespace util
