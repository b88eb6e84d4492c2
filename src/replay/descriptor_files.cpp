/*
 * Two filter stages that attach key points read from binary files to the camera frames passing
 * through. Each pulls a sample from its inner filter, works out one file per camera, and replaces
 * that frame's key points with the file's records. They share the record reader and the decoding
 * of the common leading fields, and differ in how they find files and what they read after those
 * fields. Each stage counts the frame samples it has handled, and numbered file names follow that
 * count, so samples must arrive in the order in which the files were written.
 */
#include "replay/descriptor_files.hpp"

#include "replay/dataset_path.hpp"
#include "util/counted_warning.hpp"
#include "util/file_system.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace odometry {

// The parser compares these numbers with kLayoutFfffii and reads any other number as the 78-byte
// layout, so a further entry here also needs its own record size and scale handling there.
const std::map<std::string, int> freakBinaryLayouts = {{"64Bfffffii", 0}, {"64BfffBB", 1}};

namespace {

constexpr int kLayoutFfffii = 0;
constexpr size_t kDescriptorBytes = 64;
constexpr size_t kFfffiiRecordBytes = 96;
constexpr size_t kFffBBRecordBytes = 78;
constexpr size_t kDetectorRecordBytes = 84;
// The scale byte of a "64BfffBB" record.
constexpr size_t kFffBBScaleOffset = 77;
// What a source that gives no value leaves in a key point.
constexpr float kUnknown = -1.0f;

float floatAt(const char* record, size_t offset) {
  float value;
  // Copying the bytes avoids an unaligned or wrongly typed read through a cast pointer; the value
  // is taken in the host's byte order.
  std::memcpy(&value, record + offset, sizeof(value));
  return value;
}

// Decodes what all the layouts share: the descriptor, then floats at offsets 64, 68 and 72. Scale
// and reserved start as unknown; the parser then fills in only the scale, the detector only
// reserved.
tracker::Descriptor512 keyPointOf(const char* record) {
  tracker::Descriptor512 keyPoint;
  std::memcpy(keyPoint.descriptor.data(), record, kDescriptorBytes);
  keyPoint.x = floatAt(record, kDescriptorBytes);
  keyPoint.y = floatAt(record, kDescriptorBytes + 4);
  keyPoint.attribute = floatAt(record, kDescriptorBytes + 8);
  keyPoint.scale = kUnknown;
  keyPoint.reserved = kUnknown;
  return keyPoint;
}

// Calls `use` with each whole record of the file; nothing when it does not open.
template <typename Use>
void forEachRecord(std::ifstream& stream, size_t recordBytes, Use use) {
  std::string record(recordBytes, '\0');
  // A short read at the end sets the stream's fail state and ends the loop. The buffer is reused
  // for each record, so `use` must copy whatever it keeps.
  while (stream.read(record.data(), static_cast<std::streamsize>(recordBytes))) {
    use(record.data());
  }
}

class FilterFreakParser final : public InputFilter {
 public:
  FilterFreakParser(std::shared_ptr<InputFilter> inner, const std::string& dataFolder)
      : inner_(std::move(inner)), dataFolder_(dataFolder) {
    readInfo();
  }

  bool next(InputSample& sample) override {
    if (!inner_->next(sample)) return false;
    // Samples without images or frames pass through unchanged and uncounted, so they don't shift
    // the file numbering.
    if (!sample.images || !sample.frames) return true;
    std::vector<InputSampleFrame>& frames = *sample.frames;
    for (size_t camera = 0; camera < frames.size(); ++camera) {
      InputSampleFrame& frame = frames[camera];
      // Clearing comes before the path is worked out, so a refused path or missing file can't
      // leave earlier key points in place.
      frame.keyPoints.clear();
      std::string path;
      if (useNumberedFiles_) {
        // For the first camera and the fifth frame sample (count 4), this gives
        // "freak1/00000004.bin" in the data folder.
        path = util::format("%s/%08zu.bin",
                            util::format("%s/freak%zu", dataFolder_.c_str(), camera + 1).c_str(),
                            frameCount_);
      } else {
        path = replay::datasetFilePath(dataFolder_, frame.descriptorPath);
        if (path.empty()) continue;
      }
      std::ifstream stream(path, std::ios::binary);
      const size_t recordBytes = layout_ == kLayoutFfffii ? kFfffiiRecordBytes : kFffBBRecordBytes;
      forEachRecord(stream, recordBytes, [&](const char* record) {
        tracker::Descriptor512 keyPoint = keyPointOf(record);
        if (!std::isfinite(keyPoint.x) || !std::isfinite(keyPoint.y)) {
          nonFinite_.add(
              util::format("Non-finite point coordinates: [%f, %f].", keyPoint.x, keyPoint.y));
          // Leaves only the lambda: this record is dropped and reading goes on with the next.
          return;
        }
        // The scale is a float at offset 76 in one layout and a single byte in the other. The byte
        // goes through uint8_t because char may be signed, which would turn 200 into -56.
        keyPoint.scale =
            layout_ == kLayoutFfffii
                ? floatAt(record, kDescriptorBytes + 12)
                : static_cast<float>(static_cast<std::uint8_t>(record[kFffBBScaleOffset]));
        frame.keyPoints.push_back(keyPoint);
      });
    }
    ++frameCount_;
    return true;
  }

 private:
  void readInfo() {
    const std::string path = util::format("%s/info.json", dataFolder_.c_str());
    if (!util::fileExists(path)) return;
    // With exceptions turned off, malformed JSON yields a discarded value, and the next line then
    // keeps the defaults just as for a missing file.
    const nlohmann::json document = nlohmann::json::parse(util::readFile(path), nullptr, false);
    if (document.is_discarded() || !document.is_object() || !document.contains("data")) return;
    const nlohmann::json& data = document.at("data");
    // Iterating over a JSON scalar would visit the scalar itself as one entry, so it is rejected
    // first; null iterates over nothing and keeps the defaults.
    if (!data.is_null() && !data.is_array() && !data.is_object()) {
      throw std::runtime_error("info.json: \"data\" must be an array or an object of entries");
    }
    for (const nlohmann::json& entry : data) {
      if (entry.is_null()) continue;
      if (!entry.is_object()) {
        throw std::runtime_error("info.json: an entry of \"data\" is no object");
      }
      // The first "freak1/" entry settles the layout for every camera, not just the first; entries
      // with other names are ignored.
      if (!entry.contains("name") || entry.at("name") != "freak1/") continue;
      const auto layoutName = entry.find("binary layout");
      if (layoutName == entry.end() || !layoutName->is_string()) {
        throw std::runtime_error("info.json: the \"freak1/\" entry has no \"binary layout\" text");
      }
      const auto layout = freakBinaryLayouts.find(layoutName->get<std::string>());
      if (layout == freakBinaryLayouts.end()) {
        throw std::runtime_error("info.json: unknown binary layout " +
                                 layoutName->get<std::string>());
      }
      layout_ = layout->second;
      useNumberedFiles_ = false;
      return;
    }
  }

  std::shared_ptr<InputFilter> inner_;
  std::string dataFolder_;
  size_t frameCount_ = 0;
  int layout_ = kLayoutFfffii;
  bool useNumberedFiles_ = true;
  util::CountedWarning nonFinite_;
};

class FilterFreakDetector final : public InputFilter {
 public:
  FilterFreakDetector(std::shared_ptr<InputFilter> inner, const std::string& dataFolder)
      : inner_(std::move(inner)), dataFolder_(dataFolder) {}

  bool next(InputSample& sample) override {
    if (!inner_->next(sample)) return false;
    if (!sample.images || !sample.frames) return true;
    std::vector<InputSampleFrame>& frames = *sample.frames;
    for (size_t camera = 0; camera < frames.size(); ++camera) {
      if (sample.images->empty()) break;
      // This test comes before the clearing, so a camera without an image keeps the key points its
      // frame already had.
      if (sample.images->count(static_cast<int>(camera)) == 0) continue;
      InputSampleFrame& frame = frames[camera];
      frame.keyPoints.clear();
      const std::string path =
          util::format("%s/%08zu.bin",
                       util::format("%s/freak-bin%zu", dataFolder_.c_str(), camera + 1).c_str(),
                       frameCount_);
      std::ifstream stream(path, std::ios::binary);
      if (!stream.is_open()) {
        // This build has no detector of its own to stand in for the file.
        missingFiles_.add(util::format("No detector key-point file %s: the frame has no key points",
                                       path.c_str()));
        continue;
      }
      forEachRecord(stream, kDetectorRecordBytes, [&](const char* record) {
        tracker::Descriptor512 keyPoint = keyPointOf(record);
        // Offset 80, the last float of the 84-byte record; the four bytes at 76 are skipped and
        // the scale stays unknown.
        keyPoint.reserved = floatAt(record, kDescriptorBytes + 16);
        frame.keyPoints.push_back(keyPoint);
      });
    }
    // Counted once per sample, even when the image set is empty or files are missing, so later
    // samples still match their file numbers.
    ++frameCount_;
    return true;
  }

 private:
  std::shared_ptr<InputFilter> inner_;
  std::string dataFolder_;
  size_t frameCount_ = 0;
  util::CountedWarning missingFiles_;
};

}  // namespace

std::unique_ptr<InputFilter> createFilterFreakParser(std::shared_ptr<InputFilter> inner,
                                                     const std::string& dataFolder) {
  return std::make_unique<FilterFreakParser>(std::move(inner), dataFolder);
}

std::unique_ptr<InputFilter> createFilterFreakDetector(std::shared_ptr<InputFilter> inner,
                                                       const std::string& dataFolder) {
  return std::make_unique<FilterFreakDetector>(std::move(inner), dataFolder);
}

}  // namespace odometry
