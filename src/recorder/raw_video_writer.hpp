#pragma once

#include "recorder/video_writer.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace recorder {

// A track stored as raw images: the file at `path` (opened, and replaced, at the first image)
// holds the images back to back, each `width` × `height` × `bytesPerPixel` bytes with packed rows,
// no header and no separator. When the track closes after at least one image, `path` + ".json"
// receives its layout as one compact line, {"fps":…,"height":…,"pixelFormat":…,"width":…}, with
// `framesPerSecond` already truncated to an integer by the caller. A file that cannot be opened or
// written prints a warning and refuses the track's images.
std::unique_ptr<VideoWriter> createRawVideoWriter(const std::string& path,
                                                  const std::string& pixelFormat,
                                                  int width,
                                                  int height,
                                                  size_t bytesPerPixel,
                                                  int framesPerSecond);

}  // namespace recorder
