#pragma once

#include "replay/input_chain.hpp"

#include <map>
#include <memory>
#include <string>

// Precomputed key points with 512-bit descriptors, one file per camera and frame set, attached to
// the frames of the samples that reach these stages (those with both frames and images).
//
// Descriptor files lie in "freak<camera + 1>/" of the folder; records are little-endian and back
// to back, a trailing partial record ignored. Layout "64BfffBB" (78 bytes, what the recorder
// writes): descriptor, x, y, size as float32, a byte not read, the scale byte. Layout "64Bfffffii"
// (96 bytes): descriptor, x, y, size, scale as float32, 16 bytes not read. `info.json` in the
// folder may name the layout in the entry of "data" whose "name" is "freak1/"; the files are then
// found by each frame's "descriptorPath", otherwise by the stage's count of frame samples
// ("%08zu.bin") in layout "64Bfffffii".

namespace odometry {

// Layout names of descriptor files and their numbers.
extern const std::map<std::string, int> freakBinaryLayouts;

// Reads `info.json` now, throwing std::runtime_error "info.json: ..." for a "data" value or an
// entry of the wrong type, or a "binary layout" that is missing or names no layout. A missing or
// unreadable descriptor file gives the frame no key points; a record with a non-finite x or y is
// skipped with the counted warning "Non-finite point coordinates: [%f, %f]." A "descriptorPath"
// outside the folder is refused (see replay::datasetFilePath).
std::unique_ptr<InputFilter> createFilterFreakParser(std::shared_ptr<InputFilter> inner,
                                                     const std::string& dataFolder);

// Key points of a detector's files "freak-bin<camera + 1>/%08zu.bin" (by the stage's count of
// frame samples), 84-byte records: descriptor, x, y, size, 4 bytes not read, response, all
// float32. This build has no detector of its own: a missing file leaves the frame without key
// points, with a counted warning that names the file.
std::unique_ptr<InputFilter> createFilterFreakDetector(std::shared_ptr<InputFilter> inner,
                                                       const std::string& dataFolder);

}  // namespace odometry
