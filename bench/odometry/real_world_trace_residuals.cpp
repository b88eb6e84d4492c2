/*
 * Collects the tracker's pixels while a run is in progress and afterwards measures how well they
 * agree with the simulator's true camera poses. The two add methods fill separate maps keyed by
 * frame set index, and print() joins them, so they may arrive in either order but must both
 * precede print(). It then slides a window along each track, fits one point per window and gathers
 * the deviations, once for camera 0 alone and once for both cameras.
 */
#include "real_world_trace_residuals.hpp"

#include "tracker/camera/camera.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame_set.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

namespace {

struct CameraView {
  Eigen::Matrix3d worldFromCamera;
  Eigen::Vector3d centre;
  const tracker::Camera* camera;
  Eigen::Vector2d pixel;
};

// Pixel residuals of `point` (world) in `views`; false where a view cannot see it.
bool reproject(const std::vector<CameraView>& views,
               const Eigen::Vector3d& point,
               Eigen::VectorXd& residual) {
  residual.resize(2 * static_cast<Eigen::Index>(views.size()));
  for (std::size_t i = 0; i < views.size(); ++i) {
    const Eigen::Vector3d inCamera =
        views[i].worldFromCamera.transpose() * (point - views[i].centre);
    Eigen::Vector2d pixel;
    // The depth test comes first because a point behind the camera has no valid pixel. On false,
    // `residual` is only partly filled and must not be read.
    if (inCamera.z() <= 0.0 || !views[i].camera->rayToPixel(inCamera, pixel)) return false;
    residual.segment<2>(2 * static_cast<Eigen::Index>(i)) = views[i].pixel - pixel;
  }
  return true;
}

// The sum of squared pixel residuals of the point that fits `views` best: the rays' closest
// point, refined by Gauss-Newton in pixels. None when the rays do not meet in front.
std::optional<double> fitResidual(const std::vector<CameraView>& views) {
  Eigen::Matrix3d normal = Eigen::Matrix3d::Zero();
  Eigen::Vector3d right = Eigen::Vector3d::Zero();
  for (const CameraView& view : views) {
    Eigen::Vector3d ray;
    if (!view.camera->pixelToRay(view.pixel, ray)) return std::nullopt;
    const Eigen::Vector3d direction = (view.worldFromCamera * ray).normalized();
    // Projects out the part along the ray, so the sum measures squared distance to each ray. A ray
    // along z gives diag(1, 1, 0): it constrains x and y but leaves depth to the other views.
    const Eigen::Matrix3d across = Eigen::Matrix3d::Identity() - direction * direction.transpose();
    normal += across;
    right += across * view.centre;
  }
  Eigen::Vector3d point = normal.ldlt().solve(right);
  Eigen::VectorXd residual;
  if (!point.allFinite() || !reproject(views, point, residual)) return std::nullopt;
  constexpr int kSteps = 5;
  constexpr double kDelta = 1e-6;  // metres
  for (int step = 0; step < kSteps; ++step) {
    Eigen::MatrixXd jacobian(residual.size(), 3);
    for (int axis = 0; axis < 3; ++axis) {
      Eigen::Vector3d moved = point;
      moved(axis) += kDelta;
      Eigen::VectorXd shifted;
      // A nudged point that leaves any view discards the whole window, whereas a failing candidate
      // below merely ends the refinement at the last accepted point.
      if (!reproject(views, moved, shifted)) return std::nullopt;
      // The residual is measured minus predicted, so this order gives the derivative of the
      // prediction, and the solved step is added to the point. A prediction moving from 100 to
      // 100.0005 px yields 500 px per metre.
      jacobian.col(axis) = (residual - shifted) / kDelta;
    }
    const Eigen::Vector3d candidate = point + jacobian.colPivHouseholderQr().solve(residual);
    Eigen::VectorXd next;
    // Only a strictly smaller sum is accepted, so the result is never worse than the starting
    // point.
    if (!candidate.allFinite() || !reproject(views, candidate, next) ||
        next.squaredNorm() >= residual.squaredNorm()) {
      break;
    }
    point = candidate;
    residual = next;
  }
  return residual.squaredNorm();
}

// Quantiles rather than a pooled deviation: a stereo mismatch's window alone outweighs the rest.
struct Deviations {
  std::vector<double> each;

  void add(double squaredSum, std::size_t rows) {
    // Three degrees of freedom go to the fitted point, so `rows` must exceed 3. Four views give 8
    // rows, and a squared sum of 5 is then a deviation of 1 px.
    each.push_back(std::sqrt(squaredSum / (static_cast<double>(rows) - 3.0)));
  }

  void print(const char* name) {
    if (each.empty()) {
      std::printf("  %s: no windows\n", name);
      return;
    }
    std::sort(each.begin(), each.end());
    const auto at = [&](double share) {
      // Rounds down without interpolating: of 10 sorted values, 0.5 picks index 5 and 0.9 index 9.
      return each[std::min(each.size() - 1, static_cast<std::size_t>(share * each.size()))];
    };
    std::printf("  %s: %zu windows, deviation px median %.3f (quartiles %.3f %.3f, 90 %% %.3f)\n",
                name,
                each.size(),
                at(0.5),
                at(0.25),
                at(0.75),
                at(0.9));
  }
};

}  // namespace

void TrackResidualRecorder::addTrackedFrame(const odometry::StateView&,
                                            const tracker::FrameSet& frameSet,
                                            double) {
  frameNumbers_[frameSet.frameIndex] = frameSet.number;
}

void TrackResidualRecorder::addTrackerFeatures(const std::vector<tracker::Feature>& features) {
  for (const tracker::Feature& feature : features) {
    if (feature.id < 0) continue;
    for (int view = 0; view < 2; ++view) {
      // Entries are created only for a view that passes, so every stored track has at least one
      // observation in its frame.
      if (feature.cameras[view] < 0 || !tracker::Feature::isTracked(feature.status[view])) continue;
      views_[feature.frameIndex][feature.id].push_back(
          {feature.cameras[view],
           Eigen::Vector2d(feature.pixels[view][0], feature.pixels[view][1])});
    }
  }
}

void TrackResidualRecorder::print(const sim::Simulator& simulator,
                                  double settled,
                                  std::size_t window) const {
  // The views below hold raw pointers to these cameras, so the vector must outlive every fit.
  std::vector<std::unique_ptr<tracker::Camera>> cameras;
  for (int i = 0; i < 2; ++i) {
    const api::CameraCalibration rig = simulator.rigCalibration(i);
    const std::unique_ptr<util::Bitmap> probe = simulator.renderImage(0, i);
    cameras.push_back(
        tracker::Camera::build(rig.modelParameters, probe->getWidth(), probe->getHeight()));
  }
  // Per track, its frames in order with their views.
  std::map<int, std::vector<std::pair<int, const std::vector<Observation>*>>> tracks;
  for (const auto& [frameIndex, byTrack] : views_) {
    const auto number = frameNumbers_.find(frameIndex);
    if (number == frameNumbers_.end()) continue;
    for (const auto& [id, observations] : byTrack) {
      // Pointing into `views_` avoids copying the observations and stays valid because this method
      // leaves the map unchanged.
      tracks[id].emplace_back(number->second, &observations);
    }
  }
  Deviations first;
  Deviations both;
  constexpr std::size_t kMinFrames = 4;
  for (const auto& [id, frames] : tracks) {
    for (std::size_t end = kMinFrames - 1; end < frames.size(); ++end) {
      // Only the window's last frame is tested, so its earlier frames may lie before `settled`.
      if (simulator.frameTime(static_cast<std::size_t>(frames[end].first)) < settled) continue;
      std::vector<CameraView> own;
      std::vector<CameraView> all;
      // The min keeps the unsigned subtraction from wrapping: with a window of 20, end 3 starts at
      // 0 and end 25 at 6. Positions count the track's own frames, so gaps in tracking stretch the
      // time covered.
      for (std::size_t k = end + 1 - std::min(window, end + 1); k <= end; ++k) {
        const std::size_t frame = static_cast<std::size_t>(frames[k].first);
        for (const Observation& observation : *frames[k].second) {
          const Eigen::Matrix4d pose = sim::worldFromCamera(simulator, frame, observation.camera);
          const CameraView view{pose.topLeftCorner<3, 3>(),
                                pose.topRightCorner<3, 1>(),
                                cameras[static_cast<std::size_t>(observation.camera)].get(),
                                observation.pixel};
          all.push_back(view);
          if (observation.camera == 0) own.push_back(view);
        }
      }
      if (own.size() >= kMinFrames) {
        if (const auto squares = fitResidual(own)) first.add(*squares, 2 * own.size());
      }
      // Without a view from the second camera this fit would only repeat the one above.
      if (all.size() > own.size()) {
        if (const auto squares = fitResidual(all)) both.add(*squares, 2 * all.size());
      }
    }
  }
  std::printf("track residuals against the true poses, windows of up to %zu frames from %.1f s:\n",
              window,
              settled);
  first.print("first camera");
  both.print("both cameras");
}
