#pragma once

#include <string>

namespace replay {

// The path of a file that a dataset line names relative to the dataset folder. An absolute path,
// or one whose ".." components lead out of the folder, is refused with the warning "Refusing a
// path outside the dataset folder: %s" and gives an empty string, which callers treat as a
// missing file: a dataset must not make the replay read elsewhere. An empty path gives an empty
// string without a warning.
std::string datasetFilePath(const std::string& dataFolder, const std::string& relativePath);

}  // namespace replay
