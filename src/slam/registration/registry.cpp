/*
 * Turns a module name and its text settings into a finished module. Each public function holds a
 * table of names and builder functions for one kind of module and passes it to the shared template
 * make, which picks the entry and calls its builder. The settings pass through untouched; the
 * builder interprets them, and what it throws reaches the caller. Nothing is cached, so each
 * successful call hands over a new module that the caller owns.
 */
#include "slam/registration/registry.hpp"

#include "slam/registration/data_points_filters.hpp"
#include "slam/registration/error_minimizers.hpp"
#include "slam/registration/matching.hpp"
#include "slam/registration/modules.hpp"
#include "slam/registration/performance_inspector.hpp"
#include "slam/registration/rigid_transformation.hpp"
#include "slam/registration/spectral_decomposition_filter.hpp"
#include "slam/registration/transformation_checkers.hpp"

#include <stdexcept>
#include <utility>

namespace registration {

namespace {

// A plain function pointer, so a builder can be listed only if it takes the settings alone and
// returns the module's base type.
template <typename Module>
using Builder = std::unique_ptr<Module> (*)(const ModuleParameters&);

// Scans the table in order and calls only the builder whose name matches in full, case included:
// "kdTreeMatcher" does not find "KDTreeMatcher". The text in kind serves the error message alone.
// Callers must spell out Module, since it cannot be deduced from a nested braced list.
template <typename Module>
std::unique_ptr<Module> make(const char* kind,
                             std::initializer_list<std::pair<const char*, Builder<Module>>> known,
                             const std::string& name,
                             const ModuleParameters& parameters) {
  for (const auto& [knownName, build] : known) {
    if (name == knownName) return build(parameters);
  }
  throw std::invalid_argument(std::string("no ") + kind + " named \"" + name + "\"");
}

}  // namespace

std::unique_ptr<DataPointsFilter> makeDataPointsFilter(const std::string& name,
                                                       const ModuleParameters& parameters) {
  // To add a filter, include its builder's header above and list it here; no other step registers
  // it.
  return make<DataPointsFilter>(
      "data-points filter",
      {{"OctreeGridDataPointsFilter", buildOctreeGridFilter},
       {"SurfaceNormalDataPointsFilter", buildSurfaceNormalFilter},
       {"ObservationDirectionDataPointsFilter", buildObservationDirectionFilter},
       {"OrientNormalsDataPointsFilter", buildOrientNormalsFilter},
       {"SpectralDecompositionDataPointsFilter", buildSpectralDecompositionFilter}},
      name,
      parameters);
}

std::unique_ptr<Matcher> makeMatcher(const std::string& name, const ModuleParameters& parameters) {
  // The name in this table selects the builder. The equal name the builder gives its
  // ParameterReader appears only in error messages, so a renaming has to touch both.
  return make<Matcher>("matcher", {{"KDTreeMatcher", buildKdTreeMatcher}}, name, parameters);
}

std::unique_ptr<OutlierFilter> makeOutlierFilter(const std::string& name,
                                                 const ModuleParameters& parameters) {
  // Makes one filter per call; a chain that combines distance and normal tests needs a call for
  // each.
  return make<OutlierFilter>("outlier filter",
                             {{"TrimmedDistOutlierFilter", buildTrimmedDistOutlierFilter},
                              {"SurfaceNormalOutlierFilter", buildSurfaceNormalOutlierFilter}},
                             name,
                             parameters);
}

std::unique_ptr<ErrorMinimizer> makeErrorMinimizer(const std::string& name,
                                                   const ModuleParameters& parameters) {
  return make<ErrorMinimizer>(
      "error minimizer",
      {{"PointToPlaneWithCovErrorMinimizer", buildPointToPlaneWithCovErrorMinimizer},
       {"PointToPointWithCovErrorMinimizer", buildPointToPointWithCovErrorMinimizer}},
      name,
      parameters);
}

std::unique_ptr<TransformationChecker> makeTransformationChecker(
    const std::string& name, const ModuleParameters& parameters) {
  return make<TransformationChecker>(
      "transformation checker",
      {{"CounterTransformationChecker", buildCounterTransformationChecker},
       {"DifferentialTransformationChecker", buildDifferentialTransformationChecker},
       {"BoundTransformationChecker", buildBoundTransformationChecker}},
      name,
      parameters);
}

std::unique_ptr<Transformation> makeTransformation(const std::string& name,
                                                   const ModuleParameters& parameters) {
  // This builder accepts no settings, so a non-empty parameters map throws even though the name is
  // known.
  return make<Transformation>(
      "transformation", {{"RigidTransformation", buildRigidTransformation}}, name, parameters);
}

std::unique_ptr<Inspector> makeInspector(const std::string& name,
                                         const ModuleParameters& parameters) {
  // The two entries differ in what they accept: "NullInspector" refuses every setting, while
  // "PerformanceInspector" takes its two print flags.
  return make<Inspector>(
      "inspector",
      {{"NullInspector", buildNullInspector}, {"PerformanceInspector", buildPerformanceInspector}},
      name,
      parameters);
}

}  // namespace registration
