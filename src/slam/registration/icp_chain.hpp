#pragma once

#include "slam/registration/modules.hpp"

#include <memory>
#include <vector>

namespace registration {

// An iterative-closest-point chain: the modules it runs, in the order it runs them. Each run
// filters copies of both clouds, indexes the reference with the matcher, then repeats: move the
// reading by the current transform, match, weigh the matches, minimise, check, until a checker
// ends the iterations. The iterations work about the filtered reference's centroid, so the
// minimiser's covariance describes the transform in that frame (translation apart from the
// rotation's lever arm). Used by one thread at a time (its modules keep per-run state).
struct IcpChain {
  std::vector<std::shared_ptr<DataPointsFilter>> readingDataPointsFilters;
  std::vector<std::shared_ptr<DataPointsFilter>> referenceDataPointsFilters;
  std::vector<std::shared_ptr<Transformation>> transformations;
  std::shared_ptr<Matcher> matcher;
  std::vector<std::shared_ptr<OutlierFilter>> outlierFilters;
  std::shared_ptr<ErrorMinimizer> errorMinimizer;
  std::vector<std::shared_ptr<TransformationChecker>> transformationCheckers;
  std::shared_ptr<Inspector> inspector;

  // No data-points filters; "RigidTransformation", "KDTreeMatcher", "TrimmedDistOutlierFilter",
  // "PointToPlaneWithCovErrorMinimizer", "CounterTransformationChecker",
  // "DifferentialTransformationChecker" and "NullInspector", each with its default settings.
  void setDefault();

  // The product of the outlier filters' weights; 0 for points without a match.
  Eigen::VectorXf weighMatches(const DataPoints& reading,
                               const DataPoints& reference,
                               const Matches& matches) const;

  // The transform that moves `reading` onto `reference`, starting from `initial`. Throws
  // ConvergenceError when a checker's bound is passed or no match is left, TransformationError
  // when a transform goes bad, std::invalid_argument when the chain lacks a matcher, a minimiser
  // or a transformation, or a module lacks a descriptor it needs.
  Transform operator()(const DataPoints& reading,
                       const DataPoints& reference,
                       const Transform& initial = Transform::Identity());
};

}  // namespace registration
