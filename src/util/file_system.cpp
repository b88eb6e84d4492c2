#include "util/file_system.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace util {

namespace {
// The longest text after a '.' still taken for an extension ("backup1" is not one).
constexpr size_t kMaxExtensionLength = 5;
constexpr mode_t kDirectoryMode = 0755;
}  // namespace

bool fileExists(const std::string& path) {
  return std::ifstream(path).is_open();
}

bool directoryExists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool createDirectories(const std::string& path) {
  if (mkdir(path.c_str(), kDirectoryMode) == 0) return true;
  if (errno == ENOENT) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || !createDirectories(path.substr(0, slash))) return false;
    if (mkdir(path.c_str(), kDirectoryMode) == 0) return true;
    // A trailing '/' names the parent just made, and another thread may have won the race:
    // either way the path exists now, and only whether it is a directory matters.
    if (errno != EEXIST) return false;
  } else if (errno != EEXIST) {
    return false;
  }
  return directoryExists(path);
}

std::string joinPath(const std::string& a, const std::string& b) {
  return removeTrailingSlash(a) + "/" + b;
}

std::string removeTrailingSlash(const std::string& path) {
  if (!path.empty() && path.back() == '/') return path.substr(0, path.size() - 1);
  return path;
}

std::string parentDirectory(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  return path.substr(0, slash);
}

std::string stripExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return name;
  const size_t extensionLength = name.size() - dot - 1;
  // A '.' before the last '/' belongs to a directory name, whatever follows it.
  if (extensionLength > kMaxExtensionLength || name.find('/', dot) != std::string::npos) {
    return name;
  }
  return name.substr(0, dot);
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return "";
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

std::string findFileUpwards(const std::string& path, size_t levels) {
  if (fileExists(path)) return path;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || levels == 0) return "";
  std::string directory = path.substr(0, slash);
  const std::string fileName = path.substr(slash + 1);
  for (size_t level = 0; level < levels; ++level) {
    const size_t directorySlash = directory.rfind('/');
    if (directorySlash == std::string::npos) {
      return fileExists(fileName) ? fileName : "";
    }
    directory.resize(directorySlash);
    const std::string candidate = directory + "/" + fileName;
    if (fileExists(candidate)) return candidate;
  }
  return "";
}

}  // namespace util
