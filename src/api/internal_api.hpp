#pragma once

#include "api/camera_calibration.hpp"
#include "api/camera_parameters.hpp"
#include "api/gnss_vio_output.hpp"
#include "api/vio.hpp"
#include "odometry/odometry_pipeline.hpp"
#include "views/output_diagnostics.hpp"
#include "views/visualization_views.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace odometry {
class DebugVisualizer;
struct Parameters;
}  // namespace odometry

namespace tracker {
struct FrameSet;
}

namespace util {
class Bitmap;
struct LidarSample;
}  // namespace util

namespace api {

class OutputProcessor;

struct FrameInput;
struct InternalSettings;

using CameraCalibrations =
    std::vector<CameraCalibration, Eigen::aligned_allocator<CameraCalibration>>;

// The session as the engine's own tools (the dataset replay, the Python module) see it: the
// public inputs plus recording pass-throughs, the replay's inputs, controls of the back end, and
// what its views use of it.
class InternalAPI : public quillmere::Vio, public VisualizationSession {
 public:
  // What Vio::Builder::build hands the session; read once by the constructor.
  struct DebugParameters {
    // Never null: the parameter record, with the calibration's transforms and the mapper
    // adjustments applied.
    std::shared_ptr<const odometry::Parameters> parameters;
    std::function<void(std::shared_ptr<const quillmere::mapping::MapperOutput>)> mapperCallback;
    std::function<void(const quillmere::AutoExposureOutput&)> autoExposureCallback;
    std::string recordingFolder;            // empty: no recording
    bool recordingOnly = false;             // record, process nothing
    bool recordInputs = true;               // record the inputs when there is a recording folder
    std::vector<double> cameraImageScales;  // one per calibrated camera
    // Makes the back ends the odometry runs with, for the session's output processor (through
    // which the SLAM engine's mapper delivers); must be set (the builder gives the engine's).
    std::function<odometry::VioPipeline::BackEndFactory(OutputProcessor&)> backEndFactory;
  };

  class Output;

  // Records one image, or a pair when `second` is given (`first` is then required, and both
  // have `first`'s size), without processing it. `focalLength0` and `focalLength1` become both
  // focal lengths of their camera; the principal point is left unset. Does nothing without a
  // recording folder or with `recordInputs` off.
  virtual void recordFrames(double time,
                            quillmere::ColorFormat colorFormat,
                            const util::Bitmap* first,
                            const util::Bitmap* second,
                            double focalLength0,
                            double focalLength1) = 0;
  // As recordFrames with full intrinsics; `second` requires `secondParameters`.
  virtual void recordFramesWithCameras(double time,
                                       quillmere::ColorFormat colorFormat,
                                       const util::Bitmap* first,
                                       const util::Bitmap* second,
                                       const CameraParameters& firstParameters,
                                       const CameraParameters* secondParameters) = 0;
  // One line of `data.jsonl`: a JSON text (see recorder::Recorder::recordJsonString) or value.
  // Nothing without a recording folder.
  virtual void recordText(const std::string& text) = 0;
  virtual void recordJson(const nlohmann::json& value) = 0;

  // A lidar scan (used with `useLidar`, never recorded); the session copies it.
  virtual void addLidar(const util::LidarSample& scan) = 0;
  // As addMonoFrame with the camera's intrinsics for this frame (negative values: unset).
  virtual void addMonoFrameWithParameters(const CameraParameters& parameters,
                                          int width,
                                          int height,
                                          const std::uint8_t* data,
                                          quillmere::ColorFormat colorFormat,
                                          int frameNumber,
                                          double time) = 0;
  // A frame set the caller prepared (the replay): copied into a pooled one that shares its
  // bitmaps, then submitted. Neither recorded nor counted.
  virtual void addFrameSetFromInput(const tracker::FrameSet& input) = 0;
  // The road every image, feature and depth input takes after wrapping the caller's buffers:
  // checks the record (checkFrameInput) and that its road suits `useStereo`, throwing
  // std::runtime_error before anything is recorded; records it; refuses a non-finite time or one
  // before the previous frame's with a counted warning; then processes it. The replay hands its
  // decoded bitmaps here directly.
  virtual void addFrameInput(const FrameInput& frame) = 0;

  // Stops the processing side while the object stays: releases the output pool (later outputs
  // are dropped), then the odometry (joining its threads), the image copies and the image
  // processor. Inputs that need the odometry afterwards throw std::runtime_error ("input after
  // GL cleanup: ..."). Not from an output callback.
  virtual void shutdown() = 0;

  // Posted to the processing thread; return without waiting. Nothing without odometry.
  virtual void clearImuBiasCovariance() = 0;
  virtual void conditionOnLastPose() = 0;
  // Hands the observer to the odometry (posted, not waited for); nothing without odometry.
  virtual void setDebugVisualizer(std::shared_ptr<odometry::DebugVisualizer> visualizer) = 0;

  // What the video and pose views draw, replaced as a whole; any thread.
  virtual void setInternalSettings(const InternalSettings& settings) = 0;
  // The views' needs (VisualizationSession): the drawing helper, the GNSS converter, and the
  // covariance drawing, which waits until the processing thread has copied the filter state
  // (so not from an output callback).
};

// The session's output: the public record plus what the engine's tools read. Pooled by the
// session and filled on the thread that converts outputs before anyone else sees it; read-only
// afterwards.
class InternalAPI::Output final : public quillmere::VioOutput, public OutputDiagnostics {
 public:
  // Throws std::out_of_range for a camera index the session did not know at this output.
  quillmere::CameraPose getCameraPose(std::int32_t cameraId) const override;
  // The output JSON document, with the extra members when `outputJsonExtras` is set.
  std::string asJson() const override;

  float focalLength = -1.0f;  // pixels, the first camera's; -1 when unknown
  bool stationaryVisual = false;
  bool stationaryImu = false;
  // The session's travelled distance (3-D and horizontal, metres) before this output.
  double travelledDistance = 0.0;
  double travelledDistanceXY = 0.0;
  // The diagonals of the IMU bias covariances; the means are OutputDiagnostics'.
  quillmere::Vector3d gyroscopeAdditiveVariance;
  quillmere::Vector3d accelerometerAdditiveVariance;
  quillmere::Vector3d accelerometerTransformVariance;
  // The extra JSON members, compact; empty unless `outputJsonExtras` is set.
  std::string jsonExtras;
  // The session's cameras at this output; never null.
  std::shared_ptr<const OutputCameras> cameras;
};

// The session. `debugParameters.parameters` and `.backEndFactory` must be set; `frontend` may be
// null. `calibrations` (at least one camera) is read during the call only. Throws
// std::runtime_error for parameters the engine cannot run with.
std::unique_ptr<InternalAPI> createInternalAPI(const InternalAPI::DebugParameters& debugParameters,
                                               std::unique_ptr<quillmere::Frontend> frontend,
                                               const CameraCalibrations& calibrations);

}  // namespace api
