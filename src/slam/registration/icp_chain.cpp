/*
 * Aligns a reading cloud to a reference by repeated matching and minimising, with the work done by
 * exchangeable modules. The reference is filtered, centred and indexed once; each pass then moves
 * the filtered reading by the whole current transform, weighs its matches, packs the usable pairs
 * and multiplies the minimiser's step onto that transform. The loop therefore runs in a centred
 * frame, and the shift is undone only in the returned transform. Stage timers report to the
 * inspector along the way.
 */
#include "slam/registration/icp_chain.hpp"

#include "slam/registration/registry.hpp"

#include <chrono>

namespace registration {

namespace {

// Times one stage into the inspector.
class StageTimer {
 public:
  // Keeps the inspector by reference and the stage name by pointer, so both must outlive the
  // timer; the callers pass string literals.
  StageTimer(Inspector& inspector, const char* stage)
      : inspector_(inspector), stage_(stage), start_(std::chrono::steady_clock::now()) {}
  // Reporting from the destructor records the time even when the stage leaves by an exception.
  ~StageTimer() {
    const std::chrono::duration<double, std::milli> elapsed =
        std::chrono::steady_clock::now() - start_;
    inspector_.addTiming(stage_, elapsed.count());
  }
  // A copy would report the same stage a second time.
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

 private:
  Inspector& inspector_;
  const char* stage_;
  std::chrono::steady_clock::time_point start_;
};

// Packs the pairs of positive weight into consecutive columns. Without "normals" on the reference,
// `referenceNormals` stays empty, which the point-to-plane minimiser detects by its column count.
MatchedPoints gatherPairs(const DataPoints& reading,
                          const DataPoints& reference,
                          const Matches& matches,
                          const Eigen::VectorXf& weights) {
  Eigen::Index count = 0;
  // This test must agree with the one in the copying loop, since it sizes the matrices that loop
  // fills. A NaN weight fails both.
  for (Eigen::Index i = 0; i < weights.size(); ++i) count += weights[i] > 0.0f ? 1 : 0;
  const bool withNormals = reference.hasDescriptor("normals");
  MatchedPoints pairs;
  pairs.reading.resize(3, count);
  pairs.reference.resize(3, count);
  pairs.weights.resize(count);
  if (withNormals) pairs.referenceNormals.resize(3, count);
  const Eigen::MatrixXf normals =
      withNormals ? Eigen::MatrixXf(reference.descriptor("normals")) : Eigen::MatrixXf();
  Eigen::Index next = 0;
  for (Eigen::Index i = 0; i < weights.size(); ++i) {
    if (!(weights[i] > 0.0f)) continue;
    // Points without a match carry weight 0 from weighMatches and were skipped above, so kNone is
    // not used as a column number here.
    const int id = matches.ids[i];
    pairs.reading.col(next) = reading.features.col(i).head<3>();
    pairs.reference.col(next) = reference.features.col(id).head<3>();
    if (withNormals) pairs.referenceNormals.col(next) = normals.col(id);
    pairs.weights[next] = weights[i];
    ++next;
  }
  return pairs;
}

Transform translation(const Eigen::Vector3f& offset) {
  Transform transform = Transform::Identity();
  transform.topRightCorner<3, 1>() = offset;
  return transform;
}

}  // namespace

void IcpChain::setDefault() {
  readingDataPointsFilters.clear();
  referenceDataPointsFilters.clear();
  transformations = {makeTransformation("RigidTransformation")};
  matcher = makeMatcher("KDTreeMatcher");
  outlierFilters = {makeOutlierFilter("TrimmedDistOutlierFilter")};
  // This minimiser throws without reference normals, and the default chain has no filter that adds
  // them: the reference must bring "normals", or a reference filter must compute them.
  errorMinimizer = makeErrorMinimizer("PointToPlaneWithCovErrorMinimizer");
  transformationCheckers = {makeTransformationChecker("CounterTransformationChecker"),
                            makeTransformationChecker("DifferentialTransformationChecker")};
  inspector = makeInspector("NullInspector");
}

Eigen::VectorXf IcpChain::weighMatches(const DataPoints& reading,
                                       const DataPoints& reference,
                                       const Matches& matches) const {
  // Starting from ones makes an empty filter list weigh the matches equally.
  Eigen::VectorXf weights = Eigen::VectorXf::Ones(matches.ids.size());
  for (Eigen::Index i = 0; i < weights.size(); ++i) {
    if (matches.ids[i] == Matches::kNone) weights[i] = 0.0f;
  }
  for (const auto& filter : outlierFilters) {
    // Weights multiply, so 0.5 from one filter and 0.4 from the next leave 0.2, and a match one
    // filter sets to 0 is not revived by a later one.
    weights.array() *= filter->compute(reading, reference, matches).array();
  }
  return weights;
}

Transform IcpChain::operator()(const DataPoints& reading,
                               const DataPoints& reference,
                               const Transform& initial) {
  if (!matcher || !errorMinimizer || transformations.empty() || !inspector) {
    throw std::invalid_argument(
        "the chain needs a matcher, a minimizer, a transformation and an "
        "inspector");
  }
  DataPoints filteredReference = reference;
  for (const auto& filter : referenceDataPointsFilters) filter->filter(filteredReference);
  // Checked after filtering, because the filters may drop points and the mean below needs at least
  // one.
  if (filteredReference.size() == 0) throw ConvergenceError("the reference has no points");
  // Working about the reference's centroid keeps rotation and translation apart in the steps.
  const Eigen::Vector3f centroid = filteredReference.coordinates().rowwise().mean();
  // Has to precede the matcher's init, so that the index holds centred points. Normals are
  // unaffected by a shift.
  filteredReference.coordinates().colwise() -= centroid;
  {
    StageTimer timer(*inspector, "matcher initialization");
    matcher->init(filteredReference);
  }
  DataPoints filteredReading = reading;
  for (const auto& filter : readingDataPointsFilters) filter->filter(filteredReading);

  // The reading keeps its own coordinates and the shift enters through the transform: with the
  // centroid at (10, 0, 0) and an identity start, a reading point at (10.5, 0, 0) is matched from
  // (0.5, 0, 0).
  Transform current = translation(-centroid) * initial;
  for (const auto& checker : transformationCheckers) checker->init(current);
  std::size_t iterations = 0;
  for (bool iterate = true; iterate; ++iterations) {
    // Starts again from the unmoved reading because `current` is the accumulated transform, not
    // the last step.
    DataPoints moved = filteredReading;
    for (const auto& transformation : transformations) {
      moved = transformation->compute(moved, current);
    }
    Matches matches;
    {
      StageTimer timer(*inspector, "matching");
      matches = matcher->findClosests(moved);
    }
    Eigen::VectorXf weights;
    {
      StageTimer timer(*inspector, "outlier filtering");
      weights = weighMatches(moved, filteredReference, matches);
    }
    if (!(weights.array() > 0.0f).any()) throw ConvergenceError("no match left to minimize");
    {
      StageTimer timer(*inspector, "error minimization");
      // The step was solved for points already moved by `current`, so it goes on the left.
      current = errorMinimizer->compute(gatherPairs(moved, filteredReference, matches, weights)) *
                current;
    }
    // check() stands before `&& iterate` so that a checker still sees this transform after an
    // earlier one has ended the loop; the other order would short-circuit past it.
    for (const auto& checker : transformationCheckers) iterate = checker->check(current) && iterate;
  }
  // The count includes the final pass, so a run stopped at its first check reports 1.
  inspector->finish(iterations);
  return translation(centroid) * current;
}

}  // namespace registration
