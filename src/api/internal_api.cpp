#include "api/internal_api.hpp"

#include "api/auto_exposure.hpp"
#include "api/camera_set.hpp"
#include "api/frame_cameras.hpp"
#include "api/frame_input.hpp"
#include "api/frame_input_wrapping.hpp"
#include "api/frame_roads.hpp"
#include "api/frontend.hpp"
#include "api/gnss_accuracy.hpp"
#include "api/input_checks.hpp"
#include "api/output_conversion.hpp"
#include "api/output_processor.hpp"
#include "api/session_visualization.hpp"
#include "api/type_convert.hpp"
#include "codegen/parameters.hpp"
#include "odometry/back_end.hpp"
#include "odometry/ekf_state_layout.hpp"
#include "recorder/recorder.hpp"
#include "tracker/frame_set.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/diagnostics.hpp"
#include "util/lidar_sample.hpp"
#include "util/text.hpp"
#include "util/wgs_to_local_converter.hpp"
#include "views/api_visualization_helpers.hpp"
#include "views/covariance_drawing.hpp"

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace api {

namespace {

// The recorder declares this rate in the video files; the true times are in the frame lines.
constexpr double kRecordingFrameRate = 30.0;

using quillmere::ColorFormat;

// The formats a frame of a frame set may carry pixels in; depth frames come as GRAY16.
bool isFrameSetImageFormat(std::int32_t format) {
  switch (static_cast<ColorFormat>(format)) {
    case ColorFormat::GRAY:
    case ColorFormat::RGB:
    case ColorFormat::RGBA:
    case ColorFormat::BGR:
    case ColorFormat::BGRA:
    case ColorFormat::GRAY16:
      return true;
    default:
      return false;
  }
}

// The roads of a mono (`useStereo` off) and of a stereo configuration.
bool isMonoRoad(FrameRoad road) {
  return road == FrameRoad::MONO_IMAGE || road == FrameRoad::MONO_FEATURES;
}

bool isStereoRoad(FrameRoad road) {
  return road == FrameRoad::STEREO_IMAGES || road == FrameRoad::STEREO_FEATURES;
}

class InternalAPIImplementation final : public FrameInputWrapping {
 public:
  InternalAPIImplementation(const DebugParameters& debugParameters,
                            std::unique_ptr<quillmere::Frontend> frontend,
                            const CameraCalibrations& calibrations)
      : parameters_(std::make_shared<odometry::Parameters>(*debugParameters.parameters)),
        odometry_(parameters_->odometry),
        tracker_(parameters_->tracker),
        recordingOnly_(debugParameters.recordingOnly),
        recordInputs_(debugParameters.recordInputs),
        cameraSet_(createCameraSet(calibrations,
                                   debugParameters.cameraImageScales,
                                   parameters_->odometry,
                                   parameters_->tracker,
                                   parameters_->tracker,
                                   parameters_->imuToOutput)),
        frameCameras_(
            createFrameCameras(*cameraSet_, parameters_->tracker, parameters_->imuToOutput)),
        gnssConverter_(util::WgsToLocalConverter::create()),
        visualization_(createSessionVisualization(
            parameters_, gnssConverter_, parameters_->slam.passthroughColorImages)),
        roads_(createFrameRoads(*parameters_,
                                parameters_->slam,
                                *cameraSet_,
                                *frameCameras_,
                                *visualization_,
                                std::move(frontend))),
        lidarPool_("LidarSample"),
        outputProcessor_(createOutputProcessor(odometry_.outputQueueSize,
                                               odometry_.mapperOutputQueueSize,
                                               odometry_.discardOutputsWhenFull,
                                               odometry_.separateOutputThreads)) {
    if (odometry_.aeEnabled || debugParameters.autoExposureCallback) {
      autoExposure_ =
          createAutoExposureController(parameters_->odometry, debugParameters.autoExposureCallback);
    }
    // Made before the odometry, whose threads record outputs through it, so that it is also
    // destroyed after them; it starts `data.jsonl` afresh after the builder's.
    if (!debugParameters.recordingFolder.empty()) {
      recorder_ =
          recorder::Recorder::create(debugParameters.recordingFolder, parameters_->odometry);
    }
    OutputConversionContext context;
    context.parameters = &parameters_->odometry;
    context.imuToOutput = parameters_->imuToOutput;
    context.cameras = [cameras = frameCameras_.get()] { return cameras->outputCameras(); };
    context.gnssConverter = gnssConverter_.get();
    context.recorder = recorder_.get();
    context.outputProcessor = outputProcessor_.get();
    outputConversion_ = createOutputConversion(context);
    if (!recordingOnly_) {
      QUILLMERE_CHECK(debugParameters.backEndFactory);
      pipeline_ = odometry::VioPipeline::create(
          *parameters_,
          [conversion = outputConversion_.get()](const odometry::Output& output) {
            conversion->convert(output);
          },
          debugParameters.backEndFactory(*outputProcessor_));
      visualization_->setCovarianceSource(
          [this](cv::Mat& target, bool correlation) { drawCovariance(target, correlation); });
    }
    cv::setNumThreads(std::min(cv::getNumThreads(), tracker_.cvThreads));
    outputProcessor_->setMapperCallback(debugParameters.mapperCallback);
  }

  // Views may outlive the session: their covariance drawing is cut off first (waiting for one
  // that runs). The odometry then processes what it still holds, so the last frames have their
  // outputs. Then the members go in reverse declaration order: the odometry first (joining its
  // threads, which convert outputs), then the conversion, the recorder (which writes what is
  // queued) and the output processor (delivering what is queued, then joining its delivery
  // threads), then the rest.
  ~InternalAPIImplementation() override {
    visualization_->setCovarianceSource(nullptr);
    if (!pipeline_) return;
    try {
      pipeline_->flush();
    } catch (const std::exception& error) {
      util::warn("the last inputs were not processed: %s\n", error.what());
    }
  }

  void setOutputCallback(
      const std::function<void(std::shared_ptr<const quillmere::VioOutput>)>& callback) override {
    outputProcessor_->setOutputCallback(callback);
  }

  // IMU, GNSS, trigger, external poses and lidar.

  void addAcc(double time, const quillmere::Vector3d& acceleration) override {
    reportErrors();
    if (recorder_ && recordInputs_) {
      recorder_->recordAccelerometer(acceleration, time);
    }
    if (recordingOnly_ || !checks_.acceptAccelerometer(time, acceleration)) return;
    requirePipeline();
    pipeline_->addAcc(toEigen(acceleration), time);
    pipeline_->pollImuFrontEnd();
  }

  void addGyro(double time, const quillmere::Vector3d& angularRate) override {
    reportErrors();
    if (recorder_ && recordInputs_) {
      recorder_->recordGyroscope(angularRate, time);
    }
    if (recordingOnly_ || !checks_.acceptGyroscope(time, angularRate)) return;
    requirePipeline();
    pipeline_->addGyro(toEigen(angularRate), time);
    pipeline_->pollImuFrontEnd();
  }

  void addGnss(double time,
               const quillmere::WgsCoordinates& coordinates,
               const quillmere::Matrix3& enuPositionCovariance) override {
    reportErrors();
    const Eigen::Matrix3d covariance = toEigen(enuPositionCovariance);
    // Only the horizontal accuracy goes into the recording; the odometry gets the covariance.
    const double accuracy = gnssAccuracy(covariance);
    if (recorder_) {
      recorder_->recordGps(coordinates, enuPositionCovariance, time, accuracy);
    }
    if (!checks_.acceptGnss(time, coordinates, enuPositionCovariance)) return;
    // No accuracy gate: every fix converts, and the first one fixes the origin.
    const Eigen::Vector3d local = gnssConverter_->toLocal(coordinates, accuracy, -1.0);
    if (!odometry_.useGnss || recordingOnly_) return;
    requirePipeline();
    pipeline_->addGnss(time, local, covariance);
  }

  void addTrigger(double time, int tag) override {
    reportErrors();
    if (recorder_) {
      recorder_->recordJson({{"time", time}, {"trigger", {{"tag", tag}}}});
    }
    if (recordingOnly_ || !checks_.acceptTime(time, "addTrigger")) return;
    requirePipeline();
    pipeline_->addTrigger(time, tag);
    pipeline_->pollImuFrontEnd();
  }

  void addAbsolutePose(const quillmere::Pose& pose,
                       const quillmere::Matrix3& positionCovariance,
                       double orientationVariance) override {
    reportErrors();
    if (recorder_) {
      recorder_->recordExternalPose(pose, positionCovariance, orientationVariance);
    }
    if (!odometry_.useExternalPoses || recordingOnly_) return;
    if (!checks_.acceptExternalPose(pose, positionCovariance, orientationVariance)) return;
    // The pose is the output frame's; the filter wants the IMU's. The covariance is not rotated.
    quillmere::Pose imuPose = pose;
    if (parameters_->imuToOutput != Eigen::Matrix4d::Identity()) {
      imuPose = quillmere::Pose::fromMatrix(
          pose.time, toMatrix4(poseToMatrix(pose) * parameters_->imuToOutput));
    }
    odometry::SampleSync::PoseSample sample;
    sample.time = imuPose.time;
    sample.position = toEigen(imuPose.position);
    sample.orientation = toEigen(imuPose.orientation);
    sample.positionCovariance = toEigen(positionCovariance);
    sample.orientationVariance = orientationVariance;
    requirePipeline();
    pipeline_->addExternalPose(sample);
  }

  void addLidar(const util::LidarSample& scan) override {
    reportErrors();
    if (!odometry_.useLidar || recordingOnly_ || !checks_.acceptTime(scan.time, "addLidar")) {
      return;
    }
    requirePipeline();
    std::shared_ptr<util::LidarSample> sample = lidarPool_.next();
    sample->kind = scan.kind;
    sample->time = scan.time;
    sample->endTime = scan.endTime;
    // Keeps the pooled vector's storage when it is large enough.
    sample->points.assign(scan.points.begin(), scan.points.end());
    pipeline_->addLidar(std::move(sample));
  }

  void addFrameInput(const FrameInput& frame) override {
    reportErrors();
    checkFrameInput(frame);
    if (tracker_.useStereo && isMonoRoad(frame.road)) {
      throw std::runtime_error("Must set parameter `useStereo: False` if using monocular input.");
    }
    if (!tracker_.useStereo && isStereoRoad(frame.road)) {
      throw std::runtime_error("Must set parameter `useStereo: True` if using stereo input.");
    }
    if (recorder_ && recordInputs_) recordFrameInput(frame);
    if (!passesAutoExposure(frame) || !checks_.acceptFrame(frame) || !countFrame()) {
      return;
    }
    submit(roads_->make(frame));
  }

  // Frame sets.

  void addFrameSet(const tracker::InputFrameSet* frames) override {
    reportErrors();
    if (frames == nullptr) {
      throw std::runtime_error("addFrameSet: no frame set (null pointer)");
    }
    if (frames->count == 0 || frames->frames == nullptr) {
      throw std::runtime_error("addFrameSet: the frame set has no frames");
    }
    for (std::size_t i = 0; i < frames->count; ++i) {
      const tracker::InputFrame& frame = frames->frames[i];
      if (frame.data != nullptr && !isFrameSetImageFormat(frame.colorFormat)) {
        throw std::runtime_error(util::format(
            "addFrameSet: frame %zu has colour format %d, which is not an image format; use "
            "GRAY, RGB, RGBA, BGR, BGRA or GRAY16",
            i,
            frame.colorFormat));
      }
      if (frame.data != nullptr && (frame.width < 1 || frame.height < 1 ||
                                    frame.width > kMaxImageSide || frame.height > kMaxImageSide)) {
        throw std::runtime_error(
            util::format("addFrameSet: frame %zu is %dx%d pixels; each side must be 1 to %d",
                         i,
                         frame.width,
                         frame.height,
                         kMaxImageSide));
      }
      if (frame.features == nullptr && frame.featureCount > 0) {
        throw std::runtime_error(util::format(
            "addFrameSet: frame %zu announces %zu features but has no feature array (null "
            "pointer)",
            i,
            frame.featureCount));
      }
    }
    if (recorder_ && recordInputs_) {
      recorder_->recordFrameSet(*frames, kRecordingFrameRate);
    }
    if (autoExposure_) {
      // The first camera image; depth images do not say how bright the scene is. This input
      // does not wait for the controller to settle.
      for (std::size_t i = 0; i < frames->count; ++i) {
        const tracker::InputFrame& frame = frames->frames[i];
        if (!frame.isDepth && frame.data != nullptr) {
          autoExposure_->processImage(frame.width,
                                      frame.height,
                                      frame.data,
                                      static_cast<ColorFormat>(frame.colorFormat),
                                      frame.stride,
                                      frames->time,
                                      frames->number);
          break;
        }
      }
    }
    if (!checks_.acceptFrameTime(frames->time) || !countFrame()) return;
    for (std::size_t i = 0; i < frames->count; ++i) {
      if (frames->frames[i].isDepth) {
        throw std::runtime_error(
            "Depth inputs to VIO are currently not supported with `addFrameSet()`. To record, "
            "use `Vio::Builder::setRecordingOnly()`.");
      }
    }
    submit(roads_->makeFromInputFrames(*frames));
  }

  void addFrameSetFromInput(const tracker::FrameSet& input) override {
    reportErrors();
    requirePipeline();
    if (!checks_.acceptFrameTime(input.time)) return;
    submit(roads_->makeFromFrameSet(input));
  }

  // Recording pass-throughs.

  void recordFrames(double time,
                    ColorFormat colorFormat,
                    const util::Bitmap* first,
                    const util::Bitmap* second,
                    double focalLength0,
                    double focalLength1) override {
    CameraParameters firstParameters;
    firstParameters.focalLengthX = firstParameters.focalLengthY = focalLength0;
    CameraParameters secondParameters;
    secondParameters.focalLengthX = secondParameters.focalLengthY = focalLength1;
    recordFramesWithCameras(time, colorFormat, first, second, firstParameters, &secondParameters);
  }

  void recordFramesWithCameras(double time,
                               ColorFormat colorFormat,
                               const util::Bitmap* first,
                               const util::Bitmap* second,
                               const CameraParameters& firstParameters,
                               const CameraParameters* secondParameters) override {
    if (!recorder_ || !recordInputs_) return;
    // A second image without a first, or without its intrinsics, is a usage error.
    QUILLMERE_CHECK(!second || (first && secondParameters));
    recordImages(&firstParameters, secondParameters, first, second, colorFormat, time);
  }

  void recordText(const std::string& text) override {
    if (recorder_) recorder_->recordJsonString(text);
  }

  void recordJson(const nlohmann::json& value) override {
    if (recorder_) recorder_->recordJson(value);
  }

  // Lifecycle and back-end controls.

  void shutdown() override {
    outputConversion_->releasePool();
    pipeline_.reset();
    roads_->release();
  }

  void clearImuBiasCovariance() override {
    if (pipeline_) pipeline_->clearImuBiasCovariance();
  }

  void conditionOnLastPose() override {
    if (pipeline_) pipeline_->conditionOnLastPose();
  }

  void setDebugVisualizer(std::shared_ptr<odometry::DebugVisualizer> visualizer) override {
    if (pipeline_) pipeline_->setDebugVisualizer(std::move(visualizer));
  }

  // Views.

  std::shared_ptr<quillmere::Visualization> createVisualization(const std::string& kind) override {
    return visualization_->createVisualization(kind);
  }

  void setInternalSettings(const InternalSettings& settings) override {
    visualization_->setInternalSettings(settings);
  }

  VisualizationHelper& getVisualizationHelper() override {
    return visualization_->getVisualizationHelper();
  }

  util::WgsToLocalConverter& getGnssConverter() override { return *gnssConverter_; }

  void visualizeCovariance(cv::Mat& target, bool correlation) override {
    visualization_->visualizeCovariance(target, correlation);
  }

 private:
  // The filter state is copied on the processing thread, where the back end is never busy with a
  // sample; the drawing runs on the caller's.
  void drawCovariance(cv::Mat& target, bool correlation) {
    if (!pipeline_) return;
    Eigen::MatrixXd covariance;
    int firstMapPointIndex = 0;
    bool copied = false;
    pipeline_->runWithBackEnd([&](const odometry::BackEnd& backEnd) {
      covariance = backEnd.getCovariance();
      firstMapPointIndex = backEnd.getFirstMapPointIndex();
      copied = true;
    });
    if (copied) {
      const odometry::EkfStateLayout layout(parameters_->odometry);
      drawCovarianceMatrix(target, covariance, firstMapPointIndex, correlation, &layout);
    }
  }

  // Hands the caller what a thread of the session caught: the processing thread's end, or a
  // callback's exception on a delivery thread.
  void reportErrors() {
    if (pipeline_) {
      if (std::exception_ptr error = pipeline_->takeError()) std::rethrow_exception(error);
    }
    if (std::exception_ptr error = outputProcessor_->takeError()) std::rethrow_exception(error);
  }

  // Inputs that need the odometry are refused once shutdown has released it.
  void requirePipeline() const {
    if (!pipeline_) {
      throw std::runtime_error("input after GL cleanup: the session has been shut down");
    }
  }

  // The auto-exposure hook of the frame inputs; false while the frame is to wait for the
  // controller to settle (`aeWaitUntilInitialized`). The controller measures the first camera
  // image; of feature inputs only when SLAM sees the images.
  bool passesAutoExposure(const FrameInput& frame) {
    if (!autoExposure_ || !frame.first) return true;
    const bool features = frame.road == FrameRoad::MONO_FEATURES ||
                          frame.road == FrameRoad::FEATURES_WITH_DEPTH ||
                          frame.road == FrameRoad::FEATURES_WITH_DEPTH_CAMERA;
    if (features && !parameters_->slam.useSlam) return true;
    const util::Bitmap& image = *frame.first;
    autoExposure_->processImage(image.getWidth(),
                                image.getHeight(),
                                image.getData(),
                                frame.colorFormat,
                                0,
                                frame.time,
                                frame.frameNumber);
    return !odometry_.aeWaitUntilInitialized || autoExposure_->isInitialized();
  }

  // Counts a frame of any frame input. False when the frame goes no further: a recording-only
  // session, or one of the first `skipFirstNFrames` - 1 frames.
  bool countFrame() {
    ++frameCounter_;
    if (recordingOnly_ || odometry_.skipFirstNFrames > frameCounter_) return false;
    requirePipeline();
    return true;
  }

  // Hands a frame set whose images are made to the odometry.
  void submit(const std::shared_ptr<tracker::FrameSet>& frameSet) {
    pipeline_->addFrameSet(frameSet);
    pipeline_->pollImuFrontEnd();
  }

  // Sizes and pixels come from the record's bitmaps, which checkFrameInput has matched.
  void recordFrameInput(const FrameInput& frame) {
    const int colorFormat = static_cast<int>(frame.colorFormat);
    const std::uint8_t* first = frame.first ? frame.first->getData() : nullptr;
    const std::uint8_t* second = frame.second ? frame.second->getData() : nullptr;
    const std::uint8_t* depth = frame.depth ? frame.depth->getData() : nullptr;
    const int depthFormat =
        static_cast<int>(frame.depth ? frame.depth->getColorFormat() : ColorFormat::NONE);
    switch (frame.road) {
      case FrameRoad::MONO_IMAGE:
        recordImages(&frame.camera, nullptr, frame.first, nullptr, frame.colorFormat, frame.time);
        return;
      case FrameRoad::STEREO_IMAGES: {
        const CameraParameters unset;
        recordImages(&unset, &unset, frame.first, frame.second, frame.colorFormat, frame.time);
        return;
      }
      case FrameRoad::MONO_FEATURES:
      case FrameRoad::FEATURES_WITH_DEPTH:
        recorder_->recordMonoFeaturesWithDepth(frame.width,
                                               frame.height,
                                               frame.monoFeatures,
                                               frame.featureCount,
                                               depth,
                                               depthFormat,
                                               first,
                                               second,
                                               colorFormat,
                                               frame.time,
                                               frame.depthScale,
                                               kRecordingFrameRate);
        return;
      case FrameRoad::FEATURES_WITH_DEPTH_CAMERA:
        recorder_->recordMonoFeaturesWithDepthCamera(
            frame.width,
            frame.height,
            frame.monoFeatures,
            frame.featureCount,
            frame.depth ? frame.depth->getWidth() : frame.width,
            frame.depth ? frame.depth->getHeight() : frame.height,
            depth,
            depthFormat,
            first,
            colorFormat,
            frame.time,
            frame.depthScale,
            kRecordingFrameRate);
        return;
      case FrameRoad::STEREO_FEATURES:
        // The features only: the images are not recorded.
        recorder_->recordStereoFeatures(
            frame.width, frame.height, frame.stereoFeatures, frame.featureCount, frame.time);
        return;
      case FrameRoad::IMAGE_WITH_DEPTH:
      case FrameRoad::IMAGE_WITH_DEPTH_CAMERA:
        recorder_->recordFrameWithDepth(frame.width,
                                        frame.height,
                                        frame.depth->getWidth(),
                                        frame.depth->getHeight(),
                                        first,
                                        depth,
                                        colorFormat,
                                        depthFormat,
                                        frame.road == FrameRoad::IMAGE_WITH_DEPTH,
                                        frame.time,
                                        frame.depthScale,
                                        kRecordingFrameRate);
        return;
    }
  }

  void recordImages(const CameraParameters* firstParameters,
                    const CameraParameters* secondParameters,
                    const util::Bitmap* first,
                    const util::Bitmap* second,
                    ColorFormat colorFormat,
                    double time) {
    const int width = first ? first->getWidth() : 0;
    const int height = first ? first->getHeight() : 0;
    if (second) {
      recorder_->recordStereoFrames(width,
                                    height,
                                    first->getData(),
                                    second->getData(),
                                    firstParameters,
                                    secondParameters,
                                    static_cast<int>(colorFormat),
                                    time,
                                    kRecordingFrameRate);
    } else {
      recorder_->recordMonoFrame(width,
                                 height,
                                 first ? first->getData() : nullptr,
                                 firstParameters,
                                 static_cast<int>(colorFormat),
                                 time,
                                 kRecordingFrameRate);
    }
  }

  // Adjusted by the camera set while it is made; the odometry and the image makers keep
  // references to it.
  // Shared with the views, which may outlive the session.
  const std::shared_ptr<odometry::Parameters> parameters_;
  const odometry::OdometryParameters& odometry_;
  const odometry::TrackerParameters& tracker_;
  const bool recordingOnly_;
  const bool recordInputs_;
  const std::unique_ptr<CameraSet> cameraSet_;
  const std::unique_ptr<FrameCameras> frameCameras_;
  // Shared by the GNSS input, the output conversion and the views; it locks itself.
  const std::shared_ptr<util::WgsToLocalConverter> gnssConverter_;
  const std::shared_ptr<SessionVisualization> visualization_;
  // Frame-input thread only, with the frame counter.
  const std::unique_ptr<FrameRoads> roads_;
  std::uint64_t frameCounter_ = 0;
  InputChecks checks_;
  std::unique_ptr<AutoExposureController> autoExposure_;
  util::Allocator<util::LidarSample> lidarPool_;

  const std::unique_ptr<OutputProcessor> outputProcessor_;
  std::unique_ptr<recorder::Recorder> recorder_;
  std::unique_ptr<OutputConversion> outputConversion_;
  // Declared last, so destroyed first: its threads use everything above.
  std::unique_ptr<odometry::VioPipeline> pipeline_;
};

}  // namespace

std::unique_ptr<InternalAPI> createInternalAPI(const InternalAPI::DebugParameters& debugParameters,
                                               std::unique_ptr<quillmere::Frontend> frontend,
                                               const CameraCalibrations& calibrations) {
  QUILLMERE_CHECK(debugParameters.parameters);
  return std::make_unique<InternalAPIImplementation>(
      debugParameters, std::move(frontend), calibrations);
}

}  // namespace api
