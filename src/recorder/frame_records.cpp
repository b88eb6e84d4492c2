/*
 * Turns recorder inputs into frame-set JSON objects, one for each buildFrameLine call. An overload
 * starts the line with a header and an empty frame list, fills frame objects, copies them into the
 * list and then advances the frame-set number. The finished line stays in the state's frameSet
 * until the next call overwrites it, so a caller must use it before building another. Most frame
 * objects are filled in templates that live in FrameLineState, so what one line writes there
 * carries over to later lines unless it is set again or erased.
 */
#include "recorder/frame_records.hpp"

#include "api/camera_parameters.hpp"
#include "recorder/jsonl_format.hpp"
#include "tracker/frame.hpp"
#include "util/diagnostics.hpp"
#include "util/file_system.hpp"
#include "util/text.hpp"

#include <cstring>
#include <fstream>
#include <utility>

namespace recorder {

namespace {

using nlohmann::json;

// The templates are parsed when a FrameLineState is constructed, so they must stay valid JSON;
// json::parse throws on a syntax error.
constexpr const char* kFrameSetTemplate = R"({"time": 0.0, "number": 0, "frames": []})";
constexpr const char* kFrameTemplate = R"({"cameraInd": 0})";
constexpr const char* kDepthFrameTemplate =
    R"({"cameraInd": 0, "width": 0, "height": 0, "colorFormat": "", "depthScale": 0.0,
        "aligned": false, "features": []})";
constexpr const char* kCameraParametersTemplate =
    R"({"focalLengthX": 0.0, "focalLengthY": 0.0, "principalPointX": 0.0,
        "principalPointY": 0.0})";

// Lines name three- and four-channel images "rgb", whatever their channel order.
std::string colorName(int colorFormat) {
  // Codes 5 and 6 have to be remapped because colorFormatToJsonl ends in util::fatal for them, and
  // code 3 would come out as "rgba". Code 4 passes through unchanged and gives "rgba", while 0
  // gives "none".
  if (colorFormat == 3 || colorFormat == 5 || colorFormat == 6) colorFormat = 2;
  return colorFormatToJsonl(static_cast<quillmere::ColorFormat>(colorFormat));
}

// Tests one bit of the mask: with storedImages 5 (binary 101), cameras 0 and 2 are stored and
// camera 1 is not. The camera index must be non-negative and below the bit width of unsigned, as a
// larger shift is undefined.
bool stored(unsigned storedImages, int camera) {
  return (storedImages >> camera) & 1u;
}

// A camera whose image is not in its video track must not consume a video frame on replay.
void setMissingBitmap(json& frame, bool imageStored) {
  if (imageStored) {
    // The frame object is usually a reused template, so a flag left by an earlier line has to be
    // removed explicitly. Erasing a key that is absent does nothing.
    frame.erase("missingBitmap");
  } else {
    frame["missingBitmap"] = true;
  }
}

// The new number of `camera`: 0 at its first frame, one more at each later one.
int takeCameraNumber(FrameLineState& state, int camera) {
  // emplace leaves an existing entry untouched and returns it, so one lookup serves both cases.
  // Each call uses up a number: three calls for one camera return 0, 1 and 2, so call it once per
  // camera and line.
  const auto [entry, isNew] = state.cameraNumbers.emplace(camera, 0);
  if (!isNew) ++entry->second;
  return entry->second;
}

// Assigning a new array to "frames" drops the frame objects of the previous line; without it they
// would be repeated in this one.
void setFrameSetHeader(json& frameSet, int number, double time) {
  frameSet["time"] = time;
  frameSet["number"] = number;
  frameSet["frames"] = json::array();
}

// Empties "features" in place (an absent key becomes null and stays null when nothing follows),
// then appends the features.
void setMonoFeatures(json& frame, const std::vector<quillmere::MonoFeature>& features) {
  // Clearing comes first because the template still holds the features of an earlier line.
  // push_back turns a null value into an array, so an absent key needs no special case once a
  // feature follows.
  json& list = frame["features"];
  list.clear();
  for (const quillmere::MonoFeature& feature : features) {
    list.push_back({{"id", feature.id},
                    {"point", {static_cast<double>(feature.x), static_cast<double>(feature.y)}}});
  }
}

// Writes just the values the caller supplies into `frame`. A width or height of 0 or less, colour
// format 0, hasFeatures false or null intrinsics mean "not given", and the matching keys are left
// as they are.
void fillFrameJson(FrameLineState& state,
                   json& frame,
                   int cameraIndex,
                   int width,
                   int height,
                   const api::CameraParameters* intrinsics,
                   int colorFormat,
                   bool hasFeatures,
                   const std::vector<quillmere::MonoFeature>& monoFeatures,
                   const std::vector<quillmere::StereoFeature>& stereoFeatures) {
  frame["cameraInd"] = cameraIndex;
  if (width > 0) frame["width"] = width;
  if (height > 0) frame["height"] = height;
  if (colorFormat != 0) frame["colorFormat"] = colorName(colorFormat);
  if (hasFeatures) {
    // This call is needed for stereo input too: there monoFeatures is empty, and the call only
    // clears the old list before the stereo points are appended below.
    setMonoFeatures(frame, monoFeatures);
    json& list = frame["features"];
    for (const quillmere::StereoFeature& feature : stereoFeatures) {
      // A stereo feature holds one point per image: camera 0 takes (x0, y0), any other index takes
      // (x1, y1). The same id therefore appears in both cameras' lists and links the two points.
      const float x = cameraIndex == 0 ? feature.x0 : feature.x1;
      const float y = cameraIndex == 0 ? feature.y0 : feature.y1;
      list.push_back(
          {{"id", feature.id}, {"point", {static_cast<double>(x), static_cast<double>(y)}}});
    }
  }
  // Intrinsics count as given when either x value is positive: focalLengthX 0 with principalPointX
  // 320 is still written. When both are 0, "cameraParameters" is not touched.
  if (intrinsics && (intrinsics->focalLengthX > 0 || intrinsics->principalPointX > 0)) {
    state.cameraParameters["focalLengthX"] = intrinsics->focalLengthX;
    state.cameraParameters["focalLengthY"] = intrinsics->focalLengthY;
    state.cameraParameters["principalPointX"] = intrinsics->principalPointX;
    state.cameraParameters["principalPointY"] = intrinsics->principalPointY;
    frame["cameraParameters"] = state.cameraParameters;
  }
}

// Starts the next line: the header with the line's number, no frames yet.
json& startLine(FrameLineState& state, double time) {
  // The number is written here but advanced in finishLine, so code between the two can read
  // frameSetNumber as the number of the current line. The returned reference points into
  // state.frameSet, and frames appended through it land directly in the line.
  setFrameSetHeader(state.frameSet, state.frameSetNumber, time);
  return state.frameSet["frames"];
}

// Must run once at the end of each line; skipping it would give two lines the same number, and the
// next descriptor files would replace those of this line.
void finishLine(FrameLineState& state) {
  ++state.frameSetNumber;
}

// A colour camera of a depth line: numbered by its own counter.
void appendNumberedColorFrame(FrameLineState& state,
                              json& frames,
                              int camera,
                              int width,
                              int height,
                              int colorFormat,
                              bool imageStored) {
  // This number counts the camera's own frames, not the lines. If three mono frame lines come
  // first, the next depth line has number 3, while a colour camera seen for the first time starts
  // at 0.
  const int number = takeCameraNumber(state, camera);
  fillFrameJson(state, state.frame, camera, width, height, nullptr, colorFormat, false, {}, {});
  state.frame["number"] = number;
  setMissingBitmap(state.frame, imageStored);
  // push_back copies the template, so it can be refilled for the next camera without changing the
  // object already in the line.
  frames.push_back(state.frame);
}

void writeDescriptorFile(const std::string& directory,
                         const std::string& name,
                         const std::vector<std::uint8_t>& records) {
  if (!util::directoryExists(directory)) util::createDirectories(directory);
  const std::string path = util::format("%s/%s", directory.c_str(), name.c_str());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(records.data()),
             static_cast<std::streamsize>(records.size()));
  // Closing flushes the buffered bytes, so an error can surface only here; the check has to come
  // after it. A failed open also leaves the fail bit set, so this one test covers opening, writing
  // and closing.
  file.close();
  if (file.fail()) util::warn("Couldn't write the descriptor file %s\n", path.c_str());
}

}  // namespace

FrameLineState::FrameLineState(std::string recordingFolder)
    : folder(std::move(recordingFolder)),
      frameSet(json::parse(kFrameSetTemplate)),
      frame(json::parse(kFrameTemplate)),
      depthFrame(json::parse(kDepthFrameTemplate)),
      cameraParameters(json::parse(kCameraParametersTemplate)) {}

// Packs each descriptor into 78 bytes without padding: descriptor at 0, x at 64, y at 68,
// attribute at 72, then two single bytes. `descriptors` must point to at least `count` elements; a
// count of 0 gives an empty vector.
std::vector<std::uint8_t> toDescriptorRecords(const tracker::InputDescriptor* descriptors,
                                              size_t count) {
  std::vector<std::uint8_t> records(count * kDescriptorRecordSize);
  std::uint8_t* out = records.data();
  for (size_t i = 0; i < count; ++i, out += kDescriptorRecordSize) {
    const tracker::InputDescriptor& in = descriptors[i];
    std::memcpy(out, in.descriptor.data(), 64);
    // memcpy is needed because the packed floats are not aligned: record 1 starts at byte 78,
    // which puts its x at byte 142. The floats keep the byte order of the machine.
    std::memcpy(out + 64, &in.x, 4);
    std::memcpy(out + 68, &in.y, 4);
    std::memcpy(out + 72, &in.attribute, 4);
    // The fourth word is the caller's integer `extra`: its lowest byte, taken from its bits.
    std::uint32_t extra;
    std::memcpy(&extra, &in.unused, 4);
    // Only the low eight bits survive, so an extra value of 300 (0x12c) is stored as 44.
    out[76] = static_cast<std::uint8_t>(extra & 0xffu);
    out[77] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(in.scale) & 0xffu);
  }
  return records;
}

void buildFrameLine(FrameLineState& state, const MonoFrameLine& line) {
  json& frames = startLine(state, line.time);
  fillFrameJson(state,
                state.frame,
                0,
                line.width,
                line.height,
                line.cameraParameters.get(),
                line.hasImage ? line.colorFormat : 0,
                false,
                {},
                {});
  setMissingBitmap(state.frame, stored(line.storedImages, 0));
  frames.push_back(state.frame);
  finishLine(state);
}

void buildFrameLine(FrameLineState& state, const MonoFeaturesLine& line) {
  json& frames = startLine(state, line.time);
  fillFrameJson(
      state, state.frame, 0, line.width, line.height, nullptr, 0, true, line.features, {});
  // A features line brings no image, so its frame is marked unconditionally and a replay takes no
  // video frame for it.
  setMissingBitmap(state.frame, false);
  frames.push_back(state.frame);
  finishLine(state);
}

void buildFrameLine(FrameLineState& state, const StereoFeaturesLine& line) {
  json& frames = startLine(state, line.time);
  for (int camera = 0; camera < 2; ++camera) {
    fillFrameJson(
        state, state.frame, camera, line.width, line.height, nullptr, 0, true, {}, line.features);
    setMissingBitmap(state.frame, false);
    frames.push_back(state.frame);
  }
  finishLine(state);
}

void buildFrameLine(FrameLineState& state, const StereoFramesLine& line) {
  json& frames = startLine(state, line.time);
  const bool hasImage[] = {line.hasFirstImage, line.hasSecondImage};
  const api::CameraParameters* intrinsics[] = {line.firstCameraParameters.get(),
                                               line.secondCameraParameters.get()};
  // Both cameras are built in the same template, one after the other. Camera 0 must be copied into
  // the line before camera 1 overwrites the template.
  for (int camera = 0; camera < 2; ++camera) {
    const int number = takeCameraNumber(state, camera);
    fillFrameJson(state,
                  state.frame,
                  camera,
                  line.width,
                  line.height,
                  intrinsics[camera],
                  hasImage[camera] ? line.colorFormat : 0,
                  false,
                  {},
                  {});
    state.frame["number"] = number;
    setMissingBitmap(state.frame, stored(line.storedImages, camera));
    frames.push_back(state.frame);
  }
  finishLine(state);
}

void buildFrameLine(FrameLineState& state, const DepthFrameSetLine& line) {
  json& frames = startLine(state, line.time);
  json& depth = state.depthFrame;
  depth["cameraInd"] = line.depthCamera;
  depth["type"] = "depth";
  depth["width"] = line.width;
  depth["height"] = line.height;
  depth["hasDepth"] = line.hasDepth;
  // Without a depth image the format is "none" and depthFormat is not looked at.
  depth["colorFormat"] = line.hasDepth ? colorName(line.depthFormat) : "none";
  depth["depthScale"] = line.depthScale;
  depth["aligned"] = true;
  setMonoFeatures(depth, line.features);
  depth["number"] = state.frameSetNumber;
  setMissingBitmap(depth, stored(line.storedImages, line.depthCamera));
  frames.push_back(depth);
  // Colour format 0 means no colour images: the line then holds just the depth frame, and the
  // colour cameras' counters do not advance.
  if (line.colorFormat != 0) {
    for (int camera : {line.firstColorCamera, line.secondColorCamera}) {
      appendNumberedColorFrame(state,
                               frames,
                               camera,
                               line.width,
                               line.height,
                               line.colorFormat,
                               stored(line.storedImages, camera));
    }
  }
  finishLine(state);
}

void buildFrameLine(FrameLineState& state, const DepthCameraFrameSetLine& line) {
  json& frames = startLine(state, line.time);
  json& depth = state.depthFrame;
  depth["cameraInd"] = 0;
  depth["type"] = "depth";
  // The depth image's own size goes into separate keys here, because "width" and "height" carry
  // the size of the colour image.
  depth["depthWidth"] = line.depthWidth;
  depth["depthHeight"] = line.depthHeight;
  depth["width"] = line.colorWidth;
  depth["height"] = line.colorHeight;
  depth["hasDepth"] = line.hasDepth;
  depth["colorFormat"] = line.hasDepth ? colorName(line.depthFormat) : "none";
  depth["depthScale"] = line.depthScale;
  depth["aligned"] = false;
  setMonoFeatures(depth, line.features);
  depth["number"] = state.frameSetNumber;
  setMissingBitmap(depth, stored(line.storedImages, 0));
  frames.push_back(depth);
  if (line.colorFormat != 0) {
    appendNumberedColorFrame(state,
                             frames,
                             1,
                             line.colorWidth,
                             line.colorHeight,
                             line.colorFormat,
                             stored(line.storedImages, 1));
  }
  finishLine(state);
}

void buildFrameLine(FrameLineState& state, const FrameWithDepthLine& line) {
  json& frames = startLine(state, line.time);
  json& color = state.frame;
  color["cameraInd"] = 0;
  color["type"] = "depth";
  color["width"] = line.colorWidth;
  color["height"] = line.colorHeight;
  color["colorFormat"] = colorName(line.colorFormat);
  setMissingBitmap(color, stored(line.storedImages, 0));
  json& depth = state.depthFrame;
  depth["cameraInd"] = 1;
  depth["type"] = "depth";
  depth["width"] = line.depthWidth;
  depth["height"] = line.depthHeight;
  depth["hasDepth"] = true;
  depth["colorFormat"] = colorName(line.depthFormat);
  depth["depthScale"] = line.depthScale;
  depth["aligned"] = line.aligned;
  depth["number"] = state.frameSetNumber;
  setMissingBitmap(depth, stored(line.storedImages, 1));
  frames.push_back(color);
  frames.push_back(depth);
  finishLine(state);
}

void buildFrameLine(FrameLineState& state, const FrameSetLine& line) {
  const size_t number = static_cast<size_t>(state.frameSetNumber);
  json& frames = startLine(state, line.time);
  for (size_t i = 0; i < line.frames.size(); ++i) {
    const FrameSetEntry& entry = line.frames[i];
    const std::string name = colorName(entry.hasImage ? entry.colorFormat : 0);
    if (entry.isDepth) {
      json& depth = state.depthFrame;
      depth["cameraInd"] = i;
      depth["width"] = entry.width;
      depth["height"] = entry.height;
      depth["hasDepth"] = true;
      depth["colorFormat"] = name;
      depth["depthScale"] = entry.depthScale;
      depth["aligned"] = true;
      setMonoFeatures(depth, entry.features);
      setMissingBitmap(depth, entry.stored);
      frames.push_back(depth);
      continue;
    }
    json frame = {{"cameraInd", i}, {"colorFormat", name}};
    if (entry.hasDescriptors) {
      const std::string directory = util::format("%s/freak%zu", state.folder.c_str(), i + 1);
      const std::string fileName = util::format("%08zu.bin", number);
      frame["descriptorPath"] = util::format("freak%zu/%s", i + 1, fileName.c_str());
      frame["width"] = entry.width;
      frame["height"] = entry.height;
      writeDescriptorFile(directory, fileName, entry.descriptorRecords);
    }
    setMissingBitmap(frame, entry.stored);
    frames.push_back(std::move(frame));
  }
  finishLine(state);
}

}  // namespace recorder
