// Writes a dataset folder from the synthetic world: the IMU samples, the camera images as video
// tracks, the calibration and the true IMU poses as "groundTruth" pose lines, all through the
// recorder, so a replay reads it exactly as it reads a recording made on a device; and the room's
// and pillars' boxes as scene.json.
//
//   simulate_dataset FOLDER [--duration SECONDS] [--seed N] [--mono] [--fisheye]
//                           [--real-world [--moving-start] | --variant NAME |
//                            --hall-tour [--hall-seed N]]

#include "api/types.hpp"
#include "codegen/odometry_run_parameters.hpp"
#include "recorder/recorder.hpp"
#include "util/bitmap.hpp"
#include "util/process.hpp"

#include "support/default_parameters.hpp"
#include "support/frame_renderer.hpp"
#include "support/simulator.hpp"
#include "support/simulator_hall_tour.hpp"
#include "support/simulator_variants.hpp"
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Printed to stdout for --help and to stderr after a usage error. The defaults are written out by
// hand, so the 240 s here has to be changed together with kHallTourDuration.
constexpr const char* kUsage =
    "usage: simulate_dataset FOLDER [--duration SECONDS] [--seed N] [--mono] [--fisheye]\n"
    "                        [--real-world [--moving-start] | --variant NAME |\n"
    "                         --hall-tour [--hall-seed N]]\n"
    "  Writes a simulated stereo (or --mono) dataset into FOLDER, which must not exist or be\n"
    "  empty. --duration defaults to 60 s (the first 2 s at rest), --seed to 1; --fisheye uses\n"
    "  Kannala-Brandt wide-angle cameras instead of pinhole ones. --real-world records a 30 s\n"
    "  drone flight through a hall with a real drone's sensors (noise, walking biases, rotor\n"
    "  vibration, a distorted wide lens, motion blur, auto exposure, two sensors of unequal\n"
    "  gain), from the floor or, with --moving-start, already cruising; --duration still\n"
    "  applies, --fisheye does not.\n"
    "  --variant records 30 s that start as real recordings do, in a wide hall: odd seeds fly a\n"
    "  drone with the real-world sensors (seeds 3, 7, ... without rotor vibration), even seeds\n"
    "  carry a depth-camera module (1280x720 pinhole, 16 to 30 Hz as the exposure sets, with\n"
    "  gaps). NAME is short-rest (0.2 to 0.5 s at rest, then a slow start), moving-start (under\n"
    "  way and turning from the first frame) or time-offset (moving-start with the frames stamped\n"
    "  0 to 60 ms late, which the calibration does not say). --duration still applies.\n"
    "  --hall-tour records a 240 s walk with the same sensors through a hall with pillars,\n"
    "  along figure eights that pass the same places every 45 s (for SLAM); --hall-seed paints\n"
    "  the hall as that seed does (default: --seed), for another walk through the same hall.\n";

// The hall tour's default length, seconds: five laps of its figure eight.
constexpr double kHallTourDuration = 240.0;

// Beside the recording: the scene's true surfaces.
constexpr const char* kSceneFile = "scene.json";

// The command line after parsing. The flags and optionals record what was asked for, while
// settings holds what the simulator is built from; parseOptions may replace settings as a whole
// once the words are read.
struct Options {
  std::string folder;
  sim::SimulatorSettings settings;
  bool mono = false;
  bool fisheye = false;
  bool realWorld = false;
  bool movingStart = false;
  bool hallTour = false;
  std::optional<sim::RealWorldVariant> variant;
  std::optional<std::uint64_t> hallSeed;
  // Kept apart from settings.duration so that a length the user gave can be told from a default
  // and written over whichever preset is chosen.
  std::optional<double> duration;
};

// A usage error: the message, then the usage text, exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Accepts text only if the whole of it is one finite number above zero. "30s" fails because
// std::stod stops after 2 of 3 characters, and "inf" fails the finiteness test. Empty text makes
// std::stod throw; used then equals the size, 0, and the value left at 0.0 is what gets it
// refused.
double parseDuration(const std::string& text) {
  std::size_t used = 0;
  double value = 0.0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || !std::isfinite(value) || value <= 0.0) {
    throw UsageError("--duration needs a positive number of seconds, got \"" + text + "\"");
  }
  return value;
}

// Checks for digits before converting because std::stoull also takes a sign and would wrap "-1" to
// a huge seed. A number too large for the type throws std::out_of_range, which is swallowed so
// that it ends in the same usage error as text that is not a number.
std::uint64_t parseSeed(const std::string& name, const std::string& text) {
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  try {
    if (digits) return std::stoull(text);
  } catch (const std::out_of_range&) {
  }
  throw UsageError(name + " needs a non-negative integer, got \"" + text + "\"");
}

// Reads the words in one pass, then checks the combinations, then settles the settings. The checks
// wait until the loop is done so that the order of the options does not matter: --moving-start may
// stand before --real-world.
Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    // Both "--duration 30" and "--duration=30".
    std::string name = word;
    std::string value;
    bool hasValue = false;
    const std::size_t equals = word.find('=');
    // Only words that begin with "--" are split, so a folder name may contain '='. The split is at
    // the first '=', and a value after it may hold more of them.
    if (word.rfind("--", 0) == 0 && equals != std::string::npos) {
      name = word.substr(0, equals);
      value = word.substr(equals + 1);
      hasValue = true;
    }
    // Returns the text after '=' or else consumes the next word by advancing the loop's own index,
    // so it must be called at most once per option. The next word is taken whatever it looks like:
    // "--duration --mono" fails in parseDuration with "--mono" as the value.
    const auto takeValue = [&]() {
      if (hasValue) return value;
      if (i + 1 >= argc) throw UsageError(name + " needs a value");
      return std::string(argv[++i]);
    };
    const bool flag = name == "--mono" || name == "--fisheye" || name == "--real-world" ||
                      name == "--moving-start" || name == "--hall-tour";
    if (name == "--duration") {
      options.duration = parseDuration(takeValue());
    } else if (name == "--seed") {
      options.settings.seed = parseSeed(name, takeValue());
    } else if (name == "--hall-seed") {
      options.hallSeed = parseSeed(name, takeValue());
    } else if (name == "--variant") {
      const std::string variant = takeValue();
      options.variant = sim::variantNamed(variant);
      if (!options.variant) {
        throw UsageError("--variant needs short-rest, moving-start or time-offset, got \"" +
                         variant + "\"");
      }
    } else if (flag && hasValue) {
      // Has to come before the branches of the single flags, which compare only the name and would
      // accept "--mono=1" as --mono.
      throw UsageError(name + " takes no value");
    } else if (name == "--mono") {
      options.mono = true;
    } else if (name == "--fisheye") {
      options.fisheye = true;
    } else if (name == "--real-world") {
      options.realWorld = true;
    } else if (name == "--moving-start") {
      options.movingStart = true;
    } else if (name == "--hall-tour") {
      options.hallTour = true;
    } else if (word == "-h" || word == "--help") {
      // Help ends the program as soon as it is met, before the check for a folder; a bad word
      // ahead of it is still reported as an error.
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (word.rfind("-", 0) == 0) {
      // Words starting with '-' never count as the folder; such a folder can be given as
      // "./-name".
      throw UsageError("unknown option \"" + word + "\"");
    } else if (options.folder.empty()) {
      options.folder = word;
    } else {
      throw UsageError("more than one folder given: \"" + options.folder + "\" and \"" + word +
                       "\"");
    }
  }
  if (options.folder.empty()) throw UsageError("no output folder given");
  if (options.realWorld && options.fisheye) {
    throw UsageError("--fisheye and --real-world do not go together: the real-world lens is fixed");
  }
  if (options.movingStart && !options.realWorld) {
    throw UsageError("--moving-start needs --real-world");
  }
  if (options.hallTour && (options.realWorld || options.fisheye)) {
    throw UsageError(
        "--hall-tour goes with neither --real-world nor --fisheye: its sensors are fixed");
  }
  if (options.hallSeed && !options.hallTour) throw UsageError("--hall-seed needs --hall-tour");
  if (options.variant && (options.realWorld || options.hallTour || options.fisheye)) {
    throw UsageError(
        "--variant goes with neither --real-world, --hall-tour nor --fisheye: its sensors are "
        "fixed");
  }
  if (options.variant) {
    // Each preset replaces the settings as a whole, so the seed read in the loop is passed in to
    // survive. Anything else that the user may override has to be written after the presets. The
    // checks above let at most one of the three presets through.
    options.settings = sim::realWorldVariantSettings(*options.variant, options.settings.seed);
  }
  if (options.hallTour) {
    options.settings = sim::hallTourSettings(options.settings.seed, kHallTourDuration);
    // Changes the texture seed alone and leaves the walk to --seed: "--seed 5 --hall-seed 2" makes
    // the walk of seed 5 with texture seed 2.
    if (options.hallSeed) options.settings.textureSeed = *options.hallSeed;
  }
  if (options.realWorld) {
    options.settings = sim::realWorldSettings(options.settings.seed, options.movingStart);
  }
  if (options.fisheye) options.settings.cameraKind = sim::CameraKind::KANNALA_BRANDT4;
  // Comes last so that it wins over the presets: "--hall-tour --duration 90" first gets 240 s from
  // the preset and then 90 s here.
  if (options.duration) options.settings.duration = *options.duration;
  return options;
}

// Refuses a folder that already holds files, so an existing recording is never overwritten.
void prepareFolder(const std::string& folder) {
  namespace fs = std::filesystem;
  // The overloads that take an error code report through it instead of throwing, so failures get
  // the messages below.
  std::error_code error;
  if (fs::exists(folder, error)) {
    if (!fs::is_directory(folder, error)) {
      throw std::runtime_error(folder + " exists and is not a folder");
    }
    if (!fs::is_empty(folder, error)) {
      throw std::runtime_error(folder + " is not empty; give a new folder or remove this one");
    }
  }
  // Makes missing parent folders too. An empty folder that already exists is no error here and
  // passes on to the check below.
  fs::create_directories(folder, error);
  if (error || !fs::is_directory(folder)) {
    throw std::runtime_error("cannot create " + folder + ": " + error.message());
  }
}

// The calibration the replay reads: the simulator's document, reduced to camera 0 for a mono
// dataset.
std::string calibrationText(const sim::Simulator& simulator, bool mono) {
  nlohmann::ordered_json document = nlohmann::ordered_json::parse(simulator.calibrationJson());
  if (mono) {
    nlohmann::ordered_json& cameras = document.at("cameras");
    // Keeps the first camera and drops the rest, to match the one image per frame that
    // writeDataset records with --mono. The simulator's document must list at least one camera.
    // The ordered JSON type keeps the keys in the order they were parsed.
    cameras.erase(cameras.begin() + 1, cameras.end());
  }
  return document.dump(2);
}

// Reorders the quaternion on the way: the identity, stored as (1, 0, 0, 0), becomes (0, 0, 0, 1).
quillmere::Pose toPose(const sim::TrajectoryState& state) {
  quillmere::Pose pose;
  pose.time = state.time;
  pose.position = {state.position.x(), state.position.y(), state.position.z()};
  // The simulator stores w first, the public record last.
  const Eigen::Vector4d& q = state.orientation;
  pose.orientation = {q(1), q(2), q(3), q(0)};
  return pose;
}

// Counts a last line without a line break as well. A file that cannot be opened gives 0, which
// writeDataset then reports as an incomplete recording.
std::size_t countLines(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::size_t lines = 0;
  std::string line;
  while (std::getline(file, line)) ++lines;
  return lines;
}

// The true surfaces, for judging meshes built from the recording: the room's inside and the
// pillars, each box as its lower and upper corner in world coordinates, metres.
void writeScene(const sim::Simulator& simulator, const std::string& path) {
  const auto box = [](const Eigen::AlignedBox3d& b) {
    return nlohmann::ordered_json{{"min", {b.min().x(), b.min().y(), b.min().z()}},
                                  {"max", {b.max().x(), b.max().y(), b.max().z()}}};
  };
  nlohmann::ordered_json scene;
  scene["room"] = box(simulator.room());
  // Set explicitly so that a scene without pillars is written as an empty list and not as null.
  scene["pillars"] = nlohmann::ordered_json::array();
  for (const Eigen::AlignedBox3d& pillar : simulator.pillars())
    scene["pillars"].push_back(box(pillar));
  std::ofstream file(path);
  file << scene.dump(2) << "\n";
  // A stream that could not be opened stays failed through the writes, so this one check covers
  // that case too.
  if (!file) throw std::runtime_error("cannot write " + path);
}

// Runs the whole job in order: check the tools and the folder, simulate, record the samples and
// frames, write the scene, then compare the line count with what should be there. Failures come
// out as exceptions, and files written up to then stay in the folder.
void writeDataset(const Options& options) {
  // Tested first, so that without the program no folder is created and no time is spent
  // simulating.
  if (!util::isProgramAvailable("ffmpeg")) {
    throw std::runtime_error("the video tracks need the program `ffmpeg`, which is not installed");
  }
  prepareFolder(options.folder);
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(options.settings);
  const sim::SimulatorSettings& settings = options.settings;
  const int width = settings.imageWidth;
  const int height = settings.imageHeight;
  const int gray = static_cast<int>(quillmere::ColorFormat::GRAY);
  const std::vector<sim::ImuSample>& imu = simulator->imuSamples();
  const std::vector<sim::TrajectoryState> truth = simulator->groundTruth();
  const std::size_t frameCount = simulator->frameCount();

  {
    // Lives only in this block, as does the renderer: both are destroyed before data.jsonl is
    // counted below, since a count taken during recording could miss lines.
    const std::unique_ptr<recorder::Recorder> recorder = recorder::Recorder::create(
        options.folder, support::defaultPart<odometry::OdometryRunParameters>());
    recorder->writeCalibration(calibrationText(*simulator, options.mono));
    if (options.mono) recorder->writeVioConfigYaml("useStereo: false");

    // hardware_concurrency() may return 0 when the number is unknown; at least one thread is asked
    // for.
    const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    support::FrameRenderer renderer(*simulator, options.mono ? 1 : 2, threads);
    std::size_t frame = 0;
    // Records one frame and its true pose. It is called with indices rising from 0 without gaps,
    // and truth is read with the same index, so state i has to belong to frame i.
    const auto recordFrame = [&](std::size_t index) {
      // The recorder reads rows packed, so any padding is removed.
      std::array<cv::Mat, 2> images;
      const std::vector<std::shared_ptr<util::Bitmap>> bitmaps = renderer.take(index);
      for (std::size_t camera = 0; camera < bitmaps.size(); ++camera) {
        const cv::Mat& image = bitmaps[camera]->asMat();
        // Assigning a cv::Mat shares its pixels and only clone() copies them, so bitmaps must stay
        // alive until the recorder call below returns. In a mono dataset images[1] stays empty and
        // is not used.
        images[camera] = image.isContinuous() ? image : image.clone();
      }
      const double time = simulator->frameTime(index);
      // The video's nominal rate, the fastest of a changing cadence: the frame lines carry the
      // times.
      if (options.mono) {
        recorder->recordMonoFrame(
            width, height, images[0].data, nullptr, gray, time, settings.frameRate);
      } else {
        recorder->recordStereoFrames(width,
                                     height,
                                     images[0].data,
                                     images[1].data,
                                     nullptr,
                                     nullptr,
                                     gray,
                                     time,
                                     settings.frameRate);
      }
      recorder->recordPose("groundTruth", toPose(truth[index]));
      if (index % 100 == 0) {
        std::fprintf(stderr, "\rsimulate_dataset: frame %zu / %zu", index, frameCount);
      }
    };
    // File order is time order; a frame follows the IMU sample of its own time, so the IMU data
    // already covers the frame when the replay feeds it.
    for (const sim::ImuSample& sample : imu) {
      // Strictly less, so a frame at 0.010 s waits until the sample at 0.010 s is written and goes
      // in before the one at 0.015 s. Frames after the last sample are written by the loop that
      // follows.
      while (frame < frameCount && simulator->frameTime(frame) < sample.time) {
        recordFrame(frame++);
      }
      // Two lines per sample, one for each sensor; the expected line count below relies on this.
      recorder->recordGyroscope({sample.gyro.x(), sample.gyro.y(), sample.gyro.z()}, sample.time);
      recorder->recordAccelerometer({sample.acc.x(), sample.acc.y(), sample.acc.z()}, sample.time);
    }
    while (frame < frameCount) recordFrame(frame++);
    std::fprintf(stderr, "\rsimulate_dataset: frame %zu / %zu\n", frameCount, frameCount);
  }

  writeScene(*simulator, options.folder + "/" + kSceneFile);

  // The recorder reports write failures and refused images only as warnings: a complete dataset
  // has exactly the version line, two lines per IMU sample and a frame and a pose line per frame.
  const std::string jsonl = options.folder + "/data.jsonl";
  // With 1000 IMU samples and 100 frames this is 1 + 2000 + 200 = 2201. A stereo pair counts as
  // one frame line. Recording anything more to data.jsonl means changing this sum, or complete
  // datasets will be refused.
  const std::size_t expected = 1 + 2 * imu.size() + 2 * frameCount;
  const std::size_t found = countLines(jsonl);
  if (found != expected) {
    throw std::runtime_error(jsonl + " has " + std::to_string(found) + " lines, expected " +
                             std::to_string(expected) +
                             ": the recording is incomplete (see the warnings above)");
  }
  // Reports the settings after presets and overrides, so the length and camera kind are those
  // actually simulated.
  std::fprintf(
      stderr,
      "simulate_dataset: wrote %s: %.1f s, %zu frames, %s %s camera%s, %.1f m %s\n",
      options.folder.c_str(),
      settings.duration,
      frameCount,
      options.mono ? "one" : "two",
      settings.cameraKind == sim::CameraKind::PINHOLE           ? "pinhole"
      : settings.cameraKind == sim::CameraKind::KANNALA_BRANDT4 ? "fisheye"
                                                                : "radial-tangential",
      options.mono ? "" : "s",
      simulator->travelledDistance(),
      settings.motion == sim::MotionKind::FLIGHT || settings.motion == sim::MotionKind::LIFT_OFF
          ? "flown"
          : "walked");
}

}  // namespace

// Options are parsed in full before writeDataset starts, so a usage error leaves the disk
// untouched. The exit status is 0 on success, 2 for a usage error and 1 for other failures.
// UsageError must be caught first: it is also a std::exception, and the general handler would
// print no usage text and return 1.
int main(int argc, char** argv) {
  try {
    writeDataset(parseOptions(argc, argv));
  } catch (const UsageError& error) {
    std::fprintf(stderr, "simulate_dataset: error: %s\n%s", error.what(), kUsage);
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "simulate_dataset: error: %s\n", error.what());
    return 1;
  }
  return 0;
}
