#include "replay/video_tools.hpp"

#include "util/diagnostics.hpp"
#include "util/process.hpp"

#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace replay {

namespace {

// Read in pieces, so that a long answer needs no size known in advance.
constexpr size_t kReadChunk = 4096;

std::string runFfprobe(std::vector<std::string> arguments, const std::string& path) {
  if (!isProgramInstalled("ffprobe")) {
    throw std::runtime_error("`ffmpeg` must be installed.");
  }
  arguments.insert(arguments.begin(), "ffprobe");
  arguments.push_back(pathArgument(path));
  return readProgramOutput(arguments);
}

}  // namespace

bool isProgramInstalled(const std::string& program) {
  // Each check starts the program, which costs a sizeable part of a second; a program found
  // once stays installed for the life of the process. A missing one is looked for again, so
  // that installing it helps a process that keeps running.
  static std::mutex mutex;
  static std::set<std::string> found;
  std::lock_guard<std::mutex> lock(mutex);
  if (found.count(program) > 0) return true;
  if (!util::isProgramAvailable(program)) return false;
  found.insert(program);
  return true;
}

std::string pathArgument(const std::string& path) {
  return !path.empty() && path[0] == '-' ? "./" + path : path;
}

std::string readProgramOutput(const std::vector<std::string>& arguments) {
  std::unique_ptr<util::Process> process =
      util::Process::start(arguments, util::Process::Pipe::FROM_OUTPUT);
  if (!process) throw std::runtime_error("popen() failed");
  std::string output;
  char buffer[kReadChunk];
  size_t got;
  while ((got = process->read(buffer, sizeof(buffer))) > 0) {
    output.append(buffer, got);
  }
  process->wait();
  return output;
}

double probeVideoFps(const std::string& path) {
  const std::string text = runFfprobe({"-v",
                                       "error",
                                       "-select_streams",
                                       "v",
                                       "-of",
                                       "default=noprint_wrappers=1:nokey=1",
                                       "-show_entries",
                                       "stream=avg_frame_rate"},
                                      path);
  int numerator = 0;
  int denominator = 0;
  // A stream without a known rate answers "0/0", which would divide to NaN.
  if (std::sscanf(text.c_str(), "%d/%d", &numerator, &denominator) != 2 || denominator <= 0) {
    util::warn("Failed to extract fps information from video. fpsText: %s\n", text.c_str());
    return 0.0;
  }
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

bool probeVideoStream(const std::string& path, VideoStream& stream) {
  // Each ffprobe run costs a good part of a second of start-up: all answers come from one.
  const std::string text = runFfprobe({"-v",
                                       "error",
                                       "-select_streams",
                                       "v:0",
                                       "-show_entries",
                                       "stream=width,height,pix_fmt,color_range",
                                       "-of",
                                       "default=noprint_wrappers=1"},
                                      path);
  // One "key=value" line per entry, in ffprobe's order rather than the asked one.
  std::istringstream lines(text);
  std::string line;
  stream = VideoStream();
  while (std::getline(lines, line)) {
    const std::size_t split = line.find('=');
    if (split == std::string::npos) continue;
    const std::string key = line.substr(0, split);
    std::istringstream value(line.substr(split + 1));
    if (key == "width") {
      value >> stream.width;
    } else if (key == "height") {
      value >> stream.height;
    } else if (key == "pix_fmt") {
      value >> stream.pixelFormat;
    } else if (key == "color_range") {
      value >> stream.colorRange;
    }
  }
  if (stream.width <= 0 || stream.height <= 0) {
    util::warn("Failed to extract resolution information from video. resolutionText: %s\n",
               text.c_str());
    return false;
  }
  if (stream.pixelFormat.empty()) {
    util::warn("Failed to extract pixel format information from video.\n");
    return false;
  }
  return true;
}

}  // namespace replay
