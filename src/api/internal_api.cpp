#include "api/internal_api.hpp"

#include "api/auto_exposure.hpp"
#include "api/camera_set.hpp"
#include "api/frame_cameras.hpp"
#include "api/frontend.hpp"
#include "api/gnss_accuracy.hpp"
#include "api/output_conversion.hpp"
#include "api/output_processor.hpp"
#include "api/type_convert.hpp"
#include "codegen/parameters.hpp"
#include "recorder/recorder.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_preprocessor.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/frontend_image_factory.hpp"
#include "tracker/image_processor.hpp"
#include "tracker/pretracked_image_factory.hpp"
#include "tracker/rgbd_image_factory.hpp"
#include "tracker/tracker_image.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/diagnostics.hpp"
#include "util/lidar_sample.hpp"
#include "util/text.hpp"
#include "util/wgs_to_local_converter.hpp"

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace api {

namespace {

// The recorder declares this rate in the video files; the true times are in the frame lines.
constexpr double kRecordingFrameRate = 30.0;

using quillmere::ColorFormat;

// Channels of a caller's 8-bit image buffer; other formats would be read past the buffer, so
// they are refused before anything looks at the pixels.
int imageChannels(ColorFormat format, const char* input) {
  switch (format) {
    case ColorFormat::GRAY:
      return 1;
    case ColorFormat::RGB:
    case ColorFormat::BGR:
      return 3;
    case ColorFormat::RGBA:
    case ColorFormat::BGRA:
      return 4;
    default:
      throw std::runtime_error(util::format(
          "%s: colour format %d is not an 8-bit image format; use GRAY, RGB, RGBA, BGR or BGRA",
          input,
          static_cast<int>(format)));
  }
}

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

void requireImage(const std::uint8_t* data, const char* input, const char* which) {
  if (data == nullptr) {
    throw std::runtime_error(util::format("%s: no %s image (null pointer)", input, which));
  }
}

void requireFeatures(const void* features, std::size_t count, const char* input) {
  if (features == nullptr && count > 0) {
    throw std::runtime_error(util::format(
        "%s: %zu features announced but no feature array (null pointer)", input, count));
  }
}

// A bitmap over the caller's packed 8-bit pixels, valid for the call. Nothing writes through it.
std::unique_ptr<util::Bitmap> wrapImage(
    int width, int height, const std::uint8_t* data, ColorFormat format, const char* input) {
  return util::Bitmap::createReferenceOfType(width,
                                             height,
                                             imageChannels(format, input),
                                             util::Bitmap::DataType::UINT8,
                                             const_cast<std::uint8_t*>(data),
                                             0);
}

// The depth image of a frame, over the caller's pixels: GRAY holds 8-bit, GRAY16 16-bit depth.
std::unique_ptr<util::Bitmap> wrapDepth(int width,
                                        int height,
                                        const std::uint8_t* data,
                                        ColorFormat format) {
  util::Bitmap::DataType type = util::Bitmap::DataType::UINT8;
  if (format == ColorFormat::GRAY16) {
    type = util::Bitmap::DataType::UINT16;
  } else if (format != ColorFormat::GRAY) {
    util::fatal("Unsupported depth format %d", static_cast<int>(format));
  }
  return util::Bitmap::createReferenceOfType(
      width, height, 1, type, const_cast<std::uint8_t*>(data), 0);
}

void convertFeatures(const quillmere::MonoFeature* features,
                     std::size_t count,
                     std::vector<tracker::Feature>& out) {
  out.clear();
  for (std::size_t i = 0; i < count; ++i) {
    tracker::Feature feature;
    feature.id = features[i].id;
    feature.pixels[0] = {features[i].x, features[i].y};
    out.push_back(feature);
  }
}

void convertFeatures(const quillmere::StereoFeature* features,
                     std::size_t count,
                     std::vector<tracker::Feature>& out) {
  out.clear();
  for (std::size_t i = 0; i < count; ++i) {
    tracker::Feature feature;
    feature.id = features[i].id;
    feature.pixels[0] = {features[i].x0, features[i].y0};
    feature.pixels[1] = {features[i].x1, features[i].y1};
    out.push_back(feature);
  }
}

using BitmapPool = util::Allocator<util::Bitmap>;

class InternalAPIImplementation final : public InternalAPI {
 public:
  InternalAPIImplementation(const DebugParameters& debugParameters,
                            std::unique_ptr<quillmere::Frontend> frontend,
                            const CameraCalibrations& calibrations)
      : parameters_(std::make_unique<odometry::Parameters>(*debugParameters.parameters)),
        odometry_(parameters_->odometry),
        tracker_(parameters_->tracker),
        recordingOnly_(debugParameters.recordingOnly),
        recordInputs_(debugParameters.recordInputs),
        cameraSet_(createCameraSet(calibrations, debugParameters.cameraImageScales, *parameters_)),
        frameCameras_(createFrameCameras(*cameraSet_, *parameters_)),
        frameSetConfig_(std::make_shared<const tracker::FrameSetConfig>()),
        frontend_(std::move(frontend)),
        gnssConverter_(util::WgsToLocalConverter::create()),
        imageProcessor_(tracker::ImageProcessor::create(*parameters_)),
        lidarPool_("LidarSample"),
        frameSetPool_(std::make_unique<util::Allocator<tracker::FrameSet>>("FrameSet")),
        passthroughColor_(parameters_->slam.passthroughColorImages),
        outputProcessor_(createOutputProcessor(odometry_.outputQueueSize,
                                               odometry_.mapperOutputQueueSize,
                                               odometry_.discardOutputsWhenFull,
                                               odometry_.separateOutputThreads)) {
    if (odometry_.aeEnabled || debugParameters.autoExposureCallback) {
      autoExposure_ =
          createAutoExposureController(*parameters_, debugParameters.autoExposureCallback);
    }
    // Made before the odometry, whose threads record outputs through it, so that it is also
    // destroyed after them; it starts `data.jsonl` afresh after the builder's.
    if (!debugParameters.recordingFolder.empty()) {
      recorder_ = recorder::Recorder::create(debugParameters.recordingFolder, *parameters_);
    }
    OutputConversionContext context;
    context.parameters = parameters_.get();
    context.cameras = [cameras = frameCameras_.get()] { return cameras->outputCameras(); };
    context.gnssConverter = gnssConverter_.get();
    context.gnssMutex = &gnssMutex_;
    context.recorder = recorder_.get();
    context.outputProcessor = outputProcessor_.get();
    outputConversion_ = createOutputConversion(context);
    if (!recordingOnly_) {
      QUILLMERE_CHECK(debugParameters.backEndFactory.create);
      pipeline_ = odometry::VioPipeline::create(
          *parameters_,
          [conversion = outputConversion_.get()](const odometry::Output& output) {
            conversion->convert(output);
          },
          debugParameters.backEndFactory);
    }
    cv::setNumThreads(std::min(cv::getNumThreads(), tracker_.cvThreads));
    outputProcessor_->setMapperCallback(debugParameters.mapperCallback);
  }

  // The odometry goes first (joining its threads, which convert outputs), and the outputs it
  // handed on reach the callbacks: the last outputs of a session are not lost when it ends. Then
  // the members go in reverse declaration order: the conversion, the recorder (which writes what
  // is queued) and the output processor (joining its delivery threads), then the rest.
  ~InternalAPIImplementation() override {
    pipeline_.reset();
    outputProcessor_->waitUntilDelivered();
  }

  void setOutputCallback(
      const std::function<void(std::shared_ptr<const quillmere::VioOutput>)>& callback) override {
    outputProcessor_->setOutputCallback(callback);
  }

  // IMU, GNSS, trigger and external poses.

  void addAcc(double time, const quillmere::Vector3d& acceleration) override {
    if (recorder_ && recordInputs_) {
      recorder_->recordAccelerometer(acceleration, time);
    }
    if (recordingOnly_) return;
    requirePipeline();
    pipeline_->addAcc(toEigen(acceleration), time);
    pipeline_->pollImuFrontEnd();
  }

  void addGyro(double time, const quillmere::Vector3d& angularRate) override {
    if (recorder_ && recordInputs_) {
      recorder_->recordGyroscope(angularRate, time);
    }
    if (recordingOnly_) return;
    requirePipeline();
    pipeline_->addGyro(toEigen(angularRate), time);
    pipeline_->pollImuFrontEnd();
  }

  void addGnss(double time,
               const quillmere::WgsCoordinates& coordinates,
               const quillmere::Matrix3& enuPositionCovariance) override {
    const Eigen::Matrix3d covariance = toEigen(enuPositionCovariance);
    // Only the horizontal accuracy goes into the recording; the odometry gets the covariance.
    const double accuracy = gnssAccuracy(covariance);
    if (recorder_) {
      recorder_->recordGps(coordinates, enuPositionCovariance, time, accuracy);
    }
    Eigen::Vector3d local;
    {
      std::lock_guard<std::mutex> lock(gnssMutex_);
      // No accuracy gate: every fix converts, and the first one fixes the origin.
      local = gnssConverter_->toLocal(coordinates, accuracy, -1.0);
    }
    if (!odometry_.useGnss || recordingOnly_) return;
    requirePipeline();
    pipeline_->addGnss(time, local, covariance);
  }

  void addTrigger(double time, int tag) override {
    if (recorder_) {
      recorder_->recordJson({{"time", time}, {"trigger", {{"tag", tag}}}});
    }
    if (recordingOnly_) return;
    requirePipeline();
    pipeline_->addTrigger(time, tag);
    pipeline_->pollImuFrontEnd();
  }

  void addAbsolutePose(const quillmere::Pose& pose,
                       const quillmere::Matrix3& positionCovariance,
                       double orientationVariance) override {
    if (recorder_) {
      recorder_->recordExternalPose(pose, positionCovariance, orientationVariance);
    }
    if (!odometry_.useExternalPoses || recordingOnly_) return;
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
    if (!odometry_.useLidar || recordingOnly_) return;
    requirePipeline();
    std::shared_ptr<util::LidarSample> sample = lidarPool_.next();
    sample->kind = scan.kind;
    sample->time = scan.time;
    sample->endTime = scan.endTime;
    // Keeps the pooled vector's storage when it is large enough.
    sample->points.assign(scan.points.begin(), scan.points.end());
    pipeline_->addLidar(std::move(sample));
  }

  // Image inputs.

  void addMonoFrame(int width,
                    int height,
                    const std::uint8_t* data,
                    ColorFormat colorFormat,
                    int frameNumber,
                    double time) override {
    addMonoFrameWithParameters(
        CameraParameters(), width, height, data, colorFormat, frameNumber, time);
  }

  void addMonoFrameWithParameters(const CameraParameters& parameters,
                                  int width,
                                  int height,
                                  const std::uint8_t* data,
                                  ColorFormat colorFormat,
                                  int frameNumber,
                                  double time) override {
    requireImage(data, "addMonoFrame", "camera");
    const std::unique_ptr<util::Bitmap> image =
        wrapImage(width, height, data, colorFormat, "addMonoFrame");
    addFrame(time, *image, colorFormat, parameters, frameNumber, true);
  }

  void addStereoFrame(int width,
                      int height,
                      const std::uint8_t* left,
                      const std::uint8_t* right,
                      ColorFormat colorFormat,
                      int frameNumber,
                      double time) override {
    requireImage(left, "addStereoFrame", "left");
    requireImage(right, "addStereoFrame", "right");
    const std::unique_ptr<util::Bitmap> leftImage =
        wrapImage(width, height, left, colorFormat, "addStereoFrame");
    const std::unique_ptr<util::Bitmap> rightImage =
        wrapImage(width, height, right, colorFormat, "addStereoFrame");
    addStereoFrames(time,
                    *leftImage,
                    *rightImage,
                    colorFormat,
                    CameraParameters(),
                    CameraParameters(),
                    frameNumber);
  }

  // Feature and depth inputs.

  void addMonoFeatures(int width,
                       int height,
                       const quillmere::MonoFeature* features,
                       std::size_t count,
                       int frameNumber,
                       double time) override {
    requireFeatures(features, count, "addMonoFeatures");
    requireMono();
    if (recorder_ && recordInputs_) {
      recorder_->recordMonoFeaturesWithDepth(width,
                                             height,
                                             features,
                                             count,
                                             nullptr,
                                             0,
                                             nullptr,
                                             nullptr,
                                             0,
                                             time,
                                             1.0,
                                             kRecordingFrameRate);
    }
    addFeatureFrame(FeatureFrame{width,
                                 height,
                                 features,
                                 count,
                                 width,
                                 height,
                                 nullptr,
                                 ColorFormat::NONE,
                                 nullptr,
                                 nullptr,
                                 ColorFormat::NONE,
                                 true,
                                 frameNumber,
                                 time,
                                 1.0});
  }

  void addMonoFeaturesWithDepth(int width,
                                int height,
                                const quillmere::MonoFeature* features,
                                std::size_t count,
                                const std::uint8_t* depth,
                                ColorFormat depthFormat,
                                const std::uint8_t* image,
                                const std::uint8_t* secondImage,
                                ColorFormat colorFormat,
                                int frameNumber,
                                double time,
                                double depthScale) override {
    requireFeatures(features, count, "addMonoFeaturesWithDepth");
    if (image || secondImage) imageChannels(colorFormat, "addMonoFeaturesWithDepth");
    if (recorder_ && recordInputs_) {
      recorder_->recordMonoFeaturesWithDepth(width,
                                             height,
                                             features,
                                             count,
                                             depth,
                                             static_cast<int>(depthFormat),
                                             image,
                                             secondImage,
                                             static_cast<int>(colorFormat),
                                             time,
                                             depthScale,
                                             kRecordingFrameRate);
    }
    addFeatureFrame(FeatureFrame{width,
                                 height,
                                 features,
                                 count,
                                 width,
                                 height,
                                 depth,
                                 depthFormat,
                                 image,
                                 secondImage,
                                 colorFormat,
                                 true,
                                 frameNumber,
                                 time,
                                 depthScale});
  }

  void addMonoFeaturesWithDepthCamera(int width,
                                      int height,
                                      const quillmere::MonoFeature* features,
                                      std::size_t count,
                                      int depthWidth,
                                      int depthHeight,
                                      const std::uint8_t* depth,
                                      ColorFormat depthFormat,
                                      const std::uint8_t* image,
                                      ColorFormat colorFormat,
                                      int frameNumber,
                                      double time,
                                      double depthScale) override {
    requireFeatures(features, count, "addMonoFeaturesWithDepthCamera");
    if (image) imageChannels(colorFormat, "addMonoFeaturesWithDepthCamera");
    if (recorder_ && recordInputs_) {
      recorder_->recordMonoFeaturesWithDepthCamera(width,
                                                   height,
                                                   features,
                                                   count,
                                                   depthWidth,
                                                   depthHeight,
                                                   depth,
                                                   static_cast<int>(depthFormat),
                                                   image,
                                                   static_cast<int>(colorFormat),
                                                   time,
                                                   depthScale,
                                                   kRecordingFrameRate);
    }
    addFeatureFrame(FeatureFrame{width,
                                 height,
                                 features,
                                 count,
                                 depthWidth,
                                 depthHeight,
                                 depth,
                                 depthFormat,
                                 image,
                                 nullptr,
                                 colorFormat,
                                 false,
                                 frameNumber,
                                 time,
                                 depthScale});
  }

  void addStereoFeatures(int width,
                         int height,
                         const quillmere::StereoFeature* features,
                         std::size_t count,
                         int frameNumber,
                         double time) override {
    addStereoFeaturesWithImages(
        width, height, features, count, nullptr, nullptr, ColorFormat::NONE, frameNumber, time);
  }

  void addStereoFeaturesWithImages(int width,
                                   int height,
                                   const quillmere::StereoFeature* features,
                                   std::size_t count,
                                   const std::uint8_t* left,
                                   const std::uint8_t* right,
                                   ColorFormat colorFormat,
                                   int frameNumber,
                                   double time) override {
    requireFeatures(features, count, "addStereoFeatures");
    if (left || right) imageChannels(colorFormat, "addStereoFeaturesWithImages");
    requireStereo();
    if (recorder_ && recordInputs_) {
      // The features only: the images are not recorded.
      recorder_->recordStereoFeatures(width, height, features, count, time);
    }
    convertFeatures(features, count, features_);
    addStereoFeatureFrame(width, height, left, right, colorFormat, frameNumber, time);
  }

  void addFrameWithDepth(int width,
                         int height,
                         const std::uint8_t* image,
                         const std::uint8_t* depth,
                         ColorFormat colorFormat,
                         ColorFormat depthFormat,
                         int frameNumber,
                         double time,
                         double depthScale) override {
    addDepthFrame(DepthFrame{width,
                             height,
                             width,
                             height,
                             image,
                             depth,
                             colorFormat,
                             depthFormat,
                             frameNumber,
                             time,
                             depthScale,
                             true},
                  "addFrameWithDepth");
  }

  void addFrameWithResizedDepth(int width,
                                int height,
                                int depthWidth,
                                int depthHeight,
                                const std::uint8_t* image,
                                const std::uint8_t* depth,
                                ColorFormat colorFormat,
                                ColorFormat depthFormat,
                                int frameNumber,
                                double time,
                                double depthScale) override {
    addDepthFrame(DepthFrame{width,
                             height,
                             depthWidth,
                             depthHeight,
                             image,
                             depth,
                             colorFormat,
                             depthFormat,
                             frameNumber,
                             time,
                             depthScale,
                             true},
                  "addFrameWithResizedDepth");
  }

  void addFrameWithDepthCamera(int width,
                               int height,
                               int depthWidth,
                               int depthHeight,
                               const std::uint8_t* image,
                               const std::uint8_t* depth,
                               ColorFormat colorFormat,
                               ColorFormat depthFormat,
                               int frameNumber,
                               double time,
                               double depthScale) override {
    addDepthFrame(DepthFrame{width,
                             height,
                             depthWidth,
                             depthHeight,
                             image,
                             depth,
                             colorFormat,
                             depthFormat,
                             frameNumber,
                             time,
                             depthScale,
                             false},
                  "addFrameWithDepthCamera");
  }

  // Frame sets.

  void addFrameSet(const tracker::InputFrameSet* frames) override {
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
    if (!countFrame()) return;
    for (std::size_t i = 0; i < frames->count; ++i) {
      if (frames->frames[i].isDepth) {
        util::fatal(
            "Depth inputs to VIO are currently not supported with `addFrameSet()`. To record, "
            "use `Vio::Builder::setRecordingOnly()`.");
      }
    }
    const std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool_->next();
    frameSet->setInputFrames(*frames, frameSetConfig_, tracker_.useStereo ? -1 : 1);
    // Every bitmap becomes a pooled grey copy: nothing refers to the caller's pixels afterwards.
    submitFrameSet(frameSet, true);
  }

  void addFrameSetFromInput(const tracker::FrameSet& input) override {
    requirePipeline();
    const std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool_->next();
    frameSet->copyFrom(input, frameSetConfig_, tracker_.useStereo ? -1 : 1);
    submitFrameSet(frameSet, false);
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
    recordImageFrames(&firstParameters, secondParameters, first, second, colorFormat, time);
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
    imageCopyPool_.reset();
    grayCopyPool_.reset();
    colorCopyPool_.reset();
    imageProcessor_.reset();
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

 private:
  // The arguments of the feature-frame core.
  struct FeatureFrame {
    int width;
    int height;
    const quillmere::MonoFeature* features;
    std::size_t count;
    int depthWidth;  // the image size when `singleCamera`
    int depthHeight;
    const std::uint8_t* depth;  // may be null
    ColorFormat depthFormat;
    const std::uint8_t* image;  // may be null
    const std::uint8_t* secondImage;
    ColorFormat colorFormat;
    bool singleCamera;  // the depth is aligned to camera 0, else it is camera 1
    int frameNumber;
    double time;
    double depthScale;
  };

  // The arguments of the depth-frame core.
  struct DepthFrame {
    int width;
    int height;
    int depthWidth;
    int depthHeight;
    const std::uint8_t* image;
    const std::uint8_t* depth;
    ColorFormat colorFormat;
    ColorFormat depthFormat;
    int frameNumber;
    double time;
    double depthScale;
    bool aligned;  // registered to the camera image; else a depth camera of its own (camera 1)
  };

  // Inputs that need the odometry are refused once shutdown has released it.
  void requirePipeline() const {
    if (!pipeline_) {
      throw std::runtime_error("input after GL cleanup: the session has been shut down");
    }
  }

  void requireMono() const {
    if (tracker_.useStereo) {
      util::fatal("Must set parameter `useStereo: False` if using monocular input.");
    }
  }

  void requireStereo() const {
    if (!tracker_.useStereo) {
      util::fatal("Must set parameter `useStereo: True` if using stereo input.");
    }
  }

  // The auto-exposure hook of the frame inputs; false while the frame is to wait for the
  // controller to settle (`aeWaitUntilInitialized`).
  bool passesAutoExposure(int width,
                          int height,
                          const std::uint8_t* data,
                          ColorFormat colorFormat,
                          double time,
                          int frameNumber) {
    if (!autoExposure_) return true;
    autoExposure_->processImage(width, height, data, colorFormat, 0, time, frameNumber);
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

  void recordImageFrames(const CameraParameters* firstParameters,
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

  // The mono road. `rebuildCamera`: the intrinsics may change with every frame.
  void addFrame(double time,
                util::Bitmap& image,
                ColorFormat colorFormat,
                const CameraParameters& parameters,
                int frameNumber,
                bool rebuildCamera) {
    requireMono();
    if (recorder_ && recordInputs_) {
      recordImageFrames(&parameters, nullptr, &image, nullptr, colorFormat, time);
    }
    if (!passesAutoExposure(
            image.getWidth(), image.getHeight(), image.getData(), colorFormat, time, frameNumber)) {
      return;
    }
    if (!countFrame()) return;
    const int width = image.getWidth();
    const int height = image.getHeight();

    if (!tracker_.useLegacyTracker) {
      if (!imageCopyPool_) imageCopyPool_ = makeImageCopyPool(image, "API copy addFrame()");
      stagingFrameSet_.resize(1);
      stagingFrameSet_.reset(frameNumber, nullptr, time);
      stageCopy(0, image);
      addFrameSetFromInput(stagingFrameSet_);
      return;
    }

    const std::shared_ptr<const tracker::Camera> camera =
        frameCameras_->getOrBuild(0,
                                  frameCameras_->modelParameters(width, height, 0, parameters),
                                  width,
                                  height,
                                  rebuildCamera);
    const std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool_->next();
    frameSet->reset(frameNumber, frameSetConfig_, time);
    std::unique_ptr<tracker::Image> trackerImage =
        frontend_ || frontendImageFactory_
            ? makeFrontendImages(image, nullptr, camera, nullptr).first
            : imageProcessor_->createImage(image, camera, 0, imuToCameras());
    // The mono road attaches no colour copy, whatever `passthroughColorImages` says.
    frameSet->images = {std::move(trackerImage), nullptr};
    submitPrepared(frameSet);
  }

  // The stereo road.
  void addStereoFrames(double time,
                       util::Bitmap& left,
                       util::Bitmap& right,
                       ColorFormat colorFormat,
                       const CameraParameters& leftParameters,
                       const CameraParameters& rightParameters,
                       int frameNumber) {
    requireStereo();
    if (recorder_ && recordInputs_) {
      recordImageFrames(&leftParameters, &rightParameters, &left, &right, colorFormat, time);
    }
    if (!passesAutoExposure(
            left.getWidth(), left.getHeight(), left.getData(), colorFormat, time, frameNumber)) {
      return;
    }
    if (!countFrame()) return;
    // Not rebuilt: per-frame intrinsics only count for a camera that has no model yet.
    const std::shared_ptr<const tracker::Camera> camera0 = frameCameras_->getOrBuild(
        0,
        frameCameras_->modelParameters(left.getWidth(), left.getHeight(), 0, leftParameters),
        left.getWidth(),
        left.getHeight(),
        false);
    const std::shared_ptr<const tracker::Camera> camera1 = frameCameras_->getOrBuild(
        1,
        frameCameras_->modelParameters(right.getWidth(), right.getHeight(), 1, rightParameters),
        right.getWidth(),
        right.getHeight(),
        false);

    if (!tracker_.useLegacyTracker) {
      if (!imageCopyPool_) imageCopyPool_ = makeImageCopyPool(left, "API copy addStereoFrames()");
      stagingFrameSet_.resize(2);
      stagingFrameSet_.reset(frameNumber, nullptr, time);
      stageCopy(0, left);
      stageCopy(1, right);
      addFrameSetFromInput(stagingFrameSet_);
      return;
    }

    const std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool_->next();
    frameSet->reset(frameNumber, frameSetConfig_, time);
    std::pair<std::unique_ptr<tracker::Image>, std::unique_ptr<tracker::Image>> images =
        frontend_ || frontendImageFactory_
            ? makeFrontendImages(left, &right, camera0, camera1)
            : imageProcessor_->createStereoImages(left, right, camera0, camera1, imuToCameras());
    if (passthroughColor_) {
      const bool rectified = tracker_.useRectification;
      images.first->setColorBitmap(
          copyAsColorFrame(rectified ? *images.first->getRawBitmap() : left, colorFormat));
      images.second->setColorBitmap(
          copyAsColorFrame(rectified ? *images.second->getRawBitmap() : right, colorFormat));
    }
    frameSet->images = {std::move(images.first), std::move(images.second)};
    submitPrepared(frameSet);
  }

  void addFeatureFrame(const FeatureFrame& frame) {
    // The controller only steers a camera whose images SLAM sees.
    if (parameters_->slam.useSlam && frame.image &&
        !passesAutoExposure(frame.width,
                            frame.height,
                            frame.image,
                            frame.colorFormat,
                            frame.time,
                            frame.frameNumber)) {
      return;
    }
    if (!countFrame()) return;
    convertFeatures(frame.features, frame.count, features_);

    const std::shared_ptr<const tracker::Camera> camera0 = frameCameras_->getOrBuild(
        0,
        frameCameras_->modelParameters(frame.width, frame.height, 0, CameraParameters()),
        frame.width,
        frame.height,
        false);
    const std::shared_ptr<const tracker::Camera> camera1 =
        frame.singleCamera ? camera0
                           : frameCameras_->getOrBuild(
                                 1,
                                 frameCameras_->modelParameters(
                                     frame.depthWidth, frame.depthHeight, 1, CameraParameters()),
                                 frame.depthWidth,
                                 frame.depthHeight,
                                 false);
    const std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool_->next();
    frameSet->reset(frame.frameNumber, frameSetConfig_, frame.time);
    std::unique_ptr<util::Bitmap> depth;
    if (frame.depth) {
      depth = wrapDepth(frame.depthWidth, frame.depthHeight, frame.depth, frame.depthFormat);
    }
    if (!pretrackedImageFactory_) {
      pretrackedImageFactory_ = tracker::PretrackedImageFactory::create(*parameters_);
    }
    std::unique_ptr<util::Bitmap> image;
    std::unique_ptr<util::Bitmap> secondImage;
    if (frame.image) {
      image = wrapImage(
          frame.width, frame.height, frame.image, frame.colorFormat, "addMonoFeaturesWithDepth");
    }
    if (frame.secondImage) {
      secondImage = wrapImage(frame.width,
                              frame.height,
                              frame.secondImage,
                              frame.colorFormat,
                              "addMonoFeaturesWithDepth");
    }

    if (depth && tracker_.useStereo) {
      std::pair<std::unique_ptr<tracker::Image>, std::unique_ptr<tracker::Image>> images;
      if (parameters_->slam.useSlam && image) {
        images = pretrackedImageFactory_->makeImagesWithDepthAndBitmaps(frame.width,
                                                                        frame.height,
                                                                        features_,
                                                                        camera0,
                                                                        camera1,
                                                                        *depth,
                                                                        *image,
                                                                        secondImage.get(),
                                                                        frame.singleCamera,
                                                                        imuToCameras(),
                                                                        frame.depthScale);
        if (passthroughColor_) {
          images.first->setColorBitmap(copyAsColorFrame(*image, frame.colorFormat));
          if (secondImage) {
            images.second->setColorBitmap(copyAsColorFrame(*secondImage, frame.colorFormat));
          }
        }
      } else {
        images = pretrackedImageFactory_->makeImagesWithDepth(frame.width,
                                                              frame.height,
                                                              features_,
                                                              camera0,
                                                              camera1,
                                                              *depth,
                                                              frame.singleCamera,
                                                              imuToCameras(),
                                                              frame.depthScale);
      }
      frameSet->images = {std::move(images.first), std::move(images.second)};
    } else {
      // Without stereo processing a depth image is only recorded.
      frameSet->images = {pretrackedImageFactory_->makeMonoImage(
                              frame.width, frame.height, features_, camera0, imuToCameras()),
                          nullptr};
    }
    submitPrepared(frameSet);
  }

  // `features_` holds the converted features.
  void addStereoFeatureFrame(int width,
                             int height,
                             const std::uint8_t* left,
                             const std::uint8_t* right,
                             ColorFormat colorFormat,
                             int frameNumber,
                             double time) {
    std::unique_ptr<util::Bitmap> leftImage;
    std::unique_ptr<util::Bitmap> rightImage;
    if (left)
      leftImage = wrapImage(width, height, left, colorFormat, "addStereoFeaturesWithImages");
    if (right) {
      rightImage = wrapImage(width, height, right, colorFormat, "addStereoFeaturesWithImages");
    }
    if (leftImage && !passesAutoExposure(width, height, left, colorFormat, time, frameNumber)) {
      return;
    }
    if (!countFrame()) return;
    if (!pretrackedImageFactory_) {
      pretrackedImageFactory_ = tracker::PretrackedImageFactory::create(*parameters_);
    }
    const std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool_->next();
    frameSet->reset(frameNumber, frameSetConfig_, time);
    const std::shared_ptr<const tracker::Camera> camera0 = frameCameras_->getOrBuild(
        0,
        frameCameras_->modelParameters(width, height, 0, CameraParameters()),
        width,
        height,
        false);
    const std::shared_ptr<const tracker::Camera> camera1 = frameCameras_->getOrBuild(
        1,
        frameCameras_->modelParameters(width, height, 1, CameraParameters()),
        width,
        height,
        false);
    std::pair<std::unique_ptr<tracker::Image>, std::unique_ptr<tracker::Image>> images =
        pretrackedImageFactory_->makeStereoImages(width,
                                                  height,
                                                  features_,
                                                  camera0,
                                                  camera1,
                                                  leftImage.get(),
                                                  rightImage.get(),
                                                  imuToCameras());
    if (passthroughColor_ && leftImage && rightImage) {
      images.first->setColorBitmap(copyAsColorFrame(*leftImage, colorFormat));
      images.second->setColorBitmap(copyAsColorFrame(*rightImage, colorFormat));
    }
    frameSet->images = {std::move(images.first), std::move(images.second)};
    submitPrepared(frameSet);
  }

  void addDepthFrame(const DepthFrame& frame, const char* input) {
    requireImage(frame.image, input, "camera");
    requireImage(frame.depth, input, "depth");
    imageChannels(frame.colorFormat, input);
    if (recorder_ && recordInputs_) {
      recorder_->recordFrameWithDepth(frame.width,
                                      frame.height,
                                      frame.depthWidth,
                                      frame.depthHeight,
                                      frame.image,
                                      frame.depth,
                                      static_cast<int>(frame.colorFormat),
                                      static_cast<int>(frame.depthFormat),
                                      frame.aligned,
                                      frame.time,
                                      frame.depthScale,
                                      kRecordingFrameRate);
    }
    if (!passesAutoExposure(frame.width,
                            frame.height,
                            frame.image,
                            frame.colorFormat,
                            frame.time,
                            frame.frameNumber)) {
      return;
    }
    if (!countFrame()) return;
    const std::unique_ptr<util::Bitmap> image =
        wrapImage(frame.width, frame.height, frame.image, frame.colorFormat, input);
    const std::shared_ptr<const tracker::Camera> camera0 = frameCameras_->getOrBuild(
        0,
        frameCameras_->modelParameters(frame.width, frame.height, 0, CameraParameters()),
        frame.width,
        frame.height,
        false);
    const std::unique_ptr<util::Bitmap> depth =
        wrapDepth(frame.depthWidth, frame.depthHeight, frame.depth, frame.depthFormat);
    const std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool_->next();
    frameSet->reset(frame.frameNumber, frameSetConfig_, frame.time);

    if (!tracker_.useStereo) {
      // Without stereo processing the depth is not used.
      frameSet->images = {imageProcessor_->createImage(*image, camera0, 0, imuToCameras()),
                          nullptr};
      submitPrepared(frameSet);
      return;
    }
    if (!rgbdImageFactory_) {
      rgbdImageFactory_ = tracker::RgbdImageFactory::create(*parameters_, imuToCameras());
    }
    std::shared_ptr<const tracker::Camera> camera1;
    if (!frame.aligned) {
      camera1 =
          frameCameras_->getOrBuild(1,
                                    frameCameras_->modelParameters(
                                        frame.depthWidth, frame.depthHeight, 1, CameraParameters()),
                                    frame.depthWidth,
                                    frame.depthHeight,
                                    false);
    }
    std::pair<std::unique_ptr<tracker::Image>, std::unique_ptr<tracker::Image>> images =
        rgbdImageFactory_->makeRgbdImages(
            camera0, *image, camera1, *depth, frame.depthScale, imuToCameras());
    if (passthroughColor_) {
      images.first->setColorBitmap(copyAsColorFrame(
          tracker_.useRectification ? *images.first->getRawBitmap() : *image, frame.colorFormat));
    }
    frameSet->images = {std::move(images.first), std::move(images.second)};
    submitPrepared(frameSet);
  }

  // The front end's images of one or two one-channel bitmaps; the factory takes the front end
  // over on first use.
  std::pair<std::unique_ptr<tracker::Image>, std::unique_ptr<tracker::Image>> makeFrontendImages(
      const util::Bitmap& first,
      const util::Bitmap* second,
      const std::shared_ptr<const tracker::Camera>& firstCamera,
      const std::shared_ptr<const tracker::Camera>& secondCamera) {
    if (first.getChannels() != 1) {
      util::fatal("Frontend tracker requires single-channel images");
    }
    if (!frontendImageFactory_) {
      frontendImageFactory_ =
          tracker::FrontendImageFactory::create(std::move(frontend_), *parameters_);
    }
    std::pair<std::unique_ptr<tracker::Image>, std::unique_ptr<tracker::Image>> images;
    images.first = frontendImageFactory_->makeImage(first, firstCamera, 0, imuToCameras());
    if (second) {
      images.second = frontendImageFactory_->makeImage(*second, secondCamera, 1, imuToCameras());
    }
    return images;
  }

  // Hands a frame set whose images are made to the odometry.
  void submitPrepared(const std::shared_ptr<tracker::FrameSet>& frameSet) {
    updateFrameSetConfig(*frameSet);
    pipeline_->addFrameSet(frameSet);
    pipeline_->pollImuFrontEnd();
  }

  // The common submit step of the frame-set road.
  void submitFrameSet(const std::shared_ptr<tracker::FrameSet>& frameSet, bool copyAllToGray) {
    for (const std::unique_ptr<tracker::Frame>& frame : frameSet->frames) {
      if (frame->bitmap && (copyAllToGray || frame->bitmap->getChannels() >= 2)) {
        frame->bitmap = copyAsGrayFrame(*frame->bitmap);
      }
    }
    for (std::size_t i = 0; i < frameSet->frames.size(); ++i) {
      tracker::Frame& frame = *frameSet->frames[i];
      if (tracker_.alreadyRectified) frame.setRectified(true);
      int width = frame.getFrameWidth();
      int height = frame.getFrameHeight();
      if (width < 0 && frame.bitmap) {
        width = frame.bitmap->getWidth();
        height = frame.bitmap->getHeight();
      }
      frame.camera = frameCameras_->getOrBuild(
          i,
          frameCameras_->modelParameters(width, height, i, CameraParameters()),
          width,
          height,
          false);
    }
    if (tracker_.useRectification || tracker_.alreadyRectified) {
      if (!framePreprocessor_) {
        framePreprocessor_ =
            tracker::FramePreprocessor::create(*frameSet, imuToCameras(), *parameters_);
      }
      framePreprocessor_->process(*frameSet, imuToCameras());
    }
    submitPrepared(frameSet);
  }

  // Gives the frames of the image slots their cameras and sizes, fits the configuration to the
  // frame set, and keeps it for the next frame set (a new object only when it changed).
  void updateFrameSetConfig(tracker::FrameSet& frameSet) {
    if (frameSet.images[0]) {
      frameSet.resize(frameSet.images[1] ? 2 : 1);
      for (std::size_t i = 0; i < frameSet.frames.size(); ++i) {
        const tracker::Image& image = *frameSet.images[i];
        tracker::Frame& frame = *frameSet.frames[i];
        frame.camera = image.getCamera();
        frame.setFrameWidth(image.getWidth());
        frame.setFrameHeight(image.getHeight());
      }
    }
    tracker::autoConfigure(
        frameSet, imuToCameras(), cameraSet_->getRollingShutterParameters(), *parameters_);
    frameSetConfig_ = frameSet.config;
  }

  std::unique_ptr<BitmapPool> makeImageCopyPool(const util::Bitmap& image, const char* name) {
    const int width = image.getWidth();
    const int height = image.getHeight();
    const ColorFormat format = image.getColorFormat();
    return std::make_unique<BitmapPool>(
        [width, height, format] { return util::Bitmap::createZeroed(width, height, format); },
        name);
  }

  // Frame `index` of the staging frame set gets a pooled copy of `image`.
  void stageCopy(std::size_t index, const util::Bitmap& image) {
    std::shared_ptr<util::Bitmap> copy = imageCopyPool_->next();
    // Reallocates a copy of another size or type, so later frames may differ from the first.
    image.asMat().copyTo(copy->asMat());
    tracker::Frame& frame = *stagingFrameSet_.frames[index];
    frame.bitmap = std::move(copy);
    frame.setFrameWidth(image.getWidth());
    frame.setFrameHeight(image.getHeight());
  }

  std::shared_ptr<util::Bitmap> copyAsGrayFrame(const util::Bitmap& bitmap) {
    if (!grayCopyPool_) {
      const int width = bitmap.getWidth();
      const int height = bitmap.getHeight();
      grayCopyPool_ = std::make_unique<BitmapPool>(
          [width, height] {
            return util::Bitmap::createOfType(width, height, 1, util::Bitmap::DataType::UINT8);
          },
          "API copy as gray frame");
    }
    std::shared_ptr<util::Bitmap> copy = grayCopyPool_->next();
    const int channels = bitmap.getChannels();
    switch (channels) {
      case 1:
        bitmap.asMat().copyTo(copy->asMat());
        break;
      // With the RGB weights also for BGR input: the channel order is not known here.
      case 3:
        cv::cvtColor(bitmap.asMat(), copy->asMat(), cv::COLOR_RGB2GRAY);
        break;
      case 4:
        cv::cvtColor(bitmap.asMat(), copy->asMat(), cv::COLOR_RGBA2GRAY);
        break;
      default:
        util::fatal("unsuppored number of channels %d", channels);
    }
    return copy;
  }

  std::shared_ptr<util::Bitmap> copyAsColorFrame(const util::Bitmap& bitmap,
                                                 ColorFormat colorFormat) {
    if (!colorCopyPool_) {
      const int width = bitmap.getWidth();
      const int height = bitmap.getHeight();
      colorCopyPool_ = std::make_unique<BitmapPool>(
          [width, height] {
            return util::Bitmap::createOfType(width, height, 3, util::Bitmap::DataType::UINT8);
          },
          "API copy as color frame");
    }
    std::shared_ptr<util::Bitmap> copy = colorCopyPool_->next();
    const int channels = bitmap.getChannels();
    const bool bgr = colorFormat == ColorFormat::BGR || colorFormat == ColorFormat::BGRA;
    if (channels == 1) {
      cv::cvtColor(bitmap.asMat(), copy->asMat(), cv::COLOR_GRAY2RGB);
    } else if ((channels == 3 || channels == 4) && bgr) {
      cv::cvtColor(
          bitmap.asMat(), copy->asMat(), channels == 3 ? cv::COLOR_BGR2RGB : cv::COLOR_BGRA2RGB);
    } else if (channels == 3 || channels == 4) {
      bitmap.asMat().copyTo(copy->asMat());
    } else {
      util::fatal("unsuppored number of channels %d", channels);
    }
    return copy;
  }

  const std::vector<Eigen::Matrix4d>& imuToCameras() const {
    return cameraSet_->getImuToCameraMatrices();
  }

  // Adjusted by the camera set while it is made; the odometry and the image makers keep
  // references to it.
  const std::unique_ptr<odometry::Parameters> parameters_;
  const odometry::OdometryParameters& odometry_;
  const odometry::TrackerParameters& tracker_;
  const bool recordingOnly_;
  const bool recordInputs_;
  const std::unique_ptr<CameraSet> cameraSet_;
  const std::unique_ptr<FrameCameras> frameCameras_;

  // Frame-input thread only, from here to the staging frame set.
  std::uint64_t frameCounter_ = 0;
  // The configuration the next frame set starts from.
  std::shared_ptr<const tracker::FrameSetConfig> frameSetConfig_;
  // Moves into the front-end image factory with the first front-end frame.
  std::unique_ptr<quillmere::Frontend> frontend_;
  std::unique_ptr<util::WgsToLocalConverter> gnssConverter_;
  // Guards the GNSS converter: fixes come from the input thread, outputs read it elsewhere.
  std::mutex gnssMutex_;
  std::unique_ptr<AutoExposureController> autoExposure_;
  std::unique_ptr<tracker::ImageProcessor> imageProcessor_;
  // The image makers go after the frame sets that hold their images, declared below.
  std::unique_ptr<tracker::FrontendImageFactory> frontendImageFactory_;
  std::unique_ptr<tracker::PretrackedImageFactory> pretrackedImageFactory_;
  std::unique_ptr<tracker::RgbdImageFactory> rgbdImageFactory_;
  std::unique_ptr<tracker::FramePreprocessor> framePreprocessor_;
  std::unique_ptr<BitmapPool> imageCopyPool_;  // shared by the mono and stereo frame-set roads
  std::unique_ptr<BitmapPool> grayCopyPool_;
  std::unique_ptr<BitmapPool> colorCopyPool_;
  util::Allocator<util::LidarSample> lidarPool_;
  const std::unique_ptr<util::Allocator<tracker::FrameSet>> frameSetPool_;
  std::vector<tracker::Feature> features_;  // converted features of the latest feature frame
  tracker::FrameSet stagingFrameSet_;
  bool passthroughColor_;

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
