#include "replay/replay.hpp"

#include "api/builder_data.hpp"
#include "api/internal_api.hpp"
#include "codegen/command_line_parameters.hpp"
#include "codegen/parameter_store.hpp"
#include "tracker/debug_visualizer.hpp"
#include "recorder/recorder.hpp"
#include "replay/descriptor_files.hpp"
#include "replay/image_filters.hpp"
#include "replay/internal_replay.hpp"
#include "replay/jsonl_reader.hpp"
#include "replay/replay_builder_data.hpp"
#include "replay/sample_filters.hpp"
#include "replay/video_input.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "util/bounded_processing_queue.hpp"
#include "util/diagnostics.hpp"
#include "util/file_system.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"
#include "util/timing_stats.hpp"

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

// Pacing. The first frame fixes the origins: data time d0, wall time w0 and the speed s. A frame
// of data time d is due at wall time w0 + (d - d0) / s; the worker sleeps until then when that is
// at most 1 s away. A frame due later than that follows a gap in the data (a pause of the
// recording), which is not waited for: d0 moves forward by delay * s, the data time that the
// delay stands for at speed s, so the frame is due at once and the next frames keep their
// spacing from it. A frame that is already late is fed at once and the origins stay.

namespace replay {

namespace {

using quillmere::ColorFormat;

constexpr size_t kReplayQueueSlots = 4;
// Frames kept for outputs that arrive late; an output older than these finds no images.
constexpr size_t kRememberedFrames = 5;
// Longest sleep of the pacing; a frame due later follows a gap in the data.
constexpr double kMaxPacingSleep = 1.0;
constexpr int kGnssPauseFilter = 0;
constexpr int kOcclusionFilter = 1;
constexpr int kSuccessiveIntensities = 0;
constexpr int kStereoIntensities = 1;
constexpr int kMaxVerbosity = 3;
const std::vector<double> kReportQuantiles = {0, 0.25, 0.5, 0.75, 0.9, 0.99, 1.0};

class SteadyClock final : public ReplayClock {
 public:
  double now() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  void sleep(double seconds) override {
    // sleep_for resumes after a signal with the time left.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

// The image of camera `camera`; std::out_of_range when the sample has none, also for an entry
// without a bitmap.
const util::Bitmap& imageOf(const odometry::InputSample& sample, int camera) {
  if (sample.images) {
    const auto found = sample.images->find(camera);
    if (found != sample.images->end() && found->second && !found->second->isEmpty()) {
      return *found->second;
    }
  }
  throw std::out_of_range(util::format("no image of camera %d", camera));
}

ColorFormat grayOrRgb(const util::Bitmap& image) {
  return image.getChannels() == 1 ? ColorFormat::GRAY : ColorFormat::RGB;
}

// `list` entry `index`, or entry 0 when it is shorter; none (-1) when it is empty.
int entryFor(const std::vector<int>& list, int index) {
  if (list.empty()) return -1;
  return static_cast<size_t>(index) < list.size() ? list[index] : list[0];
}

quillmere::Matrix4 identity4() {
  quillmere::Matrix4 matrix{};
  for (int i = 0; i < 4; ++i) matrix[i][i] = 1.0;
  return matrix;
}

quillmere::Matrix4 multiply(const quillmere::Matrix4& a, const quillmere::Matrix4& b) {
  quillmere::Matrix4 product{};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      for (int k = 0; k < 4; ++k) product[r][c] += a[r][k] * b[k][c];
    }
  }
  return product;
}

quillmere::Matrix3 matrix3Of(const std::array<double, 9>& rows) {
  quillmere::Matrix3 matrix{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) matrix[r][c] = rows[r * 3 + c];
  }
  return matrix;
}

quillmere::Vector3d vectorOf(const std::array<double, 3>& values) {
  return {values[0], values[1], values[2]};
}

class InternalReplayImpl final : public InternalReplay {
 public:
  using OutputCallback = std::function<void(std::shared_ptr<const quillmere::VioOutput>)>;
  using ExtendedOutputCallback =
      std::function<void(std::shared_ptr<const quillmere::VioOutput>,
                         const std::vector<std::shared_ptr<const quillmere::Frame>>&)>;
  using SampleFilter = std::function<bool(odometry::InputSample&)>;
  using SampleCallback = std::function<void(odometry::InputSample&, double)>;

  explicit InternalReplayImpl(ReplayBuilderData& data);

  ~InternalReplayImpl() override {
    close();
    // The session first: its delivery thread runs the output handler, which uses the members
    // below.
    releaseSession();
  }

  void startReplay() override {
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (replayThread_) return;
    replayThread_ = std::make_unique<std::thread>([this] {
      while (replayOneLine()) {
      }
    });
  }

  void runReplay() override {
    while (replayOneLine()) {
    }
  }

  bool replayOneLine() override;

  void setPlaybackSpeed(double speed) override { playbackSpeed_ = speed; }

  void setSkipVio(bool skip) override { feedVio_ = !skip; }

  void setOutputCallback(const OutputCallback& callback) override {
    {
      std::lock_guard<std::mutex> lock(hooksMutex_);
      outputCallback_ = callback ? std::make_shared<const OutputCallback>(callback) : nullptr;
    }
    installOutputHandler();
  }

  void setExtendedOutputCallback(const ExtendedOutputCallback& callback) override {
    {
      std::lock_guard<std::mutex> lock(hooksMutex_);
      extendedOutputCallback_ =
          callback ? std::make_shared<const ExtendedOutputCallback>(callback) : nullptr;
    }
    installOutputHandler();
  }

  void close() override;

  void setSampleFilter(const SampleFilter& filter) override {
    std::lock_guard<std::mutex> lock(hooksMutex_);
    sampleFilter_ = filter ? std::make_shared<const SampleFilter>(filter) : nullptr;
  }

  void setSampleCallback(const SampleCallback& callback) override {
    std::lock_guard<std::mutex> lock(hooksMutex_);
    sampleCallback_ = callback ? std::make_shared<const SampleCallback>(callback) : nullptr;
  }

  void setSignalView(Signal signal, std::shared_ptr<SignalView> view) override {
    std::lock_guard<std::mutex> lock(hooksMutex_);
    signalViews_[signal] = std::move(view);
  }

  void setDebugVisualizer(std::shared_ptr<odometry::DebugVisualizer> visualizer) override {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    if (vio_) vio_->setDebugVisualizer(std::move(visualizer));
  }

  void toggleInputFilter(int kind) override {
    if (kind == kGnssPauseFilter) {
      if (!gnssPauseFilter_) {
        gnssPauseFilter_ = odometry::createInputFilterGnssPause(topFilter_);
        topFilter_ = gnssPauseFilter_;
      }
      gnssPauseFilter_->toggle();
    } else if (kind == kOcclusionFilter) {
      if (!occlusionFilter_) {
        occlusionFilter_ = odometry::createInputFilterSimulatedOcclusion(topFilter_);
        topFilter_ = occlusionFilter_;
      }
      occlusionFilter_->toggle();
    }
  }

  odometry::Parameters& getParameters() override { return *parameters_; }

  quillmere::Vio* getVio() override {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    return vio_.get();
  }

 private:
  struct PacingState {
    double dataTimeOrigin;  // seconds of data time
    double wallTimeOrigin;  // seconds of the replay clock
    double speed;           // the playback speed when the first frame was paced
  };

  // The images of a fed frame, kept for its output.
  struct FrameImages {
    int frameNumber;
    std::map<int, std::shared_ptr<util::Bitmap>> images;
  };

  void loadParameters(ReplayBuilderData& data);
  void setupVideoInputs(const ReplayBuilderData& data, std::unique_ptr<VideoInputSet>& videoInputs);
  nlohmann::json loadCalibration(ReplayBuilderData& data, const VideoInputSet& videoInputs);
  void readAuxiliaryCamera(const nlohmann::json& calibration);
  void buildInputChain(std::unique_ptr<VideoInputSet> videoInputs);

  // Worker jobs.
  void feedSample(odometry::InputSample& sample);
  void paceSample(odometry::InputSample& sample);
  double pace(const odometry::InputSample& sample);
  void feedFrames(odometry::InputSample& sample);

  // Output side, on the session's delivery thread.
  void installOutputHandler();
  void handleOutput(const std::shared_ptr<const quillmere::VioOutput>& output);
  std::vector<std::shared_ptr<const quillmere::Frame>> framesOf(const quillmere::VioOutput& output);

  void addSignal(Signal signal, const quillmere::Vector3d& value, double time);
  // Ends the session, not under any lock the delivery thread takes: destroying the session joins
  // that thread.
  void releaseSession();

  std::shared_ptr<CommandLineParameters> parameters_;
  std::atomic<bool> feedVio_{true};
  // Guards replayThread_ between startReplay and close.
  std::mutex threadMutex_;
  std::unique_ptr<std::thread> replayThread_;
  std::unique_ptr<util::BoundedProcessingQueue> replayQueue_;
  std::atomic<double> playbackSpeed_{1.0};
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> finished_{false};
  std::shared_ptr<ReplayClock> clock_;

  // The caller's hooks, set from any thread; guarded by hooksMutex_, which is held only to copy
  // or replace them (never while one runs, never with another lock).
  std::mutex hooksMutex_;
  std::shared_ptr<const SampleFilter> sampleFilter_;
  std::shared_ptr<const SampleCallback> sampleCallback_;
  std::shared_ptr<const OutputCallback> outputCallback_;
  std::shared_ptr<const ExtendedOutputCallback> extendedOutputCallback_;
  std::map<Signal, std::shared_ptr<SignalView>> signalViews_;

  // Used by the output handler only.
  std::unique_ptr<VideoInput> auxiliaryVideo_;
  std::shared_ptr<quillmere::Camera> auxiliaryCamera_;
  quillmere::Matrix4 rgbToPrimary_ = identity4();
  int auxiliaryFrameCounter_ = 1;

  // Between the worker and the delivery thread; each held only for its deque operation.
  std::mutex frameImagesMutex_;
  std::deque<FrameImages> frameImages_;
  std::mutex triggerMutex_;
  std::deque<std::pair<int, double>> pendingTriggers_;

  // Guards vio_ against the setters of other threads; never held while the session is
  // destroyed. The worker and the loop thread use vio_ without it: it goes only after the
  // barrier job, and they start nothing after that.
  std::mutex sessionMutex_;
  std::unique_ptr<api::InternalAPI> vio_;
  std::shared_ptr<odometry::InputI> input_;
  // Worker only.
  int frameCounter_ = 1;
  // Loop thread only.
  std::shared_ptr<odometry::InputFilter> topFilter_;
  std::shared_ptr<odometry::InputFilterGnssPause> gnssPauseFilter_;
  std::shared_ptr<odometry::InputFilterSimulatedOcclusion> occlusionFilter_;
  // Filled at set-up, or by the image stage at the first frame of a dataset without video;
  // read by the loop thread and the worker after that.
  std::vector<int> cameraIndices_;
  std::unique_ptr<util::TimingStats> frameTimer_;
  std::unique_ptr<util::TimingStats> latencyTimer_;
  std::atomic<bool> timingReported_{false};

  // Worker only.
  std::unique_ptr<PacingState> pacing_;
  tracker::FrameSet frameSet_;
  std::vector<tracker::InputFrame> inputFrames_;
  double lastGyroscopeWallTime_ = -1.0;
  // Set by the worker, read by the delivery thread.
  std::atomic<bool> depthFeatureInput_{false};
  std::atomic<bool> colorDepthInput_{false};
};

InternalReplayImpl::InternalReplayImpl(ReplayBuilderData& data)
    : parameters_(std::make_shared<CommandLineParameters>()),
      clock_(data.clock ? data.clock : std::make_shared<SteadyClock>()) {
  loadCommandFile(parameters_->runOptions);
  replayQueue_ = std::make_unique<util::BoundedProcessingQueue>(kReplayQueueSlots, "replayQueue");
  loadParameters(data);
  api::builderData(data.vioBuilder).parameters = parameters_;
  const odometry::Parameters& parameters = *parameters_;
  if (parameters.odometry.timer) {
    std::atomic_store(&util::odometryTimingStats, std::make_shared<util::TimingStats>(false));
    std::atomic_store(&util::odometryQuantileTimingStats,
                      std::make_shared<util::TimingStats>(true));
    std::atomic_store(&util::slamTimingStats, std::make_shared<util::TimingStats>(false));
    std::atomic_store(&util::denseReconstructionTimingStats,
                      std::make_shared<util::TimingStats>(false));
    std::atomic_store(&util::autoExposureTimingStats, std::make_shared<util::TimingStats>(false));
    frameTimer_ = std::make_unique<util::TimingStats>(false);
    latencyTimer_ = std::make_unique<util::TimingStats>(true);
  }
  input_ = odometry::createInputJSONL(data.dataFolder, parameters);
  std::unique_ptr<VideoInputSet> videoInputs;
  setupVideoInputs(data, videoInputs);
  const nlohmann::json calibration = loadCalibration(data, *videoInputs);
  if (auxiliaryVideo_) readAuxiliaryCamera(calibration);
  const std::string& recordingFolder = api::builderData(data.vioBuilder).recordingFolder;
  if (!recordingFolder.empty()) {
    // The recorder refuses a recording folder that is the replayed one, before it writes
    // anything; asked here, before the session's own recorders would empty the data being read.
    recorder::Recorder::create(recordingFolder, parameters, data.dataFolder);
  }
  vio_ = data.sessionFactory(data.vioBuilder);
  QUILLMERE_CHECK(vio_ != nullptr);
  buildInputChain(std::move(videoInputs));
  if (parameters_->runOptions.openvx) throw std::runtime_error("Compiled without OpenVX support.");
  if (!parameters.odometry.cpuAffinity.empty()) {
    const std::string cores = parameters.odometry.cpuAffinity;
    replayQueue_->enqueue([cores] { util::setCpuAffinityFromString(cores); }, true);
  }
}

void InternalReplayImpl::loadParameters(ReplayBuilderData& data) {
  CommandLineParameters& parameters = *parameters_;
  api::BuilderData& session = api::builderData(data.vioBuilder);
  if (data.targetFps > 0) parameters.tracker.targetFps = data.targetFps;
  if (!data.targetFrameWidth.empty()) parameters.tracker.targetFrameWidth = data.targetFrameWidth;

  std::string path;
  if (!data.customParametersPath.empty()) {
    if (!util::fileExists(data.customParametersPath)) {
      throw std::runtime_error(
          util::format("Custom parameters not found at %s.", data.customParametersPath.c_str()));
    }
    path = data.customParametersPath;
  } else {
    path = util::findFileUpwards(util::joinPath(data.dataFolder, "vio_config.yaml"), 1);
  }
  // The builder's text stands later, so that its keys win over the file's.
  std::string text = path.empty() ? "" : util::readFile(path);
  if (!session.configurationYAML.empty()) text += "\n" + session.configurationYAML;
  session.configurationYAML = text;
  {
    ParameterStore store;
    std::istringstream stream(text);
    store.loadYaml(stream);
    odometry::loadParameters(parameters, store);
    store.checkUnused();
  }
  // Every input is processed on the worker that feeds it, and no output is dropped, unless the
  // configuration JSON or the argument words say otherwise.
  parameters.odometry.vioThread = false;
  parameters.odometry.discardOutputsWhenFull = false;
  if (!session.configurationJSON.empty()) {
    ParameterStore store;
    std::istringstream stream(session.configurationJSON);
    store.loadJson(stream);
    odometry::loadParameters(parameters, store);
    store.checkUnused();
  }
  if (data.argumentCount > 0) parameters.parseCommandLine(data.argumentCount, data.arguments);

  const RunOptions& options = parameters.runOptions;
  parameters.tracker.saveOpticalFlow = options.displayOpticalFlow;
  parameters.tracker.saveStereoEpipolar = options.displayStereoEpipolarCurves;
  parameters.tracker.saveFeatureDetectorMask = options.displayFeatureDetectionMask;
  if (options.logLevel >= 2) parameters.verbosity = std::min(options.logLevel, kMaxVerbosity);
}

void InternalReplayImpl::setupVideoInputs(const ReplayBuilderData& data,
                                          std::unique_ptr<VideoInputSet>& videoInputs) {
  const odometry::Parameters& parameters = *parameters_;
  const odometry::TrackerParameters& tracker = parameters.tracker;
  videoInputs = std::make_unique<VideoInputSet>();
  const int count = input_->getVideoCount();
  cameraIndices_.clear();
  for (int camera = 0; camera < (tracker.useStereo ? count : std::min(count, 1)); ++camera) {
    cameraIndices_.push_back(camera);
  }
  // Opening a video waits for several ffprobe runs; the cameras open side by side. The futures
  // are read in camera order, and an error of one is thrown once the others have finished.
  std::vector<std::future<std::unique_ptr<VideoInput>>> opening;
  for (int camera : cameraIndices_) {
    VideoInputOptions options;
    options.path = input_->getVideoPath(camera, &options.isImageFolder);
    options.convertToGray = tracker.convertVideoToGray;
    options.useReaderThread = tracker.videoReaderThreads;
    options.allowFfmpeg = data.ffmpeg;
    options.vf = tracker.vf;
    options.preload = parameters.odometry.preloadVideo;
    opening.push_back(std::async(std::launch::async, createVideoInput, options));
  }
  for (size_t k = 0; k < cameraIndices_.size(); ++k) {
    videoInputs->videoInputs[cameraIndices_[k]] = opening[k].get();
    videoInputs->imageSizes[cameraIndices_[k]] = CameraImageSize();
  }

  const auto firstVideo = videoInputs->videoInputs.find(0);
  if (firstVideo != videoInputs->videoInputs.end()) {
    double fps = 0;
    const bool ok = input_->scanFrames(&fps) || firstVideo->second->getFps(fps);
    if (tracker.frameSubsampling > 1) {
      videoInputs->subsampling = tracker.frameSubsampling;
    } else if (tracker.targetFps > 0 && ok) {
      const int factor = static_cast<int>(std::round(fps / tracker.targetFps));
      videoInputs->subsampling = factor > 0 ? factor : 1;
    }
  }

  for (auto& [camera, size] : videoInputs->imageSizes) {
    VideoInput& video = *videoInputs->videoInputs.at(camera);
    video.getResolution(size.sourceWidth, size.sourceHeight);
    size.outputWidth = size.sourceWidth;
    size.outputHeight = size.sourceHeight;
    const int upsampleWidth = entryFor(parameters_->runOptions.targetFrameWidthUpsample, camera);
    const int targetWidth = entryFor(tracker.targetFrameWidth, camera);
    double factor = 1.0;
    if (upsampleWidth > 0) {
      factor = static_cast<double>(upsampleWidth) / size.sourceWidth;
    } else if (targetWidth > 0) {
      // This list never enlarges.
      factor = std::min(1.0, static_cast<double>(targetWidth) / size.sourceWidth);
    }
    if (factor != 1.0) {
      // The size OpenCV's resize makes for this factor: halves round to even.
      size.outputWidth = static_cast<int>(std::nearbyint(size.sourceWidth * factor));
      size.outputHeight = static_cast<int>(std::nearbyint(size.sourceHeight * factor));
      size.scale = factor;
      video.setTargetResolution(size.outputWidth, size.outputHeight);
    }
    video.preload();
  }

  const std::string auxiliaryPath = util::joinPath(data.dataFolder, "rgb_video.mp4");
  if (util::fileExists(auxiliaryPath)) {
    VideoInputOptions options;
    options.path = auxiliaryPath;
    options.useReaderThread = false;
    options.allowFfmpeg = data.ffmpeg;
    options.preload = parameters.odometry.preloadVideo;
    auxiliaryVideo_ = createVideoInput(options);
    auxiliaryVideo_->preload();
  }
}

nlohmann::json InternalReplayImpl::loadCalibration(ReplayBuilderData& data,
                                                   const VideoInputSet& videoInputs) {
  api::BuilderData& session = api::builderData(data.vioBuilder);
  std::string path;
  const std::string& custom = parameters_->runOptions.calibrationPath;
  if (!custom.empty()) {
    if (!util::fileExists(custom)) {
      throw std::runtime_error(util::format("Custom calibration not found at %s.", custom.c_str()));
    }
    path = custom;
  } else {
    path = util::findFileUpwards(util::joinPath(data.dataFolder, "calibration.json"), 1);
  }
  std::string text = session.calibrationJSON;
  if (text.empty() && !path.empty()) text = util::readFile(path);
  if (text.empty()) {
    throw std::runtime_error("No calibration found. Place `calibration.json` in the data folder.");
  }
  nlohmann::json calibration = nlohmann::json::parse(text, nullptr, false);
  if (calibration.is_discarded()) throw std::runtime_error("The calibration is not valid JSON.");
  data.vioBuilder.setCalibrationJSON(text);
  session.cameraScales.clear();
  session.cameraImageWidths.clear();
  for (const auto& [camera, size] : videoInputs.imageSizes) {
    session.cameraScales.push_back(size.scale);
    session.cameraImageWidths.push_back(size.outputWidth);
  }
  return calibration;
}

void InternalReplayImpl::readAuxiliaryCamera(const nlohmann::json& calibration) {
  if (!calibration.is_object() || !calibration.contains("auxiliary")) return;
  const nlohmann::json auxiliary = calibration.at("auxiliary");
  const auto rows = auxiliary.at("rgbToPrimary").get<std::vector<std::vector<double>>>();
  const size_t size = rows.size();
  if (size != 3 && size != 4) {
    throw std::runtime_error(
        util::format("rgbToPrimary must be a 3x3 or 4x4 matrix, has %zu rows.", size));
  }
  // A 3 x 3 rotation leaves the rest of the transform at the identity.
  rgbToPrimary_ = identity4();
  for (size_t r = 0; r < size; ++r) {
    if (rows[r].size() != size) {
      throw std::runtime_error(util::format(
          "rgbToPrimary must be a 3x3 or 4x4 matrix, row %zu has %zu numbers.", r, rows[r].size()));
    }
    for (size_t c = 0; c < size; ++c) rgbToPrimary_[r][c] = rows[r][c];
  }
  quillmere::Matrix3 intrinsics{};
  intrinsics[0][0] = auxiliary.at("focalLengthX").get<double>();
  intrinsics[1][1] = auxiliary.at("focalLengthY").get<double>();
  intrinsics[0][2] = auxiliary.at("principalPointX").get<double>();
  intrinsics[1][2] = auxiliary.at("principalPointY").get<double>();
  intrinsics[2][2] = 1.0;
  auxiliaryCamera_ = quillmere::Camera::buildPinhole(
      intrinsics, auxiliary.at("imageWidth").get<int>(), auxiliary.at("imageHeight").get<int>());
}

void InternalReplayImpl::buildInputChain(std::unique_ptr<VideoInputSet> videoInputs) {
  const odometry::Parameters& parameters = *parameters_;
  const odometry::OdometryParameters& odometry = parameters.odometry;
  const odometry::TrackerParameters& tracker = parameters.tracker;
  const RunOptions& options = parameters_->runOptions;
  const int subsampling = videoInputs->subsampling;
  topFilter_ = input_;
  if (odometry.repeatInput != 1) {
    topFilter_ = odometry::createFilterRepeatInput(topFilter_, odometry.repeatInput);
  }
  topFilter_ = odometry::createFilterReadImages(
      topFilter_, &cameraIndices_, std::move(videoInputs), tracker.stereoFlipHack);
  if (odometry.repeatInput == 1) topFilter_ = odometry::createFilterConsecutiveCheck(topFilter_);
  if (subsampling > 1) topFilter_ = odometry::createFilterFrameSub(topFilter_, subsampling);
  if (tracker.imuSubsampling > 1) {
    topFilter_ = odometry::createFilterImuSub(topFilter_, tracker.imuSubsampling);
  }
  if (!odometry.pauseData.empty()) {
    topFilter_ = odometry::createFilterPauseData(topFilter_, odometry.pauseData);
  }
  if (odometry.skipUntilSeconds > 0) {
    topFilter_ = odometry::createFilterSkipUntil(topFilter_, odometry.skipUntilSeconds);
  }
  if (options.maxFrames >= 0) {
    topFilter_ = odometry::createFilterMaxFrames(topFilter_, options.maxFrames);
  }
  if (tracker.matchSuccessiveIntensities > 0) {
    topFilter_ =
        odometry::createFilterMatchIntensities(topFilter_, kSuccessiveIntensities, tracker);
  }
  if (tracker.useStereo && cameraIndices_.size() >= 2 && tracker.matchStereoIntensities) {
    topFilter_ = odometry::createFilterMatchIntensities(topFilter_, kStereoIntensities, tracker);
  }
  // The descriptor stages read under the run option `inputPath`, not the dataset folder.
  if (tracker.useFreakParser) {
    topFilter_ = odometry::createFilterFreakParser(topFilter_, options.inputPath);
  }
  if (tracker.useFreakDetector) {
    topFilter_ = odometry::createFilterFreakDetector(topFilter_, options.inputPath);
  }
}

bool InternalReplayImpl::replayOneLine() {
  started_ = true;
  // The session is gone: nothing read now could be fed.
  if (finished_) return false;
  odometry::InputSample sample;
  if (!closed_ && topFilter_->next(sample)) {
    std::shared_ptr<const SampleFilter> filter;
    {
      std::lock_guard<std::mutex> lock(hooksMutex_);
      filter = sampleFilter_;
    }
    if (filter && !(*filter)(sample)) return true;
    if (feedVio_) {
      replayQueue_->enqueue([this, sample = std::move(sample)]() mutable { feedSample(sample); },
                            false);
    } else {
      replayQueue_->enqueue([this, sample = std::move(sample)]() mutable { paceSample(sample); },
                            false);
    }
    return true;
  }
  // Everything queued is fed before the session goes, which finishes its processing.
  replayQueue_->enqueue([] {}, true);
  releaseSession();
  finished_ = true;
  return false;
}

void InternalReplayImpl::close() {
  replayQueue_->enqueue([] {}, true);
  closed_ = true;
  std::unique_ptr<std::thread> thread;
  {
    std::lock_guard<std::mutex> lock(threadMutex_);
    thread = std::move(replayThread_);
  }
  // The thread ends at its next replayOneLine, which sees `closed_`.
  if (thread && thread->joinable()) thread->join();
  if (latencyTimer_ && !timingReported_.exchange(true)) {
    std::printf("%s\n", latencyTimer_->quantileReport(kReportQuantiles, false).c_str());
  }
}

void InternalReplayImpl::releaseSession() {
  std::unique_ptr<api::InternalAPI> session;
  {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    session = std::move(vio_);
  }
  session.reset();
}

double InternalReplayImpl::pace(const odometry::InputSample& sample) {
  if (!sample.frames) return 0.0;
  if (!pacing_) {
    pacing_ =
        std::make_unique<PacingState>(PacingState{sample.time, clock_->now(), playbackSpeed_});
  }
  const double speed = pacing_->speed;
  if (speed <= 0) return 0.0;
  const double target = (sample.time - pacing_->dataTimeOrigin) / speed;
  const double delay = target - (clock_->now() - pacing_->wallTimeOrigin);
  if (delay > kMaxPacingSleep) {
    pacing_->dataTimeOrigin += delay * speed;
    return delay;
  }
  if (delay > 0) {
    clock_->sleep(delay);
    return delay;
  }
  return 0.0;
}

void InternalReplayImpl::paceSample(odometry::InputSample& sample) {
  const double delay = pace(sample);
  std::shared_ptr<const SampleCallback> callback;
  {
    std::lock_guard<std::mutex> lock(hooksMutex_);
    callback = sampleCallback_;
  }
  if (callback) (*callback)(sample, delay);
}

void InternalReplayImpl::feedSample(odometry::InputSample& sample) {
  const double delay = pace(sample);
  api::InternalAPI& vio = *vio_;
  if (sample.gyroscope) {
    if (latencyTimer_) lastGyroscopeWallTime_ = clock_->now();
    const quillmere::Vector3d value = vectorOf(*sample.gyroscope);
    vio.addGyro(sample.time, value);
    addSignal(Signal::GYROSCOPE, value, sample.time);
  }
  if (sample.accelerometer) {
    const quillmere::Vector3d value = vectorOf(*sample.accelerometer);
    vio.addAcc(sample.time, value);
    addSignal(Signal::ACCELEROMETER, value, sample.time);
  }
  if (sample.gnss) {
    const odometry::JsonGnss& gnss = *sample.gnss;
    vio.addGnss(gnss.time,
                quillmere::WgsCoordinates{gnss.latitude, gnss.longitude, gnss.altitude},
                matrix3Of(gnss.covariance));
  }
  if (sample.lidar) vio.addLidar(*sample.lidar);
  if (sample.externalPose) {
    const odometry::InputExternalPose& external = *sample.externalPose;
    const odometry::JsonPose& pose = external.pose;
    quillmere::Pose out;
    out.time = pose.time;
    out.position = {pose.positionX, pose.positionY, pose.positionZ};
    out.orientation = {pose.orientationX, pose.orientationY, pose.orientationZ, pose.orientationW};
    vio.addAbsolutePose(out, matrix3Of(external.positionCovariance), external.orientationVariance);
  }
  if (sample.triggerTag > 0) {
    if (latencyTimer_ && lastGyroscopeWallTime_ > 0) {
      std::lock_guard<std::mutex> lock(triggerMutex_);
      pendingTriggers_.emplace_back(sample.triggerTag, lastGyroscopeWallTime_);
    }
    vio.addTrigger(sample.time, sample.triggerTag);
  }
  if (sample.frames) {
    try {
      feedFrames(sample);
    } catch (const std::out_of_range& error) {
      util::warn("Skipping frame %d: %s.\n", sample.frameNumber, error.what());
      return;
    }
  }
  std::shared_ptr<const SampleCallback> callback;
  {
    std::lock_guard<std::mutex> lock(hooksMutex_);
    callback = sampleCallback_;
  }
  if (callback) (*callback)(sample, delay);
}

void InternalReplayImpl::feedFrames(odometry::InputSample& sample) {
  const std::vector<odometry::InputSampleFrame>& frames = *sample.frames;
  if (frames.empty()) throw std::out_of_range("the frame set has no frames");
  const odometry::InputSampleFrame& f0 = frames[0];
  bool extended;
  {
    std::lock_guard<std::mutex> lock(hooksMutex_);
    extended = extendedOutputCallback_ != nullptr;
  }
  const int number = extended ? frameCounter_ : sample.frameNumber;
  const double time = f0.time;
  if (extended) {
    std::lock_guard<std::mutex> lock(frameImagesMutex_);
    while (frameImages_.size() >= kRememberedFrames) frameImages_.pop_front();
    frameImages_.push_back(
        {frameCounter_,
         sample.images ? *sample.images : std::map<int, std::shared_ptr<util::Bitmap>>()});
  }
  if (frameTimer_) frameTimer_->nextFrame();

  const odometry::Parameters& parameters = *parameters_;
  const RunOptions& options = parameters_->runOptions;
  api::InternalAPI& vio = *vio_;
  const size_t records = frames.size();
  const auto featuresOnly = [&] {
    vio.addMonoFeatures(f0.width, f0.height, f0.features.data(), f0.features.size(), number, time);
  };
  const auto featuresWithDepth = [&] {
    depthFeatureInput_ = true;
    const util::Bitmap& depth = imageOf(sample, 0);
    if (!f0.notAligned) {
      vio.addMonoFeaturesWithDepth(f0.width,
                                   f0.height,
                                   f0.features.data(),
                                   f0.features.size(),
                                   depth.getData(),
                                   f0.colorFormat,
                                   records >= 2 ? imageOf(sample, 1).getData() : nullptr,
                                   records >= 3 ? imageOf(sample, 2).getData() : nullptr,
                                   records >= 3 ? frames[1].colorFormat : ColorFormat::NONE,
                                   number,
                                   time,
                                   f0.depthScale);
    } else {
      vio.addMonoFeaturesWithDepthCamera(f0.width,
                                         f0.height,
                                         f0.features.data(),
                                         f0.features.size(),
                                         f0.depthWidth,
                                         f0.depthHeight,
                                         depth.getData(),
                                         f0.colorFormat,
                                         records >= 2 ? imageOf(sample, 1).getData() : nullptr,
                                         records >= 2 ? frames[1].colorFormat : ColorFormat::NONE,
                                         number,
                                         time,
                                         f0.depthScale);
    }
  };
  const auto byVideoCount = [&] {
    const size_t videos = cameraIndices_.size();
    if (videos == 0) util::fatal("Unknown data/video combination");
    if (videos == 1) {
      if (f0.isDepth) return featuresWithDepth();
      const util::Bitmap& image = imageOf(sample, 0);
      vio.addMonoFrame(
          image.getWidth(), image.getHeight(), image.getData(), grayOrRgb(image), number, time);
      return;
    }
    if (videos == 2 && records >= 2 && frames[1].isDepth) {
      colorDepthInput_ = true;
      const odometry::InputSampleFrame& f1 = frames[1];
      const util::Bitmap& color = imageOf(sample, 0);
      const util::Bitmap& depth = imageOf(sample, 1);
      if (depth.getChannels() != 1) {
        util::fatal("The depth image of a colour and depth pair must have one channel, not %d.",
                    depth.getChannels());
      }
      const auto add = f1.notAligned ? &api::InternalAPI::addFrameWithDepthCamera
                                     : &api::InternalAPI::addFrameWithResizedDepth;
      (vio.*add)(color.getWidth(),
                 color.getHeight(),
                 depth.getWidth(),
                 depth.getHeight(),
                 color.getData(),
                 depth.getData(),
                 f0.colorFormat,
                 f1.colorFormat,
                 number,
                 time,
                 f1.depthScale);
      return;
    }
    if (f0.isDepth) return featuresWithDepth();
    const util::Bitmap& left = imageOf(sample, 0);
    const util::Bitmap& right = imageOf(sample, 1);
    // The session reads both images with the left one's size and format.
    if (right.getWidth() != left.getWidth() || right.getHeight() != left.getHeight() ||
        right.asMat().type() != left.asMat().type()) {
      throw std::out_of_range("the stereo images differ in size or format");
    }
    vio.addStereoFrame(left.getWidth(),
                       left.getHeight(),
                       left.getData(),
                       right.getData(),
                       grayOrRgb(left),
                       number,
                       time);
  };

  if (options.useFrameSets) {
    frameSet_.resize(records);
    frameSet_.reset(number, nullptr, time);
    for (size_t i = 0; i < records; ++i) {
      tracker::Frame& frame = *frameSet_.frames[i];
      frame.features = frames[i].features;
      frame.descriptors256 = frames[i].auxiliaryRecords;
      frame.descriptors512 = frames[i].keyPoints;
    }
    for (size_t k = 0; k < cameraIndices_.size() && k < records; ++k) {
      const int camera = cameraIndices_[k];
      if (!sample.images) break;
      const auto found = sample.images->find(camera);
      if (found == sample.images->end() || !found->second) continue;
      tracker::Frame& frame = *frameSet_.frames[k];
      (frames[k].isDepth ? frame.depthBitmap : frame.bitmap) = found->second;
    }
    vio.addFrameSetFromInput(frameSet_);
  } else if (options.useInputFrameSets) {
    inputFrames_.resize(records);
    for (size_t i = 0; i < records; ++i) {
      tracker::InputFrame& frame = inputFrames_[i];
      frame.features = frames[i].features.data();
      frame.featureCount = frames[i].features.size();
      // No pixels unless this sample has them, never those of an earlier one.
      frame.data = nullptr;
      frame.width = 0;
      frame.height = 0;
      frame.stride = -1;
    }
    for (size_t k = 0; k < cameraIndices_.size() && k < records; ++k) {
      if (!sample.images) break;
      const auto found = sample.images->find(cameraIndices_[k]);
      if (found == sample.images->end() || !found->second || found->second->isEmpty()) continue;
      util::Bitmap& image = *found->second;
      tracker::InputFrame& frame = inputFrames_[k];
      frame.data = image.getData();
      frame.width = image.getWidth();
      frame.height = image.getHeight();
      frame.stride = static_cast<std::int32_t>(image.asMat().step[0]);
      frame.colorFormat = static_cast<std::int32_t>(image.getColorFormat());
      frame.isDepth = frames[k].isDepth;
    }
    tracker::InputFrameSet frameSet;
    frameSet.frames = inputFrames_.data();
    frameSet.count = inputFrames_.size();
    frameSet.time = time;
    frameSet.number = number;
    vio.addFrameSet(&frameSet);
  } else if ((parameters.tracker.useStereo && f0.colorFormat == ColorFormat::NONE) ||
             (!parameters.tracker.useStereo &&
              (f0.isDepth || f0.colorFormat == ColorFormat::NONE))) {
    featuresOnly();
  } else {
    byVideoCount();
  }
  ++frameCounter_;
}

void InternalReplayImpl::addSignal(Signal signal, const quillmere::Vector3d& value, double time) {
  std::shared_ptr<SignalView> view;
  {
    std::lock_guard<std::mutex> lock(hooksMutex_);
    const auto found = signalViews_.find(signal);
    if (found == signalViews_.end() || !found->second) return;
    view = found->second;
  }
  view->addSample(value, time);
}

void InternalReplayImpl::installOutputHandler() {
  std::lock_guard<std::mutex> lock(sessionMutex_);
  // After the end of the replay there is no session to deliver outputs.
  if (!vio_) return;
  vio_->setOutputCallback(
      [this](std::shared_ptr<const quillmere::VioOutput> output) { handleOutput(output); });
}

void InternalReplayImpl::handleOutput(const std::shared_ptr<const quillmere::VioOutput>& output) {
  if (latencyTimer_) {
    const double now = clock_->now();
    double latency = -1.0;
    {
      std::lock_guard<std::mutex> lock(triggerMutex_);
      while (!pendingTriggers_.empty()) {
        const auto [tag, wallTime] = pendingTriggers_.front();
        if (tag > output->tag) break;
        pendingTriggers_.pop_front();
        if (tag == output->tag) {
          latency = (now - wallTime) * 1000.0;
          break;
        }
      }
    }
    if (latency > 0) latencyTimer_->add("totalLatency", latency);
  }
  std::shared_ptr<const OutputCallback> plain;
  std::shared_ptr<const ExtendedOutputCallback> extended;
  {
    std::lock_guard<std::mutex> lock(hooksMutex_);
    plain = outputCallback_;
    extended = extendedOutputCallback_;
  }
  if (plain) (*plain)(output);
  if (extended) (*extended)(output, framesOf(*output));
  const double time = output->pose.time;
  const quillmere::Quaternion& orientation = output->pose.orientation;
  addSignal(Signal::ORIENTATION, {orientation.x, orientation.y, orientation.z}, time);
  addSignal(Signal::VELOCITY, output->velocity, time);
  addSignal(Signal::ANGULAR_VELOCITY, output->angularVelocity, time);
  addSignal(Signal::ACCELERATION, output->acceleration, time);
}

std::vector<std::shared_ptr<const quillmere::Frame>> InternalReplayImpl::framesOf(
    const quillmere::VioOutput& output) {
  std::vector<std::shared_ptr<const quillmere::Frame>> list;
  const int tag = output.tag;
  if (tag <= 0) return list;
  if (auxiliaryVideo_) {
    auto frame = std::make_shared<quillmere::Frame>();
    frame->index = 2;
    std::shared_ptr<util::Bitmap> image;
    while (tag >= auxiliaryFrameCounter_) {
      image = auxiliaryVideo_->getFrame(auxiliaryFrameCounter_ - 1);
      ++auxiliaryFrameCounter_;
    }
    if (image && !image->isEmpty()) frame->image = image;
    frame->cameraPose.pose.time = output.pose.time;
    if (auxiliaryCamera_) {
      const quillmere::Matrix4 cameraToWorld =
          multiply(output.getCameraPose(0).pose.asMatrix(), rgbToPrimary_);
      frame->cameraPose.pose = quillmere::Pose::fromMatrix(output.pose.time, cameraToWorld);
      frame->cameraPose.camera = auxiliaryCamera_;
    }
    list.push_back(std::move(frame));
  }
  std::lock_guard<std::mutex> lock(frameImagesMutex_);
  while (!frameImages_.empty() && frameImages_.front().frameNumber < tag) frameImages_.pop_front();
  if (frameImages_.empty() || frameImages_.front().frameNumber != tag) return list;
  const std::map<int, std::shared_ptr<util::Bitmap>> images =
      std::move(frameImages_.front().images);
  frameImages_.pop_front();
  for (const auto& [camera, bitmap] : images) {
    if (!bitmap) continue;
    auto frame = std::make_shared<quillmere::Frame>();
    frame->index = camera;
    try {
      frame->cameraPose = output.getCameraPose(colorDepthInput_ ? 0 : camera);
    } catch (const std::out_of_range&) {
      // The session did not know this camera at the output: the frame goes without a pose.
    }
    if (!bitmap->isEmpty() && util::Bitmap::bytesPerChannel(*bitmap) == 1) frame->image = bitmap;
    list.push_back(std::move(frame));
    if (depthFeatureInput_ && bitmap->getColorFormat() == ColorFormat::GRAY16) break;
  }
  return list;
}

}  // namespace

ReplayBuilderData::ReplayBuilderData(const std::string& dataFolder,
                                     quillmere::Vio::Builder vioBuilder)
    : dataFolder(dataFolder), vioBuilder(std::move(vioBuilder)) {}

ReplayBuilderData& replayBuilderData(const quillmere::Replay::Builder& builder) {
  auto* data = dynamic_cast<ReplayBuilderData*>(builder.getData().get());
  QUILLMERE_CHECK(data != nullptr);
  return *data;
}

}  // namespace replay

namespace quillmere {

Replay::Builder::Data::~Data() = default;

Replay::Builder::Builder(std::shared_ptr<Data> data) : data_(std::move(data)) {}

Replay::Builder Replay::Builder::setFfmpeg(bool ffmpeg) {
  replay::replayBuilderData(*this).ffmpeg = ffmpeg;
  return *this;
}

std::unique_ptr<Replay> Replay::Builder::build() {
  replay::ReplayBuilderData& data = replay::replayBuilderData(*this);
  if (data.dataFolder.empty()) throw std::runtime_error("no dataFolder");
  QUILLMERE_CHECK(data.sessionFactory);
  return std::make_unique<replay::InternalReplayImpl>(data);
}

}  // namespace quillmere
