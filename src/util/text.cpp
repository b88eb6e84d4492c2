/*
 * Small stateless helpers for splitting, upper-casing and wrapping.
 */
#include "util/text.hpp"

#include <cctype>
#include <sstream>

namespace util {

void splitString(const std::string& text, std::vector<std::string>& out, char delimiter) {
  std::istringstream stream(text);
  std::string piece;
  while (std::getline(stream, piece, delimiter)) out.push_back(piece);
}

std::string toUpper(const std::string& text) {
  std::string result = text;
  // std::toupper requires an unsigned char value or EOF, hence the inner cast.
  for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return result;
}

int positiveModulo(int a, int b) {
  const int r = a % b;
  // Division truncates toward zero: -1 % 5 is -1, which becomes 4.
  return r < 0 ? r + b : r;
}

}  // namespace util
