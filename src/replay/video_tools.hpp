#pragma once

#include <string>
#include <vector>

// The external `ffprobe` queries of a video file. Programs start from argument vectors (no shell),
// with standard input on /dev/null and their error output discarded; a path reaches them as one
// argument whatever characters it holds.

namespace replay {

// Whether `program` runs with "-version". A positive answer is remembered for the process.
bool isProgramInstalled(const std::string& program);

// `path` as a program argument: a relative path beginning with '-' gets a "./" prefix, so that
// the program cannot take it for an option.
std::string pathArgument(const std::string& path);

// Everything the program of `arguments` writes to its standard output. Throws
// std::runtime_error "popen() failed" when it cannot be started.
std::string readProgramOutput(const std::vector<std::string>& arguments);

// The average frame rate of the video streams, frames per second; 0 after the warning "Failed to
// extract fps information from video. fpsText: %s" when the answer is not a ratio of integers
// with a positive denominator. Without `ffprobe` every query throws std::runtime_error "`ffmpeg`
// must be installed.".
double probeVideoFps(const std::string& path);

// What ffprobe tells of the first video stream.
struct VideoStream {
  int width = 0;  // pixels
  int height = 0;
  std::string pixelFormat;  // ffmpeg's name: "yuv420p", "gray", ...
  std::string colorRange;   // "tv", "pc", or "unknown" or empty when the file does not say
};

// The first video stream's size, pixel format and colour range, from one ffprobe run. False, after
// the warning "Failed to extract resolution information from video. resolutionText: %s" when the
// answer has no positive size, or "Failed to extract pixel format information from video." when it
// has no pixel format.
bool probeVideoStream(const std::string& path, VideoStream& stream);

}  // namespace replay
