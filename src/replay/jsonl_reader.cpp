/*
 * Turns the lines of a dataset's `data.jsonl` into samples, loading the lidar point files that
 * some lines refer to. next() reads and parses one line at a time, passes the result through the
 * IMU hold and returns what the hold says is due, so samples may leave in a different order from
 * the lines. A field that cannot be read throws, and readLine() turns that into a counted warning
 * and an empty sample, so one bad line does not end the replay. The scans for frame rate and
 * colour formats open the file separately and leave the reading position alone.
 */
#include "replay/jsonl_reader.hpp"

#include "api/gnss_accuracy.hpp"
#include "api/json_number.hpp"
#include "codegen/odometry_fusion_parameters.hpp"
#include "recorder/jsonl_format.hpp"
#include "replay/dataset_path.hpp"
#include "replay/frame_readers.hpp"
#include "replay/imu_line_hold.hpp"
#include "util/counted_warning.hpp"
#include "util/diagnostics.hpp"
#include "util/file_system.hpp"
#include "util/lidar_kind.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

namespace odometry {

namespace {

using nlohmann::json;

// Camera indices a frame-set line may use.
constexpr int kMaxCameraIndex = 4;
// The scan pattern of the Hesai PandarXT-32.
constexpr int kHesaiRings = 32;
constexpr double kNanosecondsPerSecond = 1e9;

// Reference-pose sources in the order they are looked for, with the text that replaces the first
// occurrence of the key in the line (none when empty): a recorded output becomes the previous
// run's output, so that it is not taken for this run's.
const std::pair<const char*, const char*> kReferencePoseSources[] = {
    {"groundTruth", ""},
    {"ARKit", ""},
    {"arengine", ""},
    {"arcore", ""},
    {"realsense", ""},
    {"output", "outputPrevious"},
};

template <typename T>
T readValue(const char* record, size_t offset) {
  // Copied bytewise because packed records put fields at unaligned offsets, such as a double at
  // byte 15. The bytes are taken in the host's order, and the caller must keep `offset +
  // sizeof(T)` within the record.
  T value;
  std::memcpy(&value, record + offset, sizeof(T));
  return value;
}

// Sizes of the packed little-endian point records by lidar kind.
size_t lidarRecordSize(int kind) {
  // Each size must cover the furthest field readLidar() reads for that kind: for kind 3 a double
  // at 24 ends at 32, for the default a double at 15 ends at 23. The result is used as a divisor,
  // so it must not be zero.
  switch (kind) {
    case 0:
      return 19;
    case 1:
    case 2:
      return 48;
    case 3:
      return 32;
    default:
      return 23;
  }
}

// The number `value` of a field named `key` as a T; throws when it is no number or T cannot hold
// it (a damaged line).
template <typename T>
T numberOf(const json& value, const char* key) {
  // nlohmann's get<T>() converts between number types without a range check, so integer fields
  // come through here instead, where a value that does not fit costs the line.
  T number{};
  if (!api::jsonNumber(value, number)) {
    throw std::out_of_range(util::format("`%s` is no number that fits its field", key));
  }
  return number;
}

template <typename T>
T numberAt(const json& object, const char* key) {
  // A missing key throws as well, from at(), so fields read this way are mandatory.
  return numberOf<T>(object.at(key), key);
}

// An image side in pixels: recorders write 0 or more, so a negative one is damage.
std::int32_t sizeAt(const json& object, const char* key) {
  const auto size = numberAt<std::int32_t>(object, key);
  if (size < 0) throw std::out_of_range(util::format("`%s` is negative", key));
  return size;
}

bool present(const json& object, const char* key) {
  // Treats null like an absent field. Fields tested with contains() alone are stricter: a null
  // `depthScale` fails in get<double>() and the whole line is skipped.
  return object.contains(key) && !object.at(key).is_null();
}

// Reads one element of "frames". The camera index is handed back unchecked through `cameraIndex`;
// parseFrames() tests its range before using it.
InputSampleFrame parseFrame(const json& element, double recordTime, int& cameraIndex) {
  InputSampleFrame frame;
  frame.time = recordTime;
  if (present(element, "time")) frame.time = element.at("time").get<double>();
  if (present(element, "cameraParameters")) {
    const json& parameters = element.at("cameraParameters");
    api::CameraParameters& out = frame.cameraParameters;
    if (present(parameters, "focalLengthX")) {
      out.focalLengthX = parameters.at("focalLengthX").get<double>();
    }
    if (present(parameters, "focalLengthY")) {
      out.focalLengthY = parameters.at("focalLengthY").get<double>();
    }
    if (present(parameters, "principalPointX")) {
      out.principalPointX = parameters.at("principalPointX").get<double>();
    }
    if (present(parameters, "principalPointY")) {
      out.principalPointY = parameters.at("principalPointY").get<double>();
    }
    // The single `focalLength` is a fallback for both axes, used as soon as one of them is not
    // positive. With focalLengthX 500, focalLengthY 0 and focalLength 480, both become 480.
    if ((out.focalLengthX <= 0 || out.focalLengthY <= 0) && present(parameters, "focalLength")) {
      out.focalLengthX = out.focalLengthY = parameters.at("focalLength").get<double>();
    }
  }
  cameraIndex = numberAt<int>(element, "cameraInd");
  if (element.contains("features")) {
    for (const json& feature : element.at("features")) {
      const json& point = feature.at("point");
      frame.features.push_back({numberAt<std::int32_t>(feature, "id"),
                                numberOf<float>(point.at(0), "point"),
                                numberOf<float>(point.at(1), "point")});
    }
  }
  if (element.contains("colorFormat")) {
    // An unknown name throws and costs the whole line here, whereas recordedColorFormats() just
    // leaves that camera out.
    frame.colorFormat =
        recorder::colorFormatFromJsonl(element.at("colorFormat").get<std::string>());
  }
  if (element.contains("missingBitmap")) {
    frame.missingBitmap = element.at("missingBitmap").get<bool>();
  }
  if (element.contains("depthScale")) {
    // The presence of a depth scale is what marks a frame as depth, whatever its value.
    frame.isDepth = true;
    frame.depthScale = element.at("depthScale").get<double>();
  }
  // Stored inverted, so a line without the field counts as aligned.
  if (element.contains("aligned")) frame.notAligned = !element.at("aligned").get<bool>();
  if (element.contains("width")) frame.width = sizeAt(element, "width");
  if (element.contains("height")) frame.height = sizeAt(element, "height");
  // Must follow the reading of width and height, which stand in for missing depth sizes. A 640 by
  // 480 frame without depth sizes gets 640 by 480 for depth too; with no sizes at all, both stay
  // -1.
  frame.depthWidth = element.contains("depthWidth") ? sizeAt(element, "depthWidth") : frame.width;
  frame.depthHeight =
      element.contains("depthHeight") ? sizeAt(element, "depthHeight") : frame.height;
  if (element.contains("descriptorPath")) {
    frame.descriptorPath = element.at("descriptorPath").get<std::string>();
  }
  return frame;
}

void parseFrames(const json& record, double time, InputSample& sample) {
  // Fills the sample in place, so an exception at a later element leaves it half filled;
  // readLine() then replaces it with an empty one.
  sample.frameNumber = numberAt<std::int32_t>(record, "number");
  std::vector<InputSampleFrame>& frames = sample.frames.emplace();
  for (const json& element : record.at("frames")) {
    int cameraIndex = -1;
    InputSampleFrame frame = parseFrame(element, time, cameraIndex);
    // Tested before the index sizes the vector, so a damaged line cannot ask for a huge or
    // negative element count.
    if (cameraIndex < 0 || cameraIndex > kMaxCameraIndex) {
      throw std::out_of_range("camera index " + std::to_string(cameraIndex) + " outside 0 to 4");
    }
    // Cameras may come in any order and with gaps. If camera 2 comes first, the vector grows to
    // three, and 0 and 1 stay fillers unless their own elements follow. A repeated index
    // overwrites the earlier frame.
    if (frames.size() <= static_cast<size_t>(cameraIndex)) {
      InputSampleFrame filler;
      filler.time = time;
      frames.resize(cameraIndex + 1, filler);
    }
    frames[cameraIndex] = std::move(frame);
  }
}

std::array<double, 9> parseCovariance(const json& rows) {
  std::array<double, 9> covariance{};
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      // Row order: rows[1][2] lands in element 5. A missing row or column throws from at(), while
      // extra ones are ignored.
      covariance[row * 3 + column] = rows.at(row).at(column).get<double>();
    }
  }
  return covariance;
}

// `line_` and `lineNumber_` describe the last line read, which may be later than the sample next()
// returns. The IMU hold therefore keeps the number and text of its own lines for the warnings. Its
// callback captures `this`, so the object must stay at one address.
class InputJSONL final : public InputI {
 public:
  InputJSONL(const std::string& dataFolder, const OdometryFusionParameters& parameters)
      : dataFolder_(dataFolder),
        jsonlPath_(util::joinPath(dataFolder, "data.jsonl")),
        stream_(jsonlPath_),
        lidarTimeShiftSeconds_(parameters.lidarTimeShiftSeconds),
        imuHold_([this](const std::string& reason, size_t lineNumber, const std::string& text) {
          skipLine(reason, lineNumber, text);
        }) {
    if (!stream_.is_open()) {
      throw std::runtime_error(util::format("Could not open %s.", jsonlPath_.c_str()));
    }
    bool isImageFolder = false;
    // Counting stops at the first gap: with videos for cameras 0, 1 and 3 the count is 2.
    if (!replay::findVideoFile(dataFolder_, 0, isImageFolder).empty()) {
      videoCount_ = 1;
      while (!replay::findVideoFile(dataFolder_, videoCount_, isImageFolder).empty()) {
        ++videoCount_;
      }
    }
  }

  bool next(InputSample& sample) override {
    // `sample` doubles as the scratch record for readLine() until the hold has one due. One line
    // may make several samples due, which later calls take without reading, or none, and then the
    // loop reads on. At the end of the file flush() succeeds if readings were held, and the loop
    // takes those; the call after them finds nothing left and returns false.
    while (!imuHold_.take(sample)) {
      if (readLine(sample)) {
        imuHold_.add(std::move(sample), lineNumber_, line_);
      } else if (!imuHold_.flush()) {
        return false;
      }
    }
    return true;
  }

  void rewind() override {
    // The hold is emptied along with the reopening, otherwise readings and times from the end of
    // the data would be compared with those at its start. Warning counts and the lidar warning
    // flag carry over.
    stream_.close();
    stream_.clear();
    stream_.open(jsonlPath_);
    lineNumber_ = 0;
    imuHold_.clear();
  }

  std::string getVideoPath(int cameraIndex, bool* isImageFolder) override {
    bool imageFolder = false;
    std::string path = replay::findVideoFile(dataFolder_, cameraIndex, imageFolder);
    if (isImageFolder) *isImageFolder = imageFolder;
    return path;
  }

  std::string getJsonlPath() override { return jsonlPath_; }

  int getVideoCount() override { return videoCount_; }

  std::map<int, quillmere::ColorFormat> recordedColorFormats() override {
    std::map<int, quillmere::ColorFormat> formats;
    // A stream of its own, so the call may come in the middle of a replay without moving the
    // reading position.
    std::ifstream stream(jsonlPath_);
    std::string text;
    while (std::getline(stream, text)) {
      // A cheap text search spares parsing most of the other lines. The word may also occur
      // elsewhere in a line, so the parsed record is checked again below.
      if (text.find("frames") == std::string::npos) continue;
      const json record = parseJsonLine(text, false);
      if (!record.is_object() || !record.contains("frames") || !record.at("frames").is_array()) {
        continue;
      }
      for (const json& element : record.at("frames")) {
        if (!element.is_object() || !element.contains("cameraInd") ||
            !element.contains("colorFormat") || !element.at("colorFormat").is_string()) {
          continue;
        }
        int camera = -1;
        if (!api::jsonNumber(element.at("cameraInd"), camera)) continue;
        try {
          formats[camera] =
              recorder::colorFormatFromJsonl(element.at("colorFormat").get<std::string>());
        } catch (const std::runtime_error&) {
          // An unknown name says nothing: the video's own format applies.
        }
      }
      // The first line with a "frames" array settles the result, even when none of its cameras
      // names a format.
      break;
    }
    return formats;
  }

  bool scanFrames(double* fps) override {
    *fps = -1;
    std::ifstream stream(jsonlPath_);
    std::string text;
    std::string lastText;
    int counted = 0;
    int firstNumber = 0;
    double firstTime = 0;
    while (std::getline(stream, text)) {
      if (text.find("frames") == std::string::npos) continue;
      // The first frame-set line is counted but not measured from. The second one gives the
      // starting number and time, and unreadable candidates are passed over uncounted until one
      // can be read.
      if (counted == 1 && !frameReference(text, firstNumber, firstTime)) continue;
      ++counted;
      lastText = std::move(text);
    }
    // At least three counted lines are needed: the unmeasured first, the reference and a separate
    // last one.
    if (counted <= 2) return false;
    int lastNumber = 0;
    double lastTime = 0;
    // Later lines were counted without being parsed, so the last one is first checked here.
    if (!frameReference(lastText, lastNumber, lastTime)) return false;
    // In doubles: the numbers of a damaged file may be as far apart as an int reaches.
    const double frames = static_cast<double>(lastNumber) - firstNumber;
    // From frame 1 at 0.10 s to frame 31 at 1.10 s this gives 30 / 1.00 = 30. Using the frame
    // numbers rather than the line count keeps skipped numbers from lowering the rate. Equal times
    // divide by zero, which in doubles gives infinity or NaN, and the next test rejects it.
    const double rate = std::round(frames / (lastTime - firstTime));
    if (frames < 1 || !(lastTime - firstTime > 0) || !std::isfinite(rate)) return false;
    *fps = rate;
    return true;
  }

 private:
  // The next line as a sample; an empty one for a damaged line. False at the end of the file.
  bool readLine(InputSample& sample) {
    // The caller reuses its sample, so nothing of the previous record may survive, least of all an
    // optional part that this line does not set.
    sample = InputSample();
    if (!std::getline(stream_, line_)) return false;
    ++lineNumber_;
    // Files with CRLF line ends leave the '\r' behind. It is removed here because `line_` is also
    // quoted in warnings and copied into `poseLine`.
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    const json record = parseJsonLine(line_, false);
    if (record.is_discarded()) {
      skip("Malformed JSON line");
      return true;
    }
    if (!record.is_object()) {
      skip("Not a JSON object");
      return true;
    }
    // A version line is no data but no damage either: it passes as an empty sample, without a
    // warning.
    if (record.contains("version")) return true;
    if (!record.contains("time")) {
      // Lines of kinds the replay does not know may lack a time; a known record without one is
      // damaged.
      if (hasKnownKind(record)) skip("Record without a time");
      return true;
    }
    // "time" is known to be present, so a size of one means that there is nothing else.
    if (record.size() == 1) {
      skip("Record with nothing but a time");
      return true;
    }
    try {
      // Set before readRecord(), which copies the time into frames and lidar scans.
      sample.time = record.at("time").get<double>();
      readRecord(record, sample);
    } catch (const std::exception& error) {
      // A part filled before the error must not be fed: the whole line goes.
      sample = InputSample();
      skip(util::format("Unreadable record (%s)", error.what()));
    }
    return true;
  }

  // The "number" and "time" of a frame-set line; false when it is malformed or lacks them.
  static bool frameReference(const std::string& text, int& number, double& time) {
    const json record = parseJsonLine(text, false);
    if (!record.is_object() || !record.contains("number") || !record.contains("time") ||
        !record.at("number").is_number() || !record.at("time").is_number()) {
      return false;
    }
    if (!api::jsonNumber(record.at("number"), number)) return false;
    time = record.at("time").get<double>();
    return true;
  }

  static bool hasKnownKind(const json& record) {
    // Must name the same kinds as the branches of readRecord(). A kind missing here would lose its
    // warning when its line has no time.
    for (const char* key :
         {"sensor", "frames", "gps", "rtkgps", "lidar", "depth", "externalPose", "trigger"}) {
      if (record.contains(key)) return true;
    }
    for (const auto& source : kReferencePoseSources) {
      if (record.contains(source.first)) return true;
    }
    return false;
  }

  void readRecord(const json& record, InputSample& sample) {
    // The first matching key decides and the rest of the record is ignored, so the order of these
    // branches is a priority. Missing or mistyped fields throw, and readLine() handles that for
    // all branches.
    if (record.contains("sensor")) {
      const json& sensor = record.at("sensor");
      const json& values = sensor.at("values");
      const std::array<double, 3> xyz = {
          values.at(0).get<double>(), values.at(1).get<double>(), values.at(2).get<double>()};
      const std::string type = sensor.at("type").get<std::string>();
      // A sensor of another type leaves just the time in the sample, without a warning.
      if (type == "gyroscope") {
        sample.gyroscope = xyz;
      } else if (type == "accelerometer") {
        sample.accelerometer = xyz;
      }
    } else if (record.contains("frames")) {
      parseFrames(record, sample.time, sample);
    } else if (record.contains("gps")) {
      sample.gnss = parseJsonGnss(record, "gps");
    } else if (record.contains("rtkgps")) {
      sample.gnss = parseJsonGnss(record, "rtkgps");
    } else if (record.contains("lidar")) {
      readLidar(record, sample);
    } else if (record.contains("depth")) {
      // Depth lines carry nothing the replay feeds.
    } else if (record.contains("externalPose")) {
      const json& pose = record.at("externalPose");
      InputExternalPose& out = sample.externalPose.emplace();
      out.orientationVariance =
          pose.contains("orientationVariance") ? pose.at("orientationVariance").get<double>() : -1;
      out.positionCovariance = parseCovariance(pose.at("positionCovariance"));
      out.pose = parseJsonPose(record, "externalPose");
    } else if (record.contains("trigger")) {
      const json& trigger = record.at("trigger");
      // A trigger without a tag keeps the default of -1.
      if (trigger.is_object() && trigger.contains("tag")) {
        sample.triggerTag = numberAt<std::int32_t>(trigger, "tag");
      }
    } else {
      // The first source in table order wins, whatever the order in the line. The copy is made
      // from the raw text in `line_`, so `record` must have been parsed from that same line. For
      // example, {"time":1,"output":{}} is passed on as {"time":1,"outputPrevious":{}}.
      for (const auto& [key, replacement] : kReferencePoseSources) {
        if (!record.contains(key)) continue;
        std::string text = line_;
        if (*replacement != '\0') {
          text.replace(text.find(key), std::strlen(key), replacement);
        }
        sample.poseLine = std::move(text);
        break;
      }
    }
  }

  void readLidar(const json& record, InputSample& sample) {
    const json& lidar = record.at("lidar");
    const std::string model = lidar.at("model").get<std::string>();
    const std::string file = lidar.at("dataFile").get<std::string>();
    const std::string path = replay::datasetFilePath(dataFolder_, file);
    std::ifstream stream;
    if (!path.empty()) stream.open(path, std::ios::binary);
    // A missing file is no damaged line: the sample goes on with its time and no scan. This test
    // precedes the model lookup, so an unknown model is reported just when its file can be opened.
    if (!stream.is_open()) {
      if (!lidarWarned_) {
        util::warn("Lidar data file(s) not found: %s\n", (path.empty() ? file : path).c_str());
        lidarWarned_ = true;
      }
      return;
    }
    const std::optional<int> kind = util::findLidarKind(model);
    if (!kind) throw std::runtime_error("unknown lidar model `" + model + "`");
    // Set before any point is read, so an empty file still yields a scan, one without points.
    util::LidarSample& scan = sample.lidar.emplace();
    scan.kind = *kind;
    scan.time = sample.time;
    const std::string bytes{std::istreambuf_iterator<char>(stream),
                            std::istreambuf_iterator<char>()};
    const size_t recordSize = lidarRecordSize(scan.kind);
    // A partial record at the end is ignored: 40 bytes of 19-byte records give two points, and the
    // last two bytes are left unread.
    const size_t count = bytes.size() / recordSize;
    scan.points.reserve(count);
    int ring = 0;
    double previousTime = scan.time;
    double earliest = std::numeric_limits<double>::infinity();
    // Points go in through here so that `endTime` follows the latest one, whatever order they come
    // in.
    const auto append = [&scan](const util::LidarPoint& point) {
      scan.points.push_back(point);
      scan.endTime = std::max(scan.endTime, point.time);
    };
    for (size_t i = 0; i < count; ++i) {
      const char* data = bytes.data() + i * recordSize;
      util::LidarPoint point;
      point.x = readValue<float>(data, 0);
      point.y = readValue<float>(data, 4);
      point.z = readValue<float>(data, 8);
      point.valid = 1;
      switch (scan.kind) {
        case 0:
          // The record holds nanoseconds from the start of the scan: 50000000 becomes scan.time +
          // 0.05 s.
          point.time = scan.time + readValue<std::uint32_t>(data, 12) / kNanosecondsPerSecond;
          point.reflectivity = readValue<std::uint8_t>(data, 16);
          append(point);
          break;
        case 1:
          // A point at the exact origin is left out. This break, like the ones below, leaves the
          // switch, and the loop goes on with the next record.
          if (point.x == 0 && point.y == 0 && point.z == 0) break;
          point.intensity = readValue<float>(data, 16);
          point.time = scan.time + readValue<std::uint32_t>(data, 20) / kNanosecondsPerSecond;
          point.reflectivity = readValue<std::uint16_t>(data, 24);
          append(point);
          break;
        case 2: {
          const int pointRing = readValue<std::uint16_t>(data, 32);
          // Any other ring would never be reached by the filling below.
          if (pointRing >= kHesaiRings) break;
          // Keeps the points in complete ring order, so that point i belongs to ring i % 32. If
          // ring 3 is expected and the point has ring 5, placeholders fill 3 and 4 and ring 6 is
          // expected next; from 30 to 1 they fill 30, 31 and 0. They repeat the last real point's
          // time, or the scan's time before the first one.
          while (ring != pointRing) {
            util::LidarPoint placeholder;
            placeholder.time = previousTime;
            append(placeholder);
            ring = (ring + 1) % kHesaiRings;
          }
          point.intensity = readValue<float>(data, 16);
          point.time = readValue<double>(data, 24);
          append(point);
          ring = (ring + 1) % kHesaiRings;
          previousTime = point.time;
          break;
        }
        case 3:
          point.intensity = readValue<float>(data, 16);
          // Zero intensity drops the point before its time is read, so it affects neither
          // `endTime` nor the shift below.
          if (point.intensity == 0) break;
          point.time = readValue<double>(data, 24);
          append(point);
          break;
        default:
          point.intensity = readValue<std::uint8_t>(data, 12);
          if (point.intensity == 0) break;
          point.time = readValue<double>(data, 15);
          // The minimum is tracked because the first point in the file need not be the earliest.
          earliest = std::min(earliest, point.time);
          append(point);
          break;
      }
    }
    // Without this, front() below would be undefined and `earliest` still infinite.
    if (scan.points.empty()) return;
    double shift = 0;
    if (scan.kind == 3) {
      // Moves the points from their own clock to the record's, with the first kept point at the
      // record's time. With a record at 10.00 and points at 250.00 and 250.05, the shift is -240
      // and the points end up at 10.00 and 10.05.
      shift = scan.time - scan.points.front().time;
    } else if (scan.kind == 4) {
      // Here the points' clock is kept and the scan's time follows it, even when the configured
      // shift is zero. The sample's own time stays that of the line.
      scan.time = earliest + lidarTimeShiftSeconds_;
      shift = lidarTimeShiftSeconds_;
    }
    if (shift != 0) {
      // `endTime` was gathered from unshifted times, so it has to move by the same amount as the
      // points.
      scan.endTime += shift;
      for (util::LidarPoint& point : scan.points) point.time += shift;
    }
  }

  // The line being read is damaged.
  void skip(const std::string& reason) { skipLine(reason, lineNumber_, line_); }

  // Line `lineNumber` is damaged: one counted warning that quotes its start.
  void skipLine(const std::string& reason, size_t lineNumber, const std::string& text) {
    constexpr size_t kQuotedCharacters = 160;
    // Frame-set lines can be very long, so the quotation is cut to keep the warning readable.
    const std::string quoted =
        text.size() > kQuotedCharacters ? text.substr(0, kQuotedCharacters) + "..." : text;
    skippedLines_.add(util::format(
        "%s at line %zu of data.jsonl, skipped: %s", reason.c_str(), lineNumber, quoted.c_str()));
  }

  std::string dataFolder_;
  std::string jsonlPath_;
  // Opened from `jsonlPath_` in the constructor's initialiser list. Members are initialised in
  // declaration order, so the path must stay declared before it.
  std::ifstream stream_;
  // Reused by every next().
  std::string line_;
  size_t lineNumber_ = 0;  // of line_, counted from 1
  util::CountedWarning skippedLines_;
  // Applied to scans of kind 4 alone.
  double lidarTimeShiftSeconds_;
  int videoCount_ = 0;
  // One missing-file warning for the whole replay, rewinds included.
  bool lidarWarned_ = false;
  ImuLineHold imuHold_;
};

}  // namespace

std::unique_ptr<InputI> createInputJSONL(const std::string& dataFolder,
                                         const OdometryFusionParameters& parameters) {
  // Throws std::runtime_error from the constructor when `data.jsonl` cannot be opened, so a
  // returned reader has had its file open.
  return std::make_unique<InputJSONL>(dataFolder, parameters);
}

json parseJsonLine(const std::string& text, bool strict) {
  // With `strict`, malformed text throws json::parse_error. Without it the result is a discarded
  // value, which callers must test for before using it; is_object() is false for it as well. The
  // last argument makes comments in the text an error.
  return json::parse(text, nullptr, strict, false);
}

JsonPose parseJsonPose(const json& line, const std::string& key) {
  const json& pose = line.at(key);
  const json& position = pose.at("position");
  JsonPose result;
  // The time belongs to the line, not to the pose object under `key`.
  result.time = line.at("time").get<double>();
  result.positionX = position.at("x").get<double>();
  result.positionY = position.at("y").get<double>();
  result.positionZ = position.at("z").get<double>();
  // The orientation may be absent as a whole, but one that is present needs all four components,
  // or at() throws.
  if (pose.contains("orientation")) {
    const json& orientation = pose.at("orientation");
    result.orientationX = orientation.at("x").get<double>();
    result.orientationY = orientation.at("y").get<double>();
    result.orientationZ = orientation.at("z").get<double>();
    result.orientationW = orientation.at("w").get<double>();
  }
  return result;
}

JsonGnss parseJsonGnss(const json& line, const std::string& key) {
  const json& fix = line.at(key);
  JsonGnss result;
  const double accuracy = fix.at("accuracy").get<double>();
  // A fix with accuracy 2 and no `verticalAccuracy` uses 2 for the height as well.
  const double vertical =
      fix.contains("verticalAccuracy") ? fix.at("verticalAccuracy").get<double>() : accuracy;
  const Eigen::Matrix3d covariance = api::makeDiagonalCovariance(accuracy, vertical);
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      // Copied by index because Eigen stores matrices by column unless told otherwise, while the
      // array is in row order.
      result.covariance[row * 3 + column] = covariance(row, column);
    }
  }
  result.latitude = fix.at("latitude").get<double>();
  result.longitude = fix.at("longitude").get<double>();
  result.altitude = fix.at("altitude").get<double>();
  result.time = line.at("time").get<double>();
  return result;
}

}  // namespace odometry
