/*
 * Pairs reading points with their nearest reference points through a k-d tree, then weighs the
 * pairs 0 or 1, by distance or by the angle between normals. A matcher needs init before
 * findClosests; the resulting Matches go to a filter's compute, with entry i standing for reading
 * point i throughout. An unmatched point carries kNone, and both filters leave its weight at 0.
 * Settings are read in the constructors, so unreadable text throws while the module is built.
 */
#include "slam/registration/matching.hpp"

#include "slam/registration/kd_tree.hpp"
#include "slam/registration/modules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace registration {

namespace {

class KdTreeMatcher final : public Matcher {
 public:
  explicit KdTreeMatcher(const ParameterReader& reader) : maxDistance_(reader.real("maxDist")) {
    // The negated comparison also turns away NaN, which a plain "< 0" test would let through.
    if (!(maxDistance_ >= 0.0f)) {
      throw std::invalid_argument("KDTreeMatcher needs maxDist of 0 or more, not " +
                                  parameterText(maxDistance_));
    }
  }

  // Replaces the tree of an earlier call. The ids found later are columns of this reference, so
  // the outlier filters must be given the same cloud.
  void init(const DataPoints& reference) override {
    tree_ = std::make_unique<KdTree>(reference.coordinates());
  }

  Matches findClosests(const DataPoints& reading) const override {
    if (!tree_) throw std::logic_error("KDTreeMatcher queried before init");
    Matches matches;
    matches.squaredDistances.setConstant(reading.size(), std::numeric_limits<float>::infinity());
    // Both arrays start as "no match", so the loop writes only the points for which the tree finds
    // something.
    matches.ids.setConstant(reading.size(), Matches::kNone);
    // The tree compares squared distances: maxDist 0.5 becomes 0.25. The default 1e+30 overflows
    // to infinity when squared, which leaves the search unbounded.
    const float maxSquared = maxDistance_ * maxDistance_;
    const auto coordinates = reading.coordinates();
    for (Eigen::Index i = 0; i < reading.size(); ++i) {
      std::uint32_t id = 0;
      float squared = 0.0f;
      if (tree_->nearest(coordinates.col(i), maxSquared, id, squared)) {
        matches.ids[i] = static_cast<int>(id);
        matches.squaredDistances[i] = squared;
      }
    }
    return matches;
  }

 private:
  const float maxDistance_;
  std::unique_ptr<KdTree> tree_;
};

class TrimmedDistOutlierFilter final : public OutlierFilter {
 public:
  explicit TrimmedDistOutlierFilter(const ParameterReader& reader) : ratio_(reader.real("ratio")) {
    if (!(ratio_ > 0.0f && ratio_ <= 1.0f)) {
      throw std::invalid_argument("TrimmedDistOutlierFilter needs a ratio in (0, 1], not " +
                                  parameterText(ratio_));
    }
  }

  Eigen::VectorXf compute(const DataPoints&,
                          const DataPoints&,
                          const Matches& matches) const override {
    const Eigen::Index count = matches.squaredDistances.size();
    Eigen::VectorXf weights = Eigen::VectorXf::Zero(count);
    if (count == 0) return weights;
    std::vector<float> sorted(matches.squaredDistances.data(),
                              matches.squaredDistances.data() + count);
    // With ratio 0.85 and 10 entries, 8.5 rounds up to 9, so limit points at index 8, the ninth
    // smallest distance. A ratio of at most 1 keeps that index inside the array.
    const auto kept = std::max<std::size_t>(
        1, static_cast<std::size_t>(std::ceil(static_cast<double>(ratio_) * count)));
    const auto limit = sorted.begin() + static_cast<std::ptrdiff_t>(kept - 1);
    // Puts the limit distance in its place without a full sort. It reorders, so it works on a
    // copy; matches must stay in reading order.
    std::nth_element(sorted.begin(), limit, sorted.end());
    for (Eigen::Index i = 0; i < count; ++i) {
      // The id is tested too, because an unmatched point's infinite distance would pass "<=" when
      // the limit itself is infinite.
      if (matches.ids[i] != Matches::kNone && matches.squaredDistances[i] <= *limit) {
        weights[i] = 1.0f;
      }
    }
    return weights;
  }

 private:
  const float ratio_;
};

class SurfaceNormalOutlierFilter final : public OutlierFilter {
 public:
  // The cosine falls as the angle grows from 0 to pi, so "within maxAngle" becomes "cosine at
  // least minCosine_", with no acos per pair. The default 0.785398 gives about 0.7071.
  explicit SurfaceNormalOutlierFilter(const ParameterReader& reader)
      : minCosine_(std::cos(reader.real("maxAngle"))) {}

  Eigen::VectorXf compute(const DataPoints& reading,
                          const DataPoints& reference,
                          const Matches& matches) const override {
    const auto readingNormals = reading.descriptor("normals");
    const auto referenceNormals = reference.descriptor("normals");
    Eigen::VectorXf weights = Eigen::VectorXf::Zero(matches.ids.size());
    for (Eigen::Index i = 0; i < matches.ids.size(); ++i) {
      if (matches.ids[i] == Matches::kNone) continue;
      const Eigen::Vector3f a = readingNormals.col(i);
      const Eigen::Vector3f b = referenceNormals.col(matches.ids[i]);
      const float norms = a.norm() * b.norm();
      // Scaling the bound by both lengths spares normalising: (0, 0, 2) and (0, 0, -1) give |-2|
      // >= 0.7071 * 2, so weight 1. Without the norms test a zero normal would pass as 0 >= 0.
      if (norms > 0.0f && std::abs(a.dot(b)) >= minCosine_ * norms) weights[i] = 1.0f;
    }
    return weights;
  }

 private:
  const float minCosine_;
};

}  // namespace

std::unique_ptr<Matcher> buildKdTreeMatcher(const ModuleParameters& parameters) {
  return std::make_unique<KdTreeMatcher>(
      ParameterReader("KDTreeMatcher", parameters, {{"maxDist", "1e+30"}}));
}

std::unique_ptr<OutlierFilter> buildTrimmedDistOutlierFilter(const ModuleParameters& parameters) {
  return std::make_unique<TrimmedDistOutlierFilter>(
      ParameterReader("TrimmedDistOutlierFilter", parameters, {{"ratio", "0.85"}}));
}

std::unique_ptr<OutlierFilter> buildSurfaceNormalOutlierFilter(const ModuleParameters& parameters) {
  return std::make_unique<SurfaceNormalOutlierFilter>(
      ParameterReader("SurfaceNormalOutlierFilter", parameters, {{"maxAngle", "0.785398"}}));
}

}  // namespace registration
