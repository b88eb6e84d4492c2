/*
 * Turns sensor samples, camera frames, poses and outputs into lines of data.jsonl, with the images
 * going to video tracks in the same folder. The record calls capture what they need by value in a
 * task, and a single writer thread turns it into JSON text and appends it, so file order is
 * posting order. Frame calls first hand their images to the VideoRecorder on the calling thread,
 * because the frame line reports what was stored. The reusable JSON objects and the stream belong
 * to the writer thread and need no lock. Calibration and configuration texts bypass that queue.
 * Construction truncates data.jsonl, so create makes its checks first; destruction finishes the
 * tracks, then the queue, then closes the file.
 */
#include "recorder/recorder.hpp"

#include "api/camera_parameters.hpp"
#include "api/mono_feature.hpp"
#include "api/stereo_feature.hpp"
#include "codegen/odometry_run_parameters.hpp"
#include "recorder/frame_records.hpp"
#include "recorder/jsonl_format.hpp"
#include "recorder/video_recorder.hpp"
#include "tracker/frame.hpp"
#include "util/diagnostics.hpp"
#include "util/file_system.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"
#include "util/thread_pool.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace recorder {

namespace {

using nlohmann::json;

constexpr const char* kWriterThreadName = "RecJSONL";
// Written as ready text, without passing through the JSON objects, and always ahead of any queued
// line.
constexpr const char* kVersionLine = R"({"version":"1.0.0"})";

// The templates are parsed once in the constructor and their values are then overwritten for each
// message, so they fix the set of keys a line has. The zeros are placeholders that are replaced
// before a line is written.
constexpr const char* kGyroscopeTemplate =
    R"({"time": 0.0, "sensor": {"type": "gyroscope", "values": [0.0, 0.0, 0.0]}})";
constexpr const char* kAccelerometerTemplate =
    R"({"time": 0.0, "sensor": {"type": "accelerometer", "values": [0.0, 0.0, 0.0]}})";
// The line break and indentation inside this raw string never reach the file: the text is parsed,
// and lines are dumped from the parsed object.
constexpr const char* kGpsTemplate =
    R"({"time": 0.0, "gps": {"latitude": 0.0, "longitude": 0.0, "altitude": 0.0,
        "accuracy": 0.0, "enuPositionCovariance": [[0, 0, 0], [0, 0, 0], [0, 0, 0]]}})";
constexpr const char* kPoseWithVelocityTemplate =
    R"({"position": {"x": 0.0, "y": 0.0, "z": 0.0},
        "orientation": {"w": 0.0, "x": 0.0, "y": 0.0, "z": 0.0},
        "velocity": {"x": 0.0, "y": 0.0, "z": 0.0}})";
// Separate from the template with velocity, so that a plain pose never carries a velocity left
// over from an earlier message.
constexpr const char* kPoseTemplate =
    R"({"position": {"x": 0.0, "y": 0.0, "z": 0.0},
        "orientation": {"w": 0.0, "x": 0.0, "y": 0.0, "z": 0.0}})";
constexpr const char* kExternalPoseTemplate =
    R"({"position": {"x": 0.0, "y": 0.0, "z": 0.0},
        "orientation": {"w": 0.0, "x": 0.0, "y": 0.0, "z": 0.0},
        "positionCovariance": [[0, 0, 0], [0, 0, 0], [0, 0, 0]], "orientationVariance": -1.0})";
// Only "time" changes between messages; "droppedFrame" stays true.
constexpr const char* kDroppedFrameTemplate = R"({"time": 0.0, "droppedFrame": true})";

// Assigns by key, so it overwrites the previous message's values in a reused object and leaves
// other keys alone.
void setJsonVector(json& object, const quillmere::Vector3d& vector) {
  object["x"] = vector.x;
  object["y"] = vector.y;
  object["z"] = vector.z;
}

// Fills the two parts that all the pose templates share. Keys beyond these, such as "velocity" or
// "positionCovariance", keep their previous values, so the caller must set them before dumping the
// line.
void setJsonPose(json& object,
                 const quillmere::Vector3d& position,
                 const quillmere::Quaternion& orientation) {
  setJsonVector(object["position"], position);
  json& rotation = object["orientation"];
  rotation["x"] = orientation.x;
  rotation["y"] = orientation.y;
  rotation["z"] = orientation.z;
  rotation["w"] = orientation.w;
}

// Rows as the caller stores them: element j of inner array i is matrix[i][j].
void setJsonMatrix(json& value, const quillmere::Matrix3& matrix) {
  // Starting from a new array matters because the target is reused: push_back on the old one would
  // leave the previous message's three rows in front and give six rows on the second message.
  value = json::array();
  for (const auto& row : matrix) value.push_back({row[0], row[1], row[2]});
}

// Runs on the calling thread and replaces the whole file. The folder must already exist, which the
// RecorderImpl constructor sees to. Failure gives a warning and no exception.
void writeTextFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::trunc);
  file << text << '\n';
  // Closing before the check pushes buffered text out, so a write error that appears only at that
  // point, such as a full disk, is also seen by fail().
  file.close();
  if (file.fail()) util::warn("Couldn't write %s\n", path.c_str());
}

// The absolute form of `path` with links, "." and ".." resolved as far as it exists, and what
// follows normalised, without a trailing '/'.
std::string resolvedFolder(const std::string& path) {
  namespace fs = std::filesystem;
  // The error_code overloads are used so that a file system problem is reported through this
  // variable and not thrown.
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(fs::absolute(path, error), error);
  // Fallback when links can't be resolved: the path is made absolute and "." and ".." are removed
  // by text alone, so two names that differ by a link compare as different here.
  if (error) resolved = fs::absolute(path, error).lexically_normal();
  // Normalising keeps a final separator, so "/data/run/" would not equal "/data/run" without the
  // loop below. The size check there keeps the root "/" from becoming an empty string.
  std::string text = resolved.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Copies the caller's array so that the queued line doesn't depend on the buffer after the call
// returns. A null pointer gives an empty vector whatever `count` says; otherwise `count` elements
// must be readable.
template <typename Feature>
std::vector<Feature> copyOf(const Feature* features, size_t count) {
  return features ? std::vector<Feature>(features, features + count) : std::vector<Feature>();
}

// Null stays null, which lets a frame line tell missing parameters from given ones. The copy is
// held by a shared pointer, so copying a line record copies the pointer and not the parameters.
std::shared_ptr<const api::CameraParameters> copyOf(const api::CameraParameters* parameters) {
  return parameters ? std::make_shared<const api::CameraParameters>(*parameters) : nullptr;
}

// Splits its members between two threads: the video recorder is used by the thread that delivers
// frames, while the stream and the JSON objects are used inside posted tasks. New code that
// touches the latter has to go through post.
class RecorderImpl final : public Recorder {
 public:
  // Order matters: the folder must exist before the file is opened, and the templates must be
  // parsed before the writer can receive tasks that fill them. Opening with trunc discards an
  // existing data.jsonl.
  RecorderImpl(const std::string& folder, std::unique_ptr<VideoRecorder> videoRecorder)
      : folder_(folder), frameLines_(folder) {
    util::createDirectories(folder);
    dataFile_.open(folder + "/data.jsonl", std::ios::trunc);
    gyroscope_ = json::parse(kGyroscopeTemplate);
    accelerometer_ = json::parse(kAccelerometerTemplate);
    gps_ = json::parse(kGpsTemplate);
    poseWithVelocity_ = json::parse(kPoseWithVelocityTemplate);
    pose_ = json::parse(kPoseTemplate);
    externalPose_ = json::parse(kExternalPoseTemplate);
    droppedFrame_ = json::parse(kDroppedFrameTemplate);
    videoRecorder_ = std::move(videoRecorder);
    // Exactly one thread: with more, lines could change order and two tasks could alter the same
    // template at once.
    writer_ = util::ThreadPool::create(1);
    // Queued as the first task so that it runs on the writer thread itself. It touches no member,
    // so it can overlap with the rest of this constructor.
    writer_->enqueue([] { util::setThreadName(kWriterThreadName); });
    if (!dataFile_.is_open()) {
      std::fprintf(stderr, "Quillmere ERROR: Couldn't open file in %s\n", folder.c_str());
      // Already reported; the lines that follow are lost without a message each.
      dataFileWarned_ = true;
    }
    // Written directly, without the queue. This is allowed because no task that uses the stream
    // has been posted yet, and it makes the version the first line. If the file didn't open, this
    // does nothing.
    writeLine(kVersionLine);
  }

  // Needs all record calls to have returned: tasks hold a raw `this`, and a call made during
  // destruction could use a member that has already been reset.
  ~RecorderImpl() override {
    // Tracks first, so that every image handed over is in its file; then every queued line.
    videoRecorder_.reset();
    // With one thread taking tasks in order, this empty task finishes after every line queued
    // before it, so waiting for it drains the queue.
    writer_->enqueue([] {}).wait();
    // The thread is gone before the stream is closed, so no task can be writing at that moment.
    writer_.reset();
    dataFile_.close();
  }

  // The vector and time are captured by value; the template is reached through `this` and changed
  // only when the task runs, so a burst of samples can't overwrite one another's values.
  void recordAccelerometer(const quillmere::Vector3d& values, double time) override {
    post([this, values, time] { writeImuLine(accelerometer_, values, time); });
  }

  void recordGyroscope(const quillmere::Vector3d& values, double time) override {
    post([this, values, time] { writeImuLine(gyroscope_, values, time); });
  }

  // All four arguments are copied into the task. "time" sits at the top level of the line, while
  // the accuracy and covariance go inside "gps".
  void recordGps(const quillmere::WgsCoordinates& coordinates,
                 const quillmere::Matrix3& positionCovariance,
                 double time,
                 double accuracy) override {
    post([this, coordinates, positionCovariance, time, accuracy] {
      gps_["time"] = time;
      json& gps = gps_["gps"];
      gps["latitude"] = coordinates.latitude;
      gps["longitude"] = coordinates.longitude;
      gps["altitude"] = coordinates.altitude;
      gps["accuracy"] = accuracy;
      setJsonMatrix(gps["enuPositionCovariance"], positionCovariance);
      writeLine(dumpJsonLine(gps_));
    });
  }

  // A frame without an image still gets its line, marked as having no data and with 0 stored
  // images. An image the track refuses gives two lines: the dropped-frame line first, then the
  // frame line, also with 0 stored images.
  void recordMonoFrame(int width,
                       int height,
                       const std::uint8_t* data,
                       const api::CameraParameters* cameraParameters,
                       int colorFormat,
                       double time,
                       double frameRate) override {
    unsigned storedImages = 0;
    if (data) {
      if (videoRecorder_->addMonoFrame(width, height, data, colorFormat, frameRate)) {
        storedImages = 1;
      } else {
        recordDroppedFrame(time);
      }
    }
    // Only whether `data` was null goes into the line, not the pointer; the pixels were already
    // handed over above.
    postFrameLine(MonoFrameLine{
        time, width, height, colorFormat, data != nullptr, storedImages, copyOf(cameraParameters)});
  }

  // Has no image, so the video recorder isn't involved and no dropped-frame line can result.
  void recordMonoFeatures(int width,
                          int height,
                          const quillmere::MonoFeature* features,
                          size_t count,
                          double time) override {
    postFrameLine(MonoFeaturesLine{time, width, height, copyOf(features, count)});
  }

  void recordStereoFeatures(int width,
                            int height,
                            const quillmere::StereoFeature* features,
                            size_t count,
                            double time) override {
    postFrameLine(StereoFeaturesLine{time, width, height, copyOf(features, count)});
  }

  void recordStereoFrames(int width,
                          int height,
                          const std::uint8_t* firstData,
                          const std::uint8_t* secondData,
                          const api::CameraParameters* firstCameraParameters,
                          const api::CameraParameters* secondCameraParameters,
                          int colorFormat,
                          double time,
                          double frameRate) override {
    Placement placement;
    // With neither image the video recorder isn't called and nothing counts as dropped; the line
    // is then written with the default placement. One image is enough to make the call.
    if (firstData || secondData) {
      placement = videoRecorder_->addStereoFrames(
          width, height, firstData, secondData, colorFormat, frameRate);
      // One dropped-frame line stands for the pair, even when both images were given. It is posted
      // before the frame line and so precedes it in the file.
      if (!placement.recorded) recordDroppedFrame(time);
    }
    postFrameLine(StereoFramesLine{time,
                                   width,
                                   height,
                                   colorFormat,
                                   firstData != nullptr,
                                   secondData != nullptr,
                                   placement.writtenTracks,
                                   copyOf(firstCameraParameters),
                                   copyOf(secondCameraParameters)});
  }

  void recordMonoFeaturesWithDepth(int width,
                                   int height,
                                   const quillmere::MonoFeature* features,
                                   size_t count,
                                   const std::uint8_t* depthData,
                                   int depthFormat,
                                   const std::uint8_t* firstColorData,
                                   const std::uint8_t* secondColorData,
                                   int colorFormat,
                                   double time,
                                   double depthScale,
                                   double frameRate) override {
    // The size is passed twice, first for colour and then for depth, because here both kinds of
    // image share it. Unlike the stereo call, this one is made even when all image pointers are
    // null, so `placement.recorded` alone decides whether a dropped-frame line follows.
    const Placement placement = videoRecorder_->addDepthFrameSet(width,
                                                                 height,
                                                                 width,
                                                                 height,
                                                                 depthData,
                                                                 depthFormat,
                                                                 firstColorData,
                                                                 secondColorData,
                                                                 colorFormat,
                                                                 frameRate);
    if (!placement.recorded) recordDroppedFrame(time);
    // The numbers 0, 1 and 2 are the cameras of the depth image and the two colour images. They
    // are part of the record because recordMultiTrackFrameSet uses the same line type with other
    // numbers.
    postFrameLine(DepthFrameSetLine{time,
                                    width,
                                    height,
                                    depthData != nullptr,
                                    depthFormat,
                                    colorFormat,
                                    depthScale,
                                    0,
                                    1,
                                    2,
                                    copyOf(features, count),
                                    placement.writtenTracks});
  }

  void recordMonoFeaturesWithDepthCamera(int colorWidth,
                                         int colorHeight,
                                         const quillmere::MonoFeature* features,
                                         size_t count,
                                         int depthWidth,
                                         int depthHeight,
                                         const std::uint8_t* depthData,
                                         int depthFormat,
                                         const std::uint8_t* colorData,
                                         int colorFormat,
                                         double time,
                                         double depthScale,
                                         double frameRate) override {
    // Same video call as for depth with two colour images, but with a separate depth size and null
    // in place of the second colour image.
    const Placement placement = videoRecorder_->addDepthFrameSet(colorWidth,
                                                                 colorHeight,
                                                                 depthWidth,
                                                                 depthHeight,
                                                                 depthData,
                                                                 depthFormat,
                                                                 colorData,
                                                                 nullptr,
                                                                 colorFormat,
                                                                 frameRate);
    if (!placement.recorded) recordDroppedFrame(time);
    postFrameLine(DepthCameraFrameSetLine{time,
                                          colorWidth,
                                          colorHeight,
                                          depthWidth,
                                          depthHeight,
                                          depthData != nullptr,
                                          depthFormat,
                                          colorFormat,
                                          depthScale,
                                          copyOf(features, count),
                                          placement.writtenTracks});
  }

  void recordFrameWithDepth(int colorWidth,
                            int colorHeight,
                            int depthWidth,
                            int depthHeight,
                            const std::uint8_t* colorData,
                            const std::uint8_t* depthData,
                            int colorFormat,
                            int depthFormat,
                            bool aligned,
                            double time,
                            double depthScale,
                            double frameRate) override {
    // Here colour comes before depth in both the sizes and the data, whereas addDepthFrameSet
    // takes the depth data first. Mixing up the two pointers would compile, since both are byte
    // pointers.
    const Placement placement = videoRecorder_->addDepthAndColorFrame(colorWidth,
                                                                      colorHeight,
                                                                      depthWidth,
                                                                      depthHeight,
                                                                      colorData,
                                                                      depthData,
                                                                      colorFormat,
                                                                      depthFormat,
                                                                      frameRate);
    if (!placement.recorded) recordDroppedFrame(time);
    // `aligned` is passed on to the line as given; it has no influence on how the images are
    // stored.
    postFrameLine(FrameWithDepthLine{time,
                                     aligned,
                                     colorWidth,
                                     colorHeight,
                                     depthWidth,
                                     depthHeight,
                                     colorFormat,
                                     depthFormat,
                                     depthScale,
                                     placement.writtenTracks});
  }

  void recordMultiTrackFrameSet(int width,
                                int height,
                                const quillmere::MonoFeature* firstFeatures,
                                size_t firstCount,
                                const quillmere::MonoFeature* secondFeatures,
                                size_t secondCount,
                                const std::uint8_t* firstDepthData,
                                const std::uint8_t* secondDepthData,
                                int depthFormat,
                                const std::uint8_t* colorData1,
                                const std::uint8_t* colorData2,
                                const std::uint8_t* colorData4,
                                const std::uint8_t* colorData5,
                                int colorFormat,
                                double time,
                                double depthScale,
                                double frameRate) override {
    // One call covers all six images, two depth and four colour, so there is a single placement
    // for both halves. A refusal therefore posts one dropped-frame line, not one per half.
    const Placement placement = videoRecorder_->addMultiTrackFrames(width,
                                                                    height,
                                                                    width,
                                                                    height,
                                                                    firstDepthData,
                                                                    secondDepthData,
                                                                    depthFormat,
                                                                    colorData1,
                                                                    colorData2,
                                                                    colorData4,
                                                                    colorData5,
                                                                    colorFormat,
                                                                    frameRate);
    if (!placement.recorded) recordDroppedFrame(time);
    // First half: cameras 0, 1 and 2 with the first feature list. Both halves receive the same
    // `writtenTracks`, and the camera numbers tell them apart.
    postFrameLine(DepthFrameSetLine{time,
                                    width,
                                    height,
                                    firstDepthData != nullptr,
                                    depthFormat,
                                    colorFormat,
                                    depthScale,
                                    0,
                                    1,
                                    2,
                                    copyOf(firstFeatures, firstCount),
                                    placement.writtenTracks});
    // Second half: the same time, sizes and formats, but cameras 3, 4 and 5, the second depth
    // image and the second feature list.
    postFrameLine(DepthFrameSetLine{time,
                                    width,
                                    height,
                                    secondDepthData != nullptr,
                                    depthFormat,
                                    colorFormat,
                                    depthScale,
                                    3,
                                    4,
                                    5,
                                    copyOf(secondFeatures, secondCount),
                                    placement.writtenTracks});
  }

  // Images are stored one by one, so part of a set can be refused. With three images of which the
  // second is refused, the file gets one dropped-frame line and then one line with three entries,
  // where entry 1 is marked as not stored.
  void recordFrameSet(const tracker::InputFrameSet& frameSet, double frameRate) override {
    FrameSetLine line{frameSet.time, {}};
    line.frames.reserve(frameSet.count);
    for (size_t i = 0; i < frameSet.count; ++i) {
      const tracker::InputFrame& frame = frameSet.frames[i];
      bool stored = false;
      // A frame without data is no dropped frame: it keeps its entry, so positions in the line
      // still match the frame indices, but nothing is sent to a track.
      if (frame.data) {
        stored = videoRecorder_->addFrame(frame.width,
                                          frame.height,
                                          frame.data,
                                          frame.colorFormat,
                                          frame.isDepth,
                                          static_cast<int>(i),
                                          frame.stride,
                                          frameRate);
        // Several refused images in one set give several dropped-frame lines with the same time,
        // all ahead of the set's own line, which is posted after the loop.
        if (!stored) recordDroppedFrame(frameSet.time);
      }
      FrameSetEntry entry{frame.width,
                          frame.height,
                          frame.colorFormat,
                          frame.data != nullptr,
                          frame.isDepth,
                          stored,
                          kInputDepthScale,
                          copyOf(frame.features, frame.featureCount),
                          false,
                          {}};
      // `extraData` is untyped, so the type tag must match before the cast below; data with
      // another tag is left out of the record. The conversion runs on the calling thread, within
      // the time the caller's list is valid.
      if (frame.extraData && frame.extraDataType == tracker::kInputDescriptorListType) {
        const auto& list = *static_cast<const tracker::InputDescriptorList*>(frame.extraData);
        entry.hasDescriptors = true;
        entry.descriptorRecords = toDescriptorRecords(list.descriptors, list.count);
      }
      line.frames.push_back(std::move(entry));
    }
    postFrameLine(std::move(line));
  }

  // The pointer is moved into the task, so the text is produced on the writer thread without
  // holding up the caller. `output` must not be null, as the task dereferences it. The text is
  // written as it comes, so a line break within it would split the record.
  void recordOutput(std::shared_ptr<const quillmere::VioOutput> output) override {
    post([this, output = std::move(output)] { writeLine(output->asJson()); });
  }

  // `source` becomes the key that holds the pose. For example, source "reference" at time 2.5
  // gives an object with the keys "reference" and "time".
  void recordPoseWithVelocity(const std::string& source, const PoseWithVelocity& pose) override {
    post([this, source, pose] {
      setJsonPose(poseWithVelocity_, pose.position, pose.orientation);
      setJsonVector(poseWithVelocity_["velocity"], pose.velocity);
      // The time is put beside the pose in a new outer object, since the template holds only the
      // pose. The inner template is copied into it.
      writeLine(dumpJsonLine({{"time", pose.time}, {source, poseWithVelocity_}}));
    });
  }

  void recordPose(const std::string& source, const quillmere::Pose& pose) override {
    post([this, source, pose] {
      setJsonPose(pose_, pose.position, pose.orientation);
      writeLine(dumpJsonLine({{"time", pose.time}, {source, pose_}}));
    });
  }

  // Covariance and variance are set on every call, so the template's starting values, including
  // the -1.0, reach the file only if the caller passes the same.
  void recordExternalPose(const quillmere::Pose& pose,
                          const quillmere::Matrix3& positionCovariance,
                          double orientationVariance) override {
    post([this, pose, positionCovariance, orientationVariance] {
      setJsonPose(externalPose_, pose.position, pose.orientation);
      setJsonMatrix(externalPose_["positionCovariance"], positionCovariance);
      externalPose_["orientationVariance"] = orientationVariance;
      writeLine(dumpJsonLine({{"time", pose.time}, {"externalPose", externalPose_}}));
    });
  }

  void recordJsonString(const std::string& text) override {
    post([this, text] {
      // Parsed in every case, although only one branch uses the result: invalid text throws here,
      // before anything is written, and post turns that into a warning.
      const json value = json::parse(text);
      // The first line break decides. "{}" has none and is written with a break added. "{}\n" has
      // it at index 2, and 2 + 1 equals the size 3, so it is written as it is. "{\n}" has it at
      // index 1, and 2 is less than 3, so it is dumped again as one line.
      const size_t lineBreak = text.find('\n');
      if (lineBreak == std::string::npos) {
        writeLine(text);
      } else if (lineBreak + 1 < text.size()) {
        writeLine(dumpJsonLine(value));
      } else {
        writeLine(text, false);
      }
    });
  }

  // Captures a full copy of the value, so the caller may change or destroy its own at once.
  void recordJson(const nlohmann::json& value) override {
    post([this, value] { writeLine(dumpJsonLine(value)); });
  }

  // Written straight away on the calling thread, so it can be on disk before lines that were
  // posted earlier.
  void writeCalibration(const std::string& text) override {
    writeTextFile(folder_ + "/calibration.json", text);
  }

  void writeCalibrationText(const std::string& text) override { writeCalibration(text); }

  void writeConfigurationJson(const std::string& text) override {
    writeTextFile(folder_ + "/configuration.json", text);
  }

  void writeVioConfigYaml(const std::string& text) override {
    writeTextFile(folder_ + "/vio_config.yaml", text);
  }

  // Called by users of the interface and by the frame methods here. It only posts, so a frame
  // method that calls it before postFrameLine gets the two lines in that order.
  void recordDroppedFrame(double time) override {
    post([this, time] {
      droppedFrame_["time"] = time;
      writeLine(dumpJsonLine(droppedFrame_));
    });
  }

 private:
  // The input frame record carries no depth scale; its depth images are in the sensor's units.
  static constexpr double kInputDepthScale = 1.0;

  // Queues `task` for the writer thread. A task that throws loses its line with a warning.
  template <typename Task>
  void post(Task&& task) {
    // The task is moved or copied into the queue and runs later, so it must own what it uses and
    // not capture references to the caller's data. `mutable` allows tasks whose call operator
    // isn't const.
    writer_->enqueue([this, task = std::forward<Task>(task)]() mutable {
      try {
        // The catch below keeps one bad line from affecting the tasks behind it. A throw while the
        // line is being built leaves the file untouched, because writeLine comes last in the
        // tasks.
        task();
      } catch (const std::exception& error) {
        util::warn("A line of %s/data.jsonl was not written: %s\n", folder_.c_str(), error.what());
      }
    });
  }

  template <typename Line>
  void postFrameLine(Line&& line) {
    // Takes over the line record, moving it when the caller passes a temporary. On the writer
    // thread buildFrameLine fills the shared `frameLines_` from it, and the result is dumped
    // before the next task can change that state.
    post([this, line = std::forward<Line>(line)] {
      buildFrameLine(frameLines_, line);
      writeLine(dumpJsonLine(frameLines_.frameSet));
    });
  }

  // Writer thread only.
  void writeImuLine(json& line, const quillmere::Vector3d& values, double time) {
    // Works on either the gyroscope or the accelerometer object. Its "type" is left as parsed, and
    // the three array positions already exist in the template.
    line["time"] = time;
    json& components = line["sensor"]["values"];
    components[0] = values.x;
    components[1] = values.y;
    components[2] = values.z;
    writeLine(dumpJsonLine(line));
  }

  // Writer thread only (and the constructor, before the first task). Every line is flushed, so
  // the file holds each line as soon as it is written.
  void writeLine(const std::string& text, bool addLineBreak = true) {
    // Without an open file lines vanish silently here, since the constructor has already printed
    // the error.
    if (!dataFile_.is_open()) return;
    dataFile_ << text;
    if (addLineBreak) dataFile_ << '\n';
    // The flush also makes the check below meaningful: without it a failed write could stay hidden
    // in the buffer until a later line.
    dataFile_.flush();
    // Nothing clears the stream's error state, so after the first failure later output is ignored
    // too. The flag keeps that to a single warning instead of one per line.
    if (!dataFile_ && !dataFileWarned_) {
      dataFileWarned_ = true;
      util::warn("Couldn't write to %s/data.jsonl; this line and later ones are lost\n",
                 folder_.c_str());
    }
  }

  // Never changes after construction, so the writer thread and the calling threads can read it
  // without a lock.
  const std::string folder_;
  // Touched by the writer thread only, once the constructor has returned.
  std::ofstream dataFile_;
  bool dataFileWarned_ = false;
  // Kept between frame lines and reused by each postFrameLine task.
  FrameLineState frameLines_;
  // This and the JSON members below are working copies of the templates, holding the last
  // message's values between tasks.
  json gyroscope_;
  json accelerometer_;
  json gps_;
  json poseWithVelocity_;
  json pose_;
  json externalPose_;
  json droppedFrame_;
  // Called by the thread that delivers frame inputs.
  std::unique_ptr<VideoRecorder> videoRecorder_;
  // Declared last, so it is also the first member destroyed by the language's rules, ahead of the
  // stream and JSON objects its tasks use.
  std::unique_ptr<util::ThreadPool> writer_;
};

}  // namespace

// The order of steps keeps a failed call from touching existing data: first the folder comparison,
// then the video recorder, which may throw, and only then the RecorderImpl constructor, which
// truncates data.jsonl.
std::unique_ptr<Recorder> Recorder::create(const std::string& folder,
                                           const odometry::OdometryRunParameters& odometry,
                                           const std::string& sourceFolder) {
  // Both names are resolved before comparing, so "/data/run/../run/" and "/data/run" count as the
  // same folder. An empty source folder means no replay and skips the check.
  if (!sourceFolder.empty() && resolvedFolder(folder) == resolvedFolder(sourceFolder)) {
    throw std::runtime_error(util::format(
        "The recording folder %s is the folder being replayed; recording there would overwrite "
        "its data. Choose another recording folder.",
        folder.c_str()));
  }
  // Made before anything is written, so that a refused codec or container leaves no trace.
  std::unique_ptr<VideoRecorder> videoRecorder = createVideoRecorder(
      folder, odometry.ffmpegVideoCodec, odometry.ffmpegVideoContainer, odometry.useBinaryRecorder);
  return std::make_unique<RecorderImpl>(folder, std::move(videoRecorder));
}

}  // namespace recorder
