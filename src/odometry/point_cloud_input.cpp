/*
 * Turns depth data into coloured point clouds, feature depths and sparse landmark points, and
 * projects map points into camera frames. Lidar scans leave a queue one per call and go through
 * preprocessLidarScan into the caller's cloud. Stereo depth is computed either inside the frame
 * set's first image or by a lazily created estimator working on the frames, and addFrameSet then
 * samples it at the feature pixels. The colouring pass only reads depth that already exists, so
 * depth has to be computed first. Scratch buffers are shared between calls without locking, so one
 * instance serves one thread.
 */
#include "odometry/point_cloud_input.hpp"

#include "codegen/parameters.hpp"
#include "odometry/ekf_state_index.hpp"
#include "odometry/lidar_scan_preprocessing.hpp"
#include "odometry/state_view.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/debug_visualizer.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/point_cloud.hpp"
#include "tracker/stereo_depth_estimator.hpp"
#include "tracker/tracker_image.hpp"
#include "util/bitmap.hpp"
#include "util/diagnostics.hpp"
#include "util/lidar_sample.hpp"

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include <array>
#include <cmath>
#include <cstdint>

namespace odometry {

namespace {

// Colour of the image pixel a camera-frame point projects to: RGB from the first three bytes of
// a 3- or 4-channel image, grey from a 1-channel one, colour 0 where the point does not project
// into the image.
void addPixelColor(const tracker::Camera& camera,
                   const cv::Mat& image,
                   const Eigen::Vector3f& point,
                   util::ColorList& colors) {
  const int channels = image.channels();
  if (channels != 1 && channels != 3 && channels != 4) util::fatal("invalid number of channels");
  Eigen::Vector2d pixel;
  std::array<std::uint8_t, 3> color = {0, 0, 0};
  if (camera.rayToPixel(point.cast<double>(), pixel)) {
    // Truncation, not flooring: a pixel at -0.5 reads column 0.
    const int x = static_cast<int>(pixel.x());
    const int y = static_cast<int>(pixel.y());
    // With 640 columns, 639.9 reads column 639 and 640.0 is rejected. At the low end -0.5 passes
    // as 0 and -1.0 is rejected.
    if (x >= 0 && y >= 0 && x < image.cols && y < image.rows) {
      // The row pointer accounts for row padding, and elemSize() is the bytes per pixel: column 10
      // of an 8-bit 3-channel image starts 30 bytes into its row.
      const std::uint8_t* bytes = image.ptr<std::uint8_t>(y) + x * image.elemSize();
      for (int c = 0; c < std::min(channels, 3); ++c) color[c] = bytes[c];
    }
  }
  // Exactly one colour is appended per call, even for a point that misses the image, so that
  // colour i keeps belonging to point i of the cloud.
  if (channels == 1) {
    colors.addGray(color[0]);
  } else {
    colors.addRgb(color);
  }
}

// Decides where stereo depth lives. computeStereoDepth writes and addFrameSet reads by this same
// test; if the two differed, features would be given depth from a place that was not just filled.
bool hasImagePair(const tracker::FrameSet& frameSet) {
  return frameSet.images[0] != nullptr && frameSet.images[1] != nullptr;
}

class PointCloudInputImpl final : public PointCloudInput {
 public:
  explicit PointCloudInputImpl(const Parameters& parameters) : parameters_(parameters) {
    // Scans reach the odometry only with `useLidar`.
    if (parameters.odometry.useLidar) checkLidarParameters(parameters.odometry);
  }

  void addLidarScans(const StateView& view,
                     std::deque<std::shared_ptr<util::LidarSample>>& scans,
                     tracker::PointCloud& out,
                     int frameNumber,
                     const Eigen::Matrix4d& worldToTarget,
                     double time) override {
    // Emptied before any return, so a call that finds no usable scan cannot leave the previous
    // cloud in place.
    out.points.clear();
    out.normals.clear();
    out.colors.clear();
    // With scans at 1.0, 1.1 and 1.2 s, a negative time keeps only the one at 1.2. A time of 1.1
    // drops the first, uses the second because the comparison is strict, and leaves the third for
    // a later call.
    if (time < 0) {
      while (scans.size() > 1) scans.pop_front();
    } else {
      while (!scans.empty() && scans.front()->time < time) scans.pop_front();
    }
    if (scans.empty() || scans.front()->points.empty()) return;
    preprocessLidarScan(*scans.front(),
                        worldToTarget,
                        out,
                        view,
                        parameters_.odometry,
                        parameters_.tracker,
                        parameters_,
                        lidarWork_);
    if (debugVisualizer_) debugVisualizer_->addPointCloud(frameNumber, out.points, out.colors);
    // Removed only after use: the queue may hold the last reference to the scan that was passed by
    // reference above.
    scans.pop_front();
  }

  void addDepthFrame(const tracker::FrameSet& frameSet,
                     const std::vector<tracker::Frame*>& frames) override {
    if (!parameters_.tracker.computeStereoPointCloud) return;
    QUILLMERE_CHECK(!frames.empty());
    // The cloud comes from the depth provider in the frame set's first image slot when there is
    // one, coloured from its colour copy, else from the first frame's depth and image.
    tracker::DepthFrame* depth = nullptr;
    const util::Bitmap* image = nullptr;
    if (const std::shared_ptr<tracker::Image>& provider = frameSet.images[0]) {
      // A provider without depth ends the call; the first frame's depth is not tried instead.
      if (!provider->hasDepth()) return;
      depth = provider->getDepthFrame().get();
      const std::shared_ptr<util::Bitmap> color = provider->getColorBitmap();
      image = color ? color.get() : provider->getRawBitmap();
    } else {
      depth = frames[0]->depthFrame.get();
      image = frames[0]->bitmap.get();
    }
    if (!depth || !depth->hasDepthBitmap()) return;
    const tracker::PointCloud& cloud = depth->getPointCloud();
    std::shared_ptr<const tracker::Camera> camera = depth->getCamera();
    if (!camera) camera = frames[0]->camera;
    // Cleared even when no colouring follows, so the visualizer gets an empty list and not the
    // colours of an earlier cloud.
    colors_.clear();
    if (image && !image->isEmpty() && camera) {
      for (const Eigen::Vector3f& point : cloud.points) {
        addPixelColor(*camera, image->asMat(), point, colors_);
      }
      // Written before the frame set goes to SLAM, which copies the cloud into the key frame.
      depth->setPointCloudColors(colors_);
    }
    if (debugVisualizer_) debugVisualizer_->addPointCloud(frameSet.number, cloud.points, colors_);
  }

  void computeStereoDepth(const tracker::FrameSet& frameSet) override {
    // The images of the single-image path keep their own depth: the first computes it against
    // the second, and the cloud and feature depths are then read from it.
    if (hasImagePair(frameSet)) {
      frameSet.images[0]->computeStereoDepth(*frameSet.images[1]);
      return;
    }
    frameSet.getFramesToTrack(frames_);
    // Created on first use, so an input that always carries image pairs never builds an estimator.
    // Later calls reuse it.
    if (!stereoDepthEstimator_) {
      stereoDepthEstimator_ = tracker::StereoDepthEstimator::create(parameters_);
    }
    stereoDepthEstimator_->process(frames_);
  }

  void buildMeasurement(const StateView& view,
                        const EkfStateIndex& stateIndex,
                        const tracker::Camera& camera,
                        const std::vector<tracker::Frame*>& frames,
                        const tracker::FrameSet& /*frameSet*/,
                        std::vector<VisualUpdatePoint>& out) override {
    out.clear();
    if (stateIndex.poses.empty()) return;
    QUILLMERE_CHECK(!frames.empty());
    const Eigen::Matrix4d worldToCamera = view.worldToCamera(frames[0]->getImuToCamera());
    for (const auto& [trackId, observation] : stateIndex.poses[0].observations) {
      // The camera model and worldToCamera used below are those of camera 0, so an observation
      // that starts in another camera would be tested against the wrong geometry.
      if (observation.cameraIndex[0] != 0) continue;
      const Eigen::Vector2d& pixel = observation.camera[0].pixel;
      Eigen::Vector3d ray;
      Eigen::Vector3d landmark;
      // The ray itself is not used further; the call filters out pixels the camera model cannot
      // turn into a ray, and does so before the landmark lookup.
      if (!camera.pixelToRay(pixel, ray) ||
          !getLandmarkWithLimits(
              view, trackId, parameters_.odometry, parameters_.tracker, true, landmark)) {
        continue;
      }
      // A norm is never negative, so this skips just a landmark lying exactly at the camera
      // centre.
      if ((worldToCamera * landmark.homogeneous()).head<3>().norm() <= 0.0) continue;
      VisualUpdatePoint point;
      point.trackId = trackId;
      point.kind = 1;
      point.pixel = pixel.cast<float>();
      // Stays in world coordinates; the camera transform served only the check above.
      point.point = landmark;
      out.push_back(point);
    }
  }

  void addFrameSet(const tracker::FrameSet& frameSet,
                   const std::vector<tracker::Frame*>& frames,
                   std::vector<tracker::Feature>& features) override {
    const TrackerParameters& tracker = parameters_.tracker;
    // Matching needs two views. On this return, as on the one for missing depth below, the
    // features keep whatever depth they came with.
    if (!tracker.computeDenseStereoDepth || frames.size() < 2 ||
        !(tracker.alreadyRectified || tracker.useRectification)) {
      return;
    }
    computeStereoDepth(frameSet);
    // Has to follow computeStereoDepth, which fills the depth frame picked here.
    const tracker::DepthFrame* depth = hasImagePair(frameSet)
                                           ? frameSet.images[0]->getDepthFrame().get()
                                           : frames[0]->depthFrame.get();
    if (!depth) return;
    for (tracker::Feature& feature : features) {
      if (feature.cameras[0] != 0) continue;
      feature.depth = depth->getDistance(cv::Point2f(feature.pixels[0][0], feature.pixels[0][1]));
    }
  }

  void setDebugVisualizer(DebugVisualizer* visualizer) override { debugVisualizer_ = visualizer; }

 private:
  const Parameters& parameters_;
  // Null until computeStereoDepth first meets a frame set without an image pair.
  std::unique_ptr<tracker::StereoDepthEstimator> stereoDepthEstimator_;
  DebugVisualizer* debugVisualizer_ = nullptr;
  // The colours addDepthFrame writes, reused.
  util::ColorList colors_;
  // Work buffer lent to preprocessLidarScan, kept as a member so its storage can be reused from
  // scan to scan.
  std::vector<LidarPoint> lidarWork_;
  std::vector<tracker::Frame*> frames_;
};

}  // namespace

std::unique_ptr<PointCloudInput> PointCloudInput::create(const Parameters& parameters) {
  return std::make_unique<PointCloudInputImpl>(parameters);
}

void projectMapPointsToCameras(const StateView& view,
                               const std::vector<tracker::Frame*>& frames,
                               const std::vector<Eigen::Vector3d>& mapPoints,
                               std::vector<std::vector<Eigen::Vector2f>>& out) {
  out.resize(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::vector<Eigen::Vector2f>& pixels = out[i];
    // resize() leaves the lists that already existed untouched, so without this the pixels of an
    // earlier call would stay in front of the new ones.
    pixels.clear();
    const Eigen::Matrix4d worldToCamera = view.worldToCamera(frames[i]->getImuToCamera());
    for (const Eigen::Vector3d& point : mapPoints) {
      Eigen::Vector2d pixel;
      const Eigen::Vector3d inCamera = (worldToCamera * point.homogeneous()).head<3>();
      if (frames[i]->camera->rayToPixel(inCamera, pixel)) {
        pixels.push_back(pixel.cast<float>());
      } else {
        // The placeholder keeps the lists aligned with mapPoints: if the second of three points
        // fails, entry 1 is (-1, -1) and entry 2 still belongs to the third point. Image bounds
        // are not compared here, so a caller that needs them has to check the accepted pixels too.
        pixels.emplace_back(-1.0f, -1.0f);
      }
    }
  }
}

}  // namespace odometry
