/*
 * Turns a relative path from a dataset into one under the data folder, after walking its
 * components as text to check that they never climb above that folder.
 */
#include "replay/dataset_path.hpp"

#include "util/diagnostics.hpp"
#include "util/file_system.hpp"
#include "util/text.hpp"

#include <vector>

namespace replay {

namespace {

bool staysInside(const std::string& relativePath) {
  if (relativePath[0] == '/') return false;
  std::vector<std::string> components;
  util::splitString(relativePath, components, '/');
  int depth = 0;
  for (const std::string& component : components) {
    if (component == "..") {
      // The depth is tested at every step, not just at the end: "a/../b" goes 1, 0, 1 and passes,
      // while "../a" is refused at -1.
      if (--depth < 0) return false;
    } else if (!component.empty() && component != ".") {
      ++depth;
    }
  }
  return true;
}

}  // namespace

std::string datasetFilePath(const std::string& dataFolder, const std::string& relativePath) {
  if (relativePath.empty()) return "";
  if (!staysInside(relativePath)) {
    util::warn("Refusing a path outside the dataset folder: %s\n", relativePath.c_str());
    return "";
  }
  return util::joinPath(dataFolder, relativePath);
}

}  // namespace replay
