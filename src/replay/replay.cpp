#include "replay/replay.hpp"

#include "api/builder_data.hpp"
#include "api/internal_api.hpp"
#include "codegen/command_line_parameters.hpp"
#include "recorder/recorder.hpp"
#include "replay/image_filters.hpp"
#include "replay/input_chain.hpp"
#include "replay/internal_replay.hpp"
#include "replay/jsonl_reader.hpp"
#include "replay/reference_tracks.hpp"
#include "replay/replay_builder_data.hpp"
#include "replay/replay_outputs.hpp"
#include "replay/replay_setup.hpp"
#include "replay/sample_feeder.hpp"
#include "replay/sample_filters.hpp"
#include "util/bounded_processing_queue.hpp"
#include "util/diagnostics.hpp"
#include "util/thread.hpp"
#include "util/timing_stats.hpp"
#include "views/visualization_signal.hpp"
#include "views/visualization_views.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace replay {

namespace {

constexpr size_t kReplayQueueSlots = 4;
constexpr int kGnssPauseFilter = 0;
constexpr int kOcclusionFilter = 1;
// The signal views the replay feeds, by kind.
const std::pair<const char*, InternalReplay::Signal> kSignalKinds[] = {
    {"ACCELEROMETER", InternalReplay::Signal::ACCELEROMETER},
    {"GYROSCOPE", InternalReplay::Signal::GYROSCOPE},
    {"ORIENTATION", InternalReplay::Signal::ORIENTATION},
    {"VELOCITY", InternalReplay::Signal::VELOCITY},
    {"ANGULAR_VELOCITY", InternalReplay::Signal::ANGULAR_VELOCITY},
    {"ACCELERATION", InternalReplay::Signal::ACCELERATION},
};
const std::vector<double> kReportQuantiles = {0, 0.25, 0.5, 0.75, 0.9, 0.99, 1.0};

// A path goes to the C library, which ends it at a NUL byte: it would name another file.
void refuseNulBytes(const std::string& path, const char* what) {
  if (path.find('\0') != std::string::npos) {
    throw std::runtime_error(std::string(what) + " contains a NUL byte");
  }
}

class InternalReplayImpl final : public InternalReplay {
 public:
  explicit InternalReplayImpl(ReplayBuilderData& data);

  ~InternalReplayImpl() override {
    try {
      close();
    } catch (const std::exception& error) {
      util::warn("The replay ended with an error nobody was told of: %s\n", error.what());
    }
    // The session first: its delivery thread runs the output handler, which uses the members
    // below.
    releaseSession();
  }

  void startReplay() override;
  void runReplay() override {
    runReplayWhile([] { return true; });
  }
  void runReplayWhile(const std::function<bool()>& keepGoing) override;
  bool replayOneLine() override;

  void setPlaybackSpeed(double speed) override {
    requireOpen();
    feeder_->setPlaybackSpeed(speed);
  }

  void setSkipVio(bool skip) override { feedVio_ = !skip; }

  void setOutputCallback(const ReplayOutputs::OutputCallback& callback) override {
    requireOpen();
    outputs_->setOutputCallback(callback);
    installOutputHandler();
  }

  void setExtendedOutputCallback(const ReplayOutputs::ExtendedOutputCallback& callback) override {
    requireOpen();
    outputs_->setExtendedOutputCallback(callback);
    installOutputHandler();
  }

  void close() override;

  void setSampleFilter(const std::function<bool(odometry::InputSample&)>& filter) override {
    auto shared = filter ? std::make_shared<const SampleFilter>(filter) : nullptr;
    std::lock_guard<std::mutex> lock(filterMutex_);
    sampleFilter_.swap(shared);
  }

  void setSampleCallback(const SampleFeeder::SampleCallback& callback) override {
    feeder_->setSampleCallback(callback);
  }

  std::shared_ptr<quillmere::Visualization> addVisualization(const std::string& kind) override;

  void setInternalSettings(const api::InternalSettings& settings) override {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    if (vio_) vio_->setInternalSettings(settings);
  }

  void setDebugVisualizer(std::shared_ptr<odometry::DebugVisualizer> visualizer) override {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    if (vio_) vio_->setDebugVisualizer(std::move(visualizer));
  }

  void toggleInputFilter(int kind) override {
    requireOpen();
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
  using SampleFilter = std::function<bool(odometry::InputSample&)>;

  // Makes the calling thread the one that reads the dataset while it lives, or finds it is
  // already. When another thread reads it, throws "the replay is already running", or with
  // `wait` waits until that thread has let go.
  class LoopClaim {
   public:
    explicit LoopClaim(InternalReplayImpl& replay, bool wait = false) : replay_(replay) {
      std::unique_lock<std::mutex> lock(replay_.loopMutex_);
      const std::thread::id self = std::this_thread::get_id();
      if (wait) {
        replay_.loopReleased_.wait(lock, [&] {
          return replay_.loopOwner_ == std::thread::id() || replay_.loopOwner_ == self;
        });
      }
      if (replay_.loopOwner_ == std::thread::id()) {
        replay_.loopOwner_ = self;
        owns_ = true;
      } else if (replay_.loopOwner_ != self) {
        throw std::runtime_error("the replay is already running");
      }
    }
    ~LoopClaim() {
      if (!owns_) return;
      replay_.releaseLoop();
    }
    LoopClaim(const LoopClaim&) = delete;
    LoopClaim& operator=(const LoopClaim&) = delete;

   private:
    InternalReplayImpl& replay_;
    bool owns_ = false;
  };

  void requireOpen() const {
    if (closed_) throw std::runtime_error("the replay is closed");
  }

  void releaseLoop() {
    {
      std::lock_guard<std::mutex> lock(loopMutex_);
      loopOwner_ = std::thread::id();
    }
    loopReleased_.notify_all();
  }

  // Enqueues the barrier, releases the session (which processes and delivers what it still
  // holds, and saves what it was asked to save) and marks the end. By the loop's owner.
  void finish() {
    replayQueue_->enqueue([] {}, true);
    releaseSession();
    finished_ = true;
  }

  // After the end: stops the video decoders and the "replayQueue" worker, keeping the worker's
  // error. By the loop's owner.
  void releaseReading() {
    gnssPauseFilter_.reset();
    occlusionFilter_.reset();
    topFilter_.reset();
    if (replayQueue_) {
      if (std::exception_ptr error = replayQueue_->firstError()) keepError(error);
      replayQueue_.reset();
    }
  }

  // The first error of the feeding, the outputs or the loop thread; null while there is none.
  std::exception_ptr pendingError() {
    if (replayQueue_) {
      if (std::exception_ptr error = replayQueue_->firstError()) return error;
    }
    if (std::exception_ptr error = outputs_->firstError()) return error;
    std::lock_guard<std::mutex> lock(loopMutex_);
    return loopError_;
  }

  void keepError(const std::exception_ptr& error) {
    std::lock_guard<std::mutex> lock(loopMutex_);
    if (!loopError_) loopError_ = error;
  }

  // Throws `error` on the caller's thread, once.
  void report(const std::exception_ptr& error) {
    if (error && !errorReported_.exchange(true)) std::rethrow_exception(error);
  }

  // Installs the output handler on the session once; it reads the callbacks each time, so the
  // callbacks can be replaced later, also from inside a callback, without touching the session.
  void installOutputHandler() {
    if (handlerInstalled_.exchange(true)) return;
    std::lock_guard<std::mutex> lock(sessionMutex_);
    // After the end of the replay there is no session to deliver outputs.
    if (!vio_) return;
    vio_->setOutputCallback(
        [outputs = outputs_.get()](std::shared_ptr<const quillmere::VioOutput> output) {
          outputs->handle(output);
        });
  }

  // Ends the session, not under any lock the delivery thread takes: destroying the session joins
  // that thread.
  void releaseSession() {
    std::unique_ptr<api::InternalAPI> session;
    {
      std::lock_guard<std::mutex> lock(sessionMutex_);
      session = std::move(vio_);
    }
    session.reset();
  }

  std::shared_ptr<CommandLineParameters> parameters_;
  std::atomic<bool> feedVio_{true};
  std::unique_ptr<util::BoundedProcessingQueue> replayQueue_;
  std::shared_ptr<ReplayClock> clock_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> handlerInstalled_{false};
  std::atomic<bool> errorReported_{false};

  // Guards the loop's owner, the replay thread and the error of the loop.
  std::mutex loopMutex_;
  std::thread::id loopOwner_;
  // Signalled when the loop's owner lets go.
  std::condition_variable loopReleased_;
  std::unique_ptr<std::thread> replayThread_;
  std::exception_ptr loopError_;

  // Loop thread only, besides the setter's swap under filterMutex_.
  std::mutex filterMutex_;
  std::shared_ptr<const SampleFilter> sampleFilter_;
  std::shared_ptr<odometry::InputI> input_;
  std::shared_ptr<odometry::InputFilter> topFilter_;
  std::uint64_t samplesRead_ = 0;
  std::uint64_t framesRead_ = 0;
  std::shared_ptr<odometry::InputFilterGnssPause> gnssPauseFilter_;
  std::shared_ptr<odometry::InputFilterSimulatedOcclusion> occlusionFilter_;
  // Filled at set-up, or by the image stage at the first frame of a dataset without video;
  // read by the loop thread and the worker after that.
  std::vector<int> cameraIndices_;
  std::unique_ptr<util::TimingStats> frameTimer_;
  std::unique_ptr<util::TimingStats> latencyTimer_;
  std::atomic<bool> timingReported_{false};
  std::unique_ptr<ReplayOutputs> outputs_;
  // Worker only, besides its thread-safe setters.
  std::unique_ptr<SampleFeeder> feeder_;

  // Guards vio_ against the setters of other threads; never held while the session is
  // destroyed. The worker and the loop thread use vio_ without it: it goes only after the
  // barrier job, and they start nothing after that.
  std::mutex sessionMutex_;
  std::unique_ptr<api::InternalAPI> vio_;
};

InternalReplayImpl::InternalReplayImpl(ReplayBuilderData& data)
    : parameters_(std::make_shared<CommandLineParameters>()),
      clock_(data.clock ? data.clock : steadyClock()) {
  loadCommandFile(parameters_->runOptions);
  replayQueue_ = std::make_unique<util::BoundedProcessingQueue>(kReplayQueueSlots, "replayQueue");
  loadReplayParameters(data, *parameters_);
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
  input_ = odometry::createInputJSONL(data.dataFolder, parameters.odometry);
  std::unique_ptr<VideoInputSet> videoInputs =
      openVideoInputs(data, *parameters_, *input_, cameraIndices_);
  const nlohmann::json calibration = loadCalibration(data, *parameters_, *videoInputs);
  outputs_ = std::make_unique<ReplayOutputs>(
      openAuxiliaryCamera(data, *parameters_, calibration), latencyTimer_.get(), *clock_);
  feeder_ = std::make_unique<SampleFeeder>(parameters_->runOptions,
                                           parameters_->tracker,
                                           cameraIndices_,
                                           *outputs_,
                                           *clock_,
                                           frameTimer_.get(),
                                           latencyTimer_ != nullptr);
  const std::string& recordingFolder = api::builderData(data.vioBuilder).recordingFolder;
  if (!recordingFolder.empty()) {
    // The recorder refuses a recording folder that is the replayed one, before it writes
    // anything; asked here, before the session's own recorders would empty the data being read.
    recorder::Recorder::create(recordingFolder, parameters.odometry, data.dataFolder);
  }
  vio_ = data.sessionFactory(data.vioBuilder);
  QUILLMERE_CHECK(vio_ != nullptr);
  topFilter_ = buildInputChain(input_, *parameters_, &cameraIndices_, std::move(videoInputs));
  if (parameters_->runOptions.openvx) throw std::runtime_error("Compiled without OpenVX support.");
  if (!parameters.odometry.cpuAffinity.empty()) {
    const std::string cores = parameters.odometry.cpuAffinity;
    replayQueue_->enqueue([cores] { util::setCpuAffinityFromString(cores); }, true);
  }
}

std::shared_ptr<quillmere::Visualization> InternalReplayImpl::addVisualization(
    const std::string& kind) {
  std::shared_ptr<quillmere::Visualization> view;
  {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    if (!vio_) throw std::runtime_error("the replay has ended: there is no session to view");
    view = vio_->createVisualization(kind);
  }
  if (const auto pose = std::dynamic_pointer_cast<api::VisualizationPose>(view)) {
    const std::string path = input_->getJsonlPath();
    api::PoseTracks references;
    api::GnssTracks gnss;
    try {
      references = odometry::loadReferencePoses(path);
      gnss = odometry::loadReferenceGnss(path);
    } catch (const std::exception& error) {
      throw std::runtime_error("The reference tracks of " + path +
                               " cannot be read: " + error.what());
    }
    pose->addReferenceTracks(references, gnss, parameters_->odometry.useExternalPoses);
  }
  for (const auto& [name, signal] : kSignalKinds) {
    if (kind == name) {
      outputs_->setSignalView(signal, std::dynamic_pointer_cast<api::VisualizationSignal>(view));
    }
  }
  return view;
}

void InternalReplayImpl::startReplay() {
  requireOpen();
  std::lock_guard<std::mutex> lock(loopMutex_);
  if (replayThread_) return;
  if (loopOwner_ != std::thread::id()) throw std::runtime_error("the replay is already running");
  replayThread_ = std::make_unique<std::thread>([this] {
    {
      // Waits until startReplay has made this thread the loop's owner.
      std::lock_guard<std::mutex> owner(loopMutex_);
    }
    try {
      while (replayOneLine()) {
      }
    } catch (...) {
      // Nobody saw it on this thread: the error goes to close().
      keepError(std::current_exception());
      errorReported_ = false;
    }
    releaseLoop();
  });
  loopOwner_ = replayThread_->get_id();
}

void InternalReplayImpl::runReplayWhile(const std::function<bool()>& keepGoing) {
  requireOpen();
  const LoopClaim claim(*this);
  while (replayOneLine() && keepGoing()) {
  }
}

bool InternalReplayImpl::replayOneLine() {
  // close() ends the replay once the loop has let go.
  if (closed_) return false;
  const LoopClaim claim(*this);
  // The session is gone: nothing read now could be fed.
  if (finished_) return false;
  if (std::exception_ptr error = pendingError()) {
    finish();
    report(error);
    return false;
  }
  odometry::InputSample sample;
  bool more = false;
  try {
    more = topFilter_->next(sample);
  } catch (...) {
    // The input chain cannot go on (a video that no longer opens): the replay ends with it.
    keepError(std::current_exception());
    finish();
    report(pendingError());
    return false;
  }
  if (more) {
    ++samplesRead_;
    if (sample.frames) ++framesRead_;
    std::shared_ptr<const SampleFilter> filter;
    {
      std::lock_guard<std::mutex> lock(filterMutex_);
      filter = sampleFilter_;
    }
    if (filter && !(*filter)(sample)) return true;
    // The worker feeds the session unless it is to be skipped; the session stays until the
    // barrier job of finish(), queued after this one.
    api::InternalAPI* vio = feedVio_ ? vio_.get() : nullptr;
    replayQueue_->enqueue(
        [feeder = feeder_.get(), vio, sample = std::move(sample)]() mutable {
          feeder->feed(sample, vio);
        },
        false);
    return true;
  }
  // Everything queued is fed before the session goes, which delivers every output it has.
  finish();
  if (!closed_ && framesRead_ == 0) {
    // Nothing would tell the caller why no output came.
    util::warn(samplesRead_ == 0
                   ? "The dataset's data.jsonl holds no samples: nothing was replayed.\n"
                   : "The dataset has no camera frames: the odometry gives no outputs without "
                     "them.\n");
  }
  report(pendingError());
  return false;
}

void InternalReplayImpl::close() {
  closed_ = true;
  std::unique_ptr<std::thread> thread;
  {
    std::lock_guard<std::mutex> lock(loopMutex_);
    thread = std::move(replayThread_);
  }
  // The thread ends at its next replayOneLine, which sees `closed_`.
  if (thread && thread->joinable()) thread->join();
  {
    // A loop on another thread ends at its next line too. Whatever stopped the replay (the end
    // of the data, close, or a caller that stopped reading, as Ctrl-C does), the session then
    // ends the same way, once.
    const LoopClaim claim(*this, true);
    if (!finished_) finish();
    releaseReading();
  }
  if (latencyTimer_ && !timingReported_.exchange(true)) {
    std::printf("%s\n", latencyTimer_->quantileReport(kReportQuantiles, false).c_str());
  }
  report(pendingError());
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
  replay::refuseNulBytes(data.dataFolder, "dataFolder");
  replay::refuseNulBytes(data.customParametersPath, "the custom parameter path");
  replay::refuseNulBytes(api::builderData(data.vioBuilder).recordingFolder, "recordingFolder");
  QUILLMERE_CHECK(data.sessionFactory);
  return std::make_unique<replay::InternalReplayImpl>(data);
}

}  // namespace quillmere
