#include "slam/key_frame_matcher.hpp"

#include "codegen/slam_feature_parameters.hpp"
#include "slam/camera_model.hpp"
#include "slam/orb_matcher.hpp"
#include "tracker/bucketed_feature_grid.hpp"
#include "tracker/match_selector.hpp"
#include "util/text.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>

// Bearings are filed by their stereographic projection from the point behind the camera,
//   u = (bx / (1 + bz) + 1) / 2,  v = (by / (1 + bz) + 1) / 2,
// which maps the whole sphere but the backward pole onto the plane and keeps small circles
// circles: two bearings within a small angle land close together everywhere in the image
// hemisphere, so one grid lookup per feature finds the map points near its ray. Only bearings
// with (u, v) in the unit square are filed; that takes every bearing in front of the camera.

namespace slam {

namespace {

constexpr double kPi = 3.14159265358979323846;
// A map point this close to the camera centre has no direction.
constexpr float kMinSquaredDistance = 1e-12f;
// Bearings nearer than this to straight behind the camera have no stereographic image.
constexpr float kMinStereographicDenominator = 1e-6f;
constexpr std::size_t kMaxDescriptorWords = 8;

// The stereographic (u, v) of a unit bearing; false when it falls outside the unit square.
bool stereographic(const Eigen::Vector3f& bearing, float& u, float& v) {
  const float denominator = 1.0f + bearing.z();
  if (!(denominator >= kMinStereographicDenominator)) return false;
  u = (bearing.x() / denominator + 1.0f) / 2.0f;
  v = (bearing.y() / denominator + 1.0f) / 2.0f;
  return u >= 0.0f && u < 1.0f && v >= 0.0f && v < 1.0f;
}

// A descriptor's bytes as 64-bit words (the records store them unaligned).
void copyWords(const MapPointDescriptor& descriptor,
               std::array<std::uint64_t, kMaxDescriptorWords>& words) {
  words.fill(0);
  std::memcpy(words.data(), descriptor.data(), descriptor.size());
}

class KeyFrameMatcherImpl final : public KeyFrameMatcher {
 public:
  explicit KeyFrameMatcherImpl(const odometry::SlamFeatureParameters& parameters)
      : cosRadius_(std::cos(parameters.reprojectionInlinerThresholdDegrees * kPi / 180.0)),
        sinRadius_(
            std::sqrt(1.0f - static_cast<float>(cosRadius_) * static_cast<float>(cosRadius_))),
        orbMatcher_(OrbMatcher::create(parameters)),
        selector_(tracker::MatchSelector::create()) {
    // The search radius sizes the bearing grid's cells.
    if (!(sinRadius_ > 0.0f)) {
      throw std::runtime_error(util::format(
          "reprojectionInlinerThresholdDegrees %g gives no search radius; it must lie strictly "
          "between 0 and 180 degrees",
          parameters.reprojectionInlinerThresholdDegrees));
    }
  }

  const std::vector<cv::DMatch>& match(const Map& map,
                                       const KeyFrame& keyFrame,
                                       const Camera& camera,
                                       const std::vector<std::int32_t>& mapPointIds,
                                       const std::vector<MatchFeature>& features,
                                       const Filter& filter,
                                       bool oneToOne) override {
    selector_->clear();
    const util::RigidPose cameraFromMap = camera.pose * keyFrame.pose.inverse();
    fileMapPoints(map, cameraFromMap, mapPointIds, filter);
    if (!ids_.empty()) {
      grid_.rebuildIndex();
      matchFeatures(map, camera, features);
    }
    const std::vector<tracker::MatchCandidate>& selected =
        oneToOne ? selector_->selectOneToOne() : selector_->sortByDistance();
    matches_.clear();
    for (const tracker::MatchCandidate& candidate : selected) {
      matches_.emplace_back(
          candidate.queryIndex, candidate.candidateIndex, candidate.tag, candidate.distance);
    }
    return matches_;
  }

  cv::Mat debugImage(const cv::Mat& image) const override { return image.clone(); }

 private:
  // Files every usable map point by the stereographic image of its bearing from the camera.
  void fileMapPoints(const Map& map,
                     const util::RigidPose& cameraFromMap,
                     const std::vector<std::int32_t>& mapPointIds,
                     const Filter& filter) {
    grid_.reset(1, 1, sinRadius_ / 2.0f);
    ids_.clear();
    bearings_.clear();
    for (const std::int32_t id : mapPointIds) {
      const MapPoint& mapPoint = map.mapPoint(id, true);
      if (!map.hasDescriptors(id) || !filter(mapPoint)) continue;
      const Eigen::Vector3d position = cameraFromMap.orientation * mapPoint.position;
      const Eigen::Vector3f point = (position + cameraFromMap.position).cast<float>();
      const float squaredNorm = point.squaredNorm();
      if (squaredNorm < kMinSquaredDistance) continue;
      const Eigen::Vector3f bearing = point / std::sqrt(squaredNorm);
      float u = 0.0f;
      float v = 0.0f;
      if (!stereographic(bearing, u, v)) continue;
      grid_.add(ids_.size(), u, v);
      ids_.push_back(id);
      bearings_.push_back(bearing);
    }
  }

  // Offers the selector, for each feature, the filed map point nearest by descriptor among those
  // within the search radius of the feature's ray whose scale and viewing direction fit.
  void matchFeatures(const Map& map,
                     const Camera& camera,
                     const std::vector<MatchFeature>& features) {
    const float maxDistance = orbMatcher_->maxDescriptorDistance(map);
    const double cosView = std::cos(orbMatcher_->maxViewAngleDegrees() * kPi / 180.0);
    const double maxLogScale = std::log(orbMatcher_->maxScaleRatio());
    const std::size_t words = map.descriptorSize() / sizeof(std::uint64_t);

    for (std::size_t i = 0; i < features.size(); ++i) {
      const MatchFeature& feature = features[i];
      if (!feature.descriptor) continue;
      const MapPointDescriptor& own = *feature.descriptor;
      Eigen::Vector2f modelPixel;
      Eigen::Vector2d normalized;
      if (!camera.model->undistort(Eigen::Vector2f(feature.x, feature.y), modelPixel) ||
          !camera.model->unproject(modelPixel, normalized)) {
        continue;
      }
      const Eigen::Vector3f bearing =
          Eigen::Vector3d(normalized.x(), normalized.y(), 1.0).normalized().cast<float>();
      float u = 0.0f;
      float v = 0.0f;
      if (!stereographic(bearing, u, v)) continue;
      grid_.findNearby(nearby_, u, v);
      copyWords(own, ownWords_);
      const Eigen::Vector3f ownDirection = own.viewDirection();
      const float ownLogScale = own.logScale();

      for (const std::size_t k : nearby_) {
        if (cosRadius_ > static_cast<double>(bearing.dot(bearings_[k]))) continue;
        bool compared = false;
        float best = 0.0f;
        for (const MapPointDescriptor descriptor : map.descriptors(ids_[k])) {
          const float logScale = descriptor.logScale();
          if (ownLogScale != -1.0f && logScale != -1.0f &&
              std::abs(ownLogScale - logScale) > maxLogScale) {
            continue;
          }
          // Opposite or unknown (zero) directions are no evidence against the match.
          const float alignment = ownDirection.dot(descriptor.viewDirection());
          if (alignment > 0.0f && alignment < cosView) continue;
          copyWords(descriptor, otherWords_);
          const float distance =
              orbMatcher_->descriptorDistance(ownWords_.data(), otherWords_.data(), words);
          best = compared ? std::min(best, distance) : distance;
          compared = true;
        }
        if (compared && best <= maxDistance) {
          selector_->add({static_cast<std::int32_t>(i), ids_[k], -1, best});
        }
      }
    }
  }

  const double cosRadius_;
  const float sinRadius_;
  const std::unique_ptr<OrbMatcher> orbMatcher_;
  const std::unique_ptr<tracker::MatchSelector> selector_;
  // Rebuilt by every call; kept to reuse their storage.
  tracker::BucketedFeatures grid_;
  std::vector<std::int32_t> ids_;
  std::vector<Eigen::Vector3f> bearings_;
  std::vector<std::size_t> nearby_;
  std::array<std::uint64_t, kMaxDescriptorWords> ownWords_{};
  std::array<std::uint64_t, kMaxDescriptorWords> otherWords_{};
  std::vector<cv::DMatch> matches_;
};

}  // namespace

std::unique_ptr<KeyFrameMatcher> KeyFrameMatcher::create(
    const odometry::SlamFeatureParameters& parameters) {
  return std::make_unique<KeyFrameMatcherImpl>(parameters);
}

}  // namespace slam
