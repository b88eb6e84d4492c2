#pragma once

#include <cstddef>
#include <string>

// File-system and path helpers. Paths are plain strings with '/' as the only separator. Every
// helper reports through its result (false, an empty string), never by a message or an exception,
// and keeps no state, so any thread may call them.

namespace util {

// True when `path` can be opened for reading.
bool fileExists(const std::string& path);

bool directoryExists(const std::string& path);

// Creates `path` and its missing parents with mode 0755. True when `path` is a directory
// afterwards (also when it already was); false when a component is a plain file or cannot be
// made.
bool createDirectories(const std::string& path);

// `a` without one trailing '/', then '/', then `b`: "dir/" and "dir" both join "x" to "dir/x".
std::string joinPath(const std::string& a, const std::string& b);

std::string removeTrailingSlash(const std::string& path);

// The text before the last '/'; the whole path when it has none.
std::string parentDirectory(const std::string& path);

// `name` without its extension: the text after the last '.' when that has at most 5 characters
// and no '/' ("data.mkv" gives "data"; "notes.backup1" and "run.v2/data" stay whole).
std::string stripExtension(const std::string& name);

// The whole file's bytes; an empty string when it cannot be opened.
std::string readFile(const std::string& path);

// `path` when it exists, else the same file name looked for in up to `levels` parent directories
// of its directory, nearest first; a relative path that runs out of directories ends with the
// bare file name in the working directory. An empty string when none exists.
std::string findFileUpwards(const std::string& path, size_t levels);

}  // namespace util
