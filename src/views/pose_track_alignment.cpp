/*
 * Fits the requested pose tracks onto an anchor track, one at a time, with a turn about z and a
 * shift. Anchor samples are paired by time with samples of the track, both point sets are centred
 * on their means, and the yaw between them is averaged over the pairs. The result is applied in
 * place to the whole track, including samples outside the shared time span.
 */
#include "views/pose_track_alignment.hpp"

#include "util/pose_math.hpp"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace api {

namespace {

Eigen::Vector3d positionOf(const quillmere::Pose& pose) {
  return {pose.position.x, pose.position.y, pose.position.z};
}

// The yaw that turns the centred `source` points onto the centred `target` points: the mean of
// the unit complex ratios target / source of their x-y parts. Pairs with a zero point give a
// non-finite ratio and are left out; without any ratio the yaw is 0.
double yawBetween(const std::vector<Eigen::Vector3d>& source,
                  const std::vector<Eigen::Vector3d>& target) {
  // With s = (1, 0) and d = (0, 1) the ratio is 0 + 1i, so the yaw is pi / 2. Scaling each ratio
  // to length 1 gives near and far pairs the same weight, and averaging the ratios instead of
  // angles avoids the jump at pi.
  double sumReal = 0.0;
  double sumImaginary = 0.0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const Eigen::Vector3d& s = source[i];
    const Eigen::Vector3d& d = target[i];
    const double norm = s.x() * s.x() + s.y() * s.y();
    double real = (s.x() * d.x() + s.y() * d.y()) / norm;
    double imaginary = (s.x() * d.y() - s.y() * d.x()) / norm;
    const double magnitude = std::hypot(real, imaginary);
    real /= magnitude;
    imaginary /= magnitude;
    if (!std::isfinite(real) || !std::isfinite(imaginary)) continue;
    sumReal += real;
    sumImaginary += imaginary;
    ++count;
  }
  if (count == 0) return 0.0;
  return std::atan2(sumImaginary / count, sumReal / count);
}

// Both tracks must be non-empty and sorted by time: front() and back() give their spans, and `i`
// only moves forward. With an anchor over 0 to 10 s and a track over 4 to 20 s, only anchor
// samples between 4 and 10 s are paired.
void alignTrack(std::vector<quillmere::Pose>& track, const std::vector<quillmere::Pose>& anchor) {
  const double start = std::max(anchor.front().time, track.front().time);
  const double end = std::min(anchor.back().time, track.back().time);
  std::vector<Eigen::Vector3d> source;
  std::vector<Eigen::Vector3d> target;
  std::size_t i = 0;
  for (const quillmere::Pose& a : anchor) {
    while (a.time > track[i].time && i + 1 < track.size()) ++i;
    if (start < a.time && a.time < end) {
      source.push_back(positionOf(track[i]));
      target.push_back(positionOf(a));
    }
  }
  if (source.empty()) return;

  Eigen::Vector3d sourceCentre = Eigen::Vector3d::Zero();
  Eigen::Vector3d targetCentre = Eigen::Vector3d::Zero();
  for (std::size_t k = 0; k < source.size(); ++k) {
    sourceCentre += source[k];
    targetCentre += target[k];
  }
  sourceCentre /= static_cast<double>(source.size());
  targetCentre /= static_cast<double>(target.size());
  for (std::size_t k = 0; k < source.size(); ++k) {
    source[k] -= sourceCentre;
    target[k] -= targetCentre;
  }
  const double yaw = yawBetween(source, target);
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  rotation.topLeftCorner<2, 2>() << std::cos(yaw), -std::sin(yaw), std::sin(yaw), std::cos(yaw);

  // With centres (1, 0) and (5, 5) and a yaw of 90 degrees, a sample at (2, 0) goes to (5, 6).
  for (quillmere::Pose& pose : track) {
    const Eigen::Vector3d moved = rotation * (positionOf(pose) - sourceCentre) + targetCentre;
    pose.position = {moved.x(), moved.y(), moved.z()};
    const quillmere::Quaternion& q = pose.orientation;
    const Eigen::Vector4d wxyz(q.w, q.x, q.y, q.z);
    if (wxyz.isZero(0.0)) continue;
    const Eigen::Vector4d turned = util::rotationMatrixToQuaternion(
        rotation * util::quaternionToRotationMatrix(wxyz.normalized()));
    pose.orientation = {turned[1], turned[2], turned[3], turned[0]};
  }
}

}  // namespace

void alignPoseTracks(PoseTracks& tracks, const TrackAlignment& request) {
  const std::vector<quillmere::Pose>& anchor = tracks.at(request.anchor);
  if (anchor.empty()) return;
  // `anchor` refers into this same map, so skipping its id also keeps it fixed while the others
  // are fitted.
  for (auto& [id, track] : tracks) {
    if (id == request.anchor || track.empty()) continue;
    if (std::find(request.others.begin(), request.others.end(), id) == request.others.end()) {
      continue;
    }
    alignTrack(track, anchor);
  }
}

}  // namespace api
