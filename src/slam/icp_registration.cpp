/*
 * Prepares key-frame clouds and registers pairs of them with one ICP chain that the constructor
 * assembles from the settings. A prepared cloud stays in its key frame's frame, in the cache if
 * that is enabled, and a copy is moved for each request. run picks the error minimizer, lets the
 * chain align the reading, and judges the outcome by overlap and by the covariance this minimizer
 * holds afterwards. The chain's matcher and outlier filters serve both the alignment and the
 * overlap measurement, so changing their settings affects both.
 */
#include "slam/icp_registration.hpp"

#include "codegen/slam_icp_parameters.hpp"
#include "codegen/slam_map_parameters.hpp"
#include "slam/registration/icp_chain.hpp"
#include "slam/registration/registry.hpp"
#include "slam/types.hpp"
#include "tracker/point_cloud.hpp"
#include "util/diagnostics.hpp"

#include <Eigen/Eigenvalues>

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

namespace slam {

namespace {

using registration::DataPoints;
using registration::ModuleParameters;
using registration::parameterText;
using registration::Transform;

// Below this voxel edge (metres) clouds are not downsampled.
constexpr float kMinVoxelSize = 0.001f;
constexpr double kIdentityTolerance = 1e-12;

// Makes one module; a refused setting becomes a runtime error naming the key it came from.
template <typename Make>
auto module(const char* key, Make make) {
  // Only std::invalid_argument is translated; other exceptions pass through unchanged. The key
  // goes in front, so a refusal reads as `icpVoxelSize: ` followed by the module's reason.
  try {
    return make();
  } catch (const std::invalid_argument& error) {
    throw std::runtime_error(std::string(key) + ": " + error.what());
  }
}

// Lets keyFrameCloud hand out the prepared cloud untouched instead of sending it through a
// single-precision transformation that changes nothing.
bool isIdentity(const Eigen::Matrix4d& matrix) {
  for (int column = 0; column < 4; ++column) {
    for (int row = 0; row < 4; ++row) {
      const double x = matrix(row, column);
      const bool near = row == column
                            ? std::abs(x - 1.0) <= kIdentityTolerance * std::min(std::abs(x), 1.0)
                            : std::abs(x) <= kIdentityTolerance;
      if (!near) return false;
    }
  }
  return true;
}

// Keeps the points whose normal is not zero.
void removePointsWithoutNormals(DataPoints& cloud) {
  if (!cloud.hasDescriptor("normals")) {
    util::fatal("RemovePointsWithoutNormalsDataPointsFilter: normals not found in descriptors.");
  }
  const auto normals = cloud.descriptor("normals");
  std::vector<Eigen::Index> kept;
  kept.reserve(static_cast<std::size_t>(cloud.size()));
  for (Eigen::Index i = 0; i < cloud.size(); ++i) {
    if ((normals.col(i).array() != 0.0f).any()) kept.push_back(i);
  }
  cloud.keepColumns(kept);
}

// Holds the filters, the chain and the cache. Filters and minimizers that the settings do not ask
// for stay null, and the code that uses one first tests the same setting or the pointer.
class IcpRegistrationImpl final : public IcpRegistration {
 public:
  IcpRegistrationImpl(const odometry::SlamIcpParameters& parameters,
                      const odometry::SlamMapParameters& map)
      : p_(parameters),
        map_(map),
        needsNormals_(p_.icpPointToPlane || p_.icpMaxCorrespondenceAngle > 0) {
    using namespace registration;
    // The default chain filters nothing: clouds are prepared before they reach it.
    chain_.setDefault();
    if (p_.icpVoxelSize >= kMinVoxelSize) {
      octreeGrid_ = module("icpVoxelSize", [&] {
        return makeDataPointsFilter(
            "OctreeGridDataPointsFilter",
            {{"maxSizeByNode", parameterText(p_.icpVoxelSize)}, {"buildParallel", "0"}});
      });
    }
    if (p_.icpSpectralDecompositionEnabled) {
      spectralDecomposition_ = module("icpSpectralDecompositionEnabled", [&] {
        return makeDataPointsFilter(
            "SpectralDecompositionDataPointsFilter",
            {{"keepLabels", "0"}, {"keepLambdas", "0"}, {"keepTensors", "0"}});
      });
    }
    chain_.matcher = module("icpMaxCorrespondenceDistance", [&] {
      return makeMatcher("KDTreeMatcher",
                         {{"maxDist", parameterText(p_.icpMaxCorrespondenceDistance)}});
    });
    chain_.outlierFilters.clear();
    chain_.outlierFilters.push_back(module("icpOutlierRatio", [&] {
      return makeOutlierFilter("TrimmedDistOutlierFilter",
                               {{"ratio", parameterText(p_.icpOutlierRatio)}});
    }));
    // This filter compares normals, which is why a positive angle alone makes needsNormals_ true,
    // even with the point-to-point minimizer.
    if (p_.icpMaxCorrespondenceAngle > 0) {
      chain_.outlierFilters.push_back(module("icpMaxCorrespondenceAngle", [&] {
        return makeOutlierFilter("SurfaceNormalOutlierFilter",
                                 {{"maxAngle", parameterText(p_.icpMaxCorrespondenceAngle)}});
      }));
    }
    // Both point-to-plane variants are built up front because run chooses between them per call.
    // Point-to-point gets no 4 DoF variant, so minimizer4Dof_ stays null and run must not select
    // it.
    if (p_.icpPointToPlane) {
      minimizer4Dof_ =
          makeErrorMinimizer("PointToPlaneWithCovErrorMinimizer", {{"force4DOF", "1"}});
      minimizer6Dof_ =
          makeErrorMinimizer("PointToPlaneWithCovErrorMinimizer", {{"force4DOF", "0"}});
    } else {
      minimizer6Dof_ = makeErrorMinimizer("PointToPointWithCovErrorMinimizer");
    }
    // The counter caps the iterations, the differential checker ends them once the steps become
    // small, and the bound checker limits how far the result may stray from the start.
    chain_.transformationCheckers.clear();
    chain_.transformationCheckers.push_back(module("icpMaxIterations", [&] {
      return makeTransformationChecker(
          "CounterTransformationChecker",
          {{"maxIterationCount", parameterText(std::int64_t{p_.icpMaxIterations})}});
    }));
    chain_.transformationCheckers.push_back(
        module("icpEpsilonRotation, icpEpsilonTranslation", [&] {
          return makeTransformationChecker(
              "DifferentialTransformationChecker",
              {{"minDiffRotErr", parameterText(p_.icpEpsilonRotation)},
               {"minDiffTransErr", parameterText(p_.icpEpsilonTranslation)}});
        }));
    chain_.transformationCheckers.push_back(module("icpMaxRotation, icpMaxTranslation", [&] {
      return makeTransformationChecker(
          "BoundTransformationChecker",
          {{"maxRotationNorm", parameterText(p_.icpMaxRotation)},
           {"maxTranslationNorm", parameterText(p_.icpMaxTranslation)}});
    }));
    if (p_.icpDebug) {
      chain_.inspector =
          makeInspector("PerformanceInspector", {{"dumpPerfOnExit", "1"}, {"dumpStats", "1"}});
    }
    rigidTransformation_ = makeTransformation("RigidTransformation");
    if (p_.icpComputeNormals) {
      surfaceNormals_ = module("icpKnnNormalEstimation, icpNormalsMaxNeighbourDistance", [&] {
        return makeDataPointsFilter(
            "SurfaceNormalDataPointsFilter",
            {{"knn", parameterText(std::int64_t{p_.icpKnnNormalEstimation})},
             {"maxDist", parameterText(p_.icpNormalsMaxNeighbourDistance)}});
      });
      observationDirection_ = makeDataPointsFilter("ObservationDirectionDataPointsFilter");
      orientNormals_ = makeDataPointsFilter("OrientNormalsDataPointsFilter");
    }
  }

  // Takes one of three routes: spectral decomposition, estimating normals from the points, or
  // copying the source's normals when they are needed. An empty source has as many normals as
  // points, so it does not take the estimating route.
  DataPoints preparePointCloud(const tracker::PointCloud& source) override {
    const bool hasNormals = source.normals.size() == source.points.size();
    // The engine refuses these settings without pointCloudNormalsEnabled when it is built, so a
    // cloud lacking normals here is one bad input: it registers with nothing.
    if (needsNormals_ && !hasNormals && !p_.icpComputeNormals &&
        !p_.icpSpectralDecompositionEnabled) {
      return DataPoints::withNormals(0);
    }
    const auto count = static_cast<Eigen::Index>(source.points.size());
    DataPoints cloud = DataPoints::withNormals(count);
    for (Eigen::Index i = 0; i < count; ++i) {
      cloud.features.col(i).head<3>() = source.points[static_cast<std::size_t>(i)];
    }
    if (p_.icpSpectralDecompositionEnabled) {
      spectralDecomposition_->filter(cloud);
    } else if (needsNormals_ && p_.icpComputeNormals && !hasNormals) {
      // Thinning comes first, so `icpKnnNormalEstimation` counts neighbours among the thinned
      // points. Normals must exist before they can be oriented, and points left with a zero normal
      // are dropped last.
      downsample(cloud);
      observationDirection_->filter(cloud);
      surfaceNormals_->filter(cloud);
      orientNormals_->filter(cloud);
      removePointsWithoutNormals(cloud);
    } else {
      // Needing normals here implies that the source has one per point, because the earlier routes
      // took every other case; the index below therefore stays in range.
      if (needsNormals_) {
        auto normals = cloud.descriptor("normals");
        for (Eigen::Index i = 0; i < count; ++i) {
          normals.col(i) = source.normals[static_cast<std::size_t>(i)];
        }
      }
      downsample(cloud);
    }
    return cloud;
  }

  DataPoints keyFrameCloud(const KeyFrame& keyFrame, const util::RigidPose& pose) override {
    if (!keyFrame.pointCloud) return DataPoints();
    // This is a copy, so the move below leaves the cached cloud in its key frame's frame.
    DataPoints cloud = cachedCloud(keyFrame);
    if (isIdentity(pose.toMatrix())) return cloud;
    if (!applyTransformation(cloud, pose)) return DataPoints();
    return cloud;
  }

  bool applyTransformation(DataPoints& cloud, const util::RigidPose& pose) override {
    return applyTransform(cloud, pose.toMatrix().cast<float>());
  }

  void downsample(DataPoints& cloud) override {
    if (octreeGrid_ && cloud.size() > 0) octreeGrid_->filter(cloud);
  }

  // `correction` is written once the chain has converged, before the acceptance tests, so after a
  // false result it may hold a rejected correction or still its old value.
  bool run(const DataPoints& reference,
           const DataPoints& reading,
           util::RigidPose& correction,
           bool force4Dof,
           const char* label,
           float minOverlapRatio,
           float minCovarianceRatio) override {
    if (force4Dof && !p_.icpPointToPlane) {
      util::warn("4 DoF is not available for point to point point ICP, using 6DoF.\n");
    }
    // Set on every call, since the choice may differ from the last one; covarianceRatio reads the
    // covariance from this same minimizer.
    chain_.errorMinimizer = force4Dof && p_.icpPointToPlane ? minimizer4Dof_ : minimizer6Dof_;
    if (reference.size() < p_.icpMinPoints || reading.size() < p_.icpMinPoints) return false;
    try {
      // The chain takes the reading first, the reverse of this method's own parameter order.
      const Transform transform = chain_(reading, reference);
      correction = util::RigidPose::fromMatrix(transform.cast<double>());
      return registrationAccepted(overlapRatio(reference, reading, transform),
                                  minOverlapRatio,
                                  covarianceRatio(),
                                  minCovarianceRatio);
    } catch (const registration::ConvergenceError&) {
      return false;
    } catch (const registration::TransformationError& error) {
      util::warn("ICP %s failed. PM::ICP invalid transformation: %s\n", label, error.what());
      return false;
    }
  }

 private:
  DataPoints cachedCloud(const KeyFrame& keyFrame) {
    if (!p_.icpUsePointCloudCache) return preparePointCloud(*keyFrame.pointCloud);
    const auto found = cache_.find(keyFrame.id);
    if (found != cache_.end()) return found->second;
    DataPoints cloud = preparePointCloud(*keyFrame.pointCloud);
    cache_.emplace(keyFrame.id, cloud);
    // The map is sorted by id, so the lowest id goes: with a limit of 3 and ids 5, 6 and 7 cached,
    // adding 8 removes 5, while adding 2 removes 2 itself. The caller still gets its cloud, since
    // `cloud` is a separate copy. A limit of 0 leaves the cache unbounded.
    if (map_.maxMapSize != 0 && cache_.size() > map_.maxMapSize) cache_.erase(cache_.begin());
    return cloud;
  }

  // Takes the transform by value, so the projection changes only the local copy. The cloud is
  // assigned only after compute returns, so a throw leaves it as it was.
  bool applyTransform(DataPoints& cloud, Transform transform) {
    if (!rigidTransformation_->checkParameters(transform)) {
      util::warn(
          "ICP::applyTransformation(): transformation is not a valid rigid transformation! "
          "Projecting onto an orthogonal basis.\n");
      transform = rigidTransformation_->correctParameters(transform);
    }
    try {
      cloud = rigidTransformation_->compute(cloud, transform);
      return true;
    } catch (const registration::TransformationError& error) {
      util::warn("ICP::applyTransformation() failed! Invalid transformation: %s\n", error.what());
      return false;
    }
  }

  // Share of the smaller cloud's points that keep a match in the larger one after alignment.
  float overlapRatio(const DataPoints& reference, const DataPoints& reading, const Transform& t) {
    if (reference.size() == 0 || reading.size() == 0) return 0.0f;
    DataPoints moved = reading;
    if (!applyTransform(moved, t)) return 0.0f;
    // The smaller cloud asks and the larger is indexed, so a small cloud lying wholly inside a
    // large one can still reach a high overlap. With 1000 reference and 800 reading points the
    // reading asks, and 600 kept matches give 0.75. On equal sizes the reading is indexed.
    const bool indexReading = moved.size() >= reference.size();
    const DataPoints& indexed = indexReading ? moved : reference;
    const DataPoints& queried = indexReading ? reference : moved;
    chain_.matcher->init(indexed);
    const registration::Matches matches = chain_.matcher->findClosests(queried);
    // The chain's outlier filters decide what counts as a match, so `icpOutlierRatio` and
    // `icpMaxCorrespondenceAngle` also shift what a given `minOverlapRatio` demands.
    const Eigen::VectorXf weights = chain_.weighMatches(queried, indexed, matches);
    const auto kept = (weights.array() > 0.0f).count();
    return static_cast<float>(kept) / static_cast<float>(queried.size());
  }

  // Smallest over largest eigenvalue of the translation's covariance; NaN when undefined.
  float covarianceRatio() const {
    // Translation occupies the last three rows and columns, after rotation. This is the covariance
    // of the latest alignment, so it has to be read after the chain has run.
    const Eigen::Matrix3f block = chain_.errorMinimizer->covariance().bottomRightCorner<3, 3>();
    const Eigen::EigenSolver<Eigen::Matrix3f> solver(block, false);
    if (solver.info() != Eigen::Success) return std::numeric_limits<float>::quiet_NaN();
    const Eigen::Vector3f values = solver.eigenvalues().real();
    // Variances of 0.001, 0.001 and 0.1, as in a corridor where nothing holds the sliding
    // direction, give 0.01; equal variances give 1. An all-zero block gives 0 / 0, a NaN that
    // registrationAccepted rejects.
    return values.minCoeff() / values.maxCoeff();
  }

  const odometry::SlamIcpParameters& p_;
  const odometry::SlamMapParameters& map_;
  // Declared after p_, since its initializer reads p_ and members are initialised in declaration
  // order.
  const bool needsNormals_;
  registration::IcpChain chain_;
  std::map<std::int32_t, DataPoints> cache_;  // prepared clouds in their key frame's frame
  std::shared_ptr<registration::DataPointsFilter> octreeGrid_;
  std::shared_ptr<registration::DataPointsFilter> spectralDecomposition_;
  std::shared_ptr<registration::Transformation> rigidTransformation_;
  std::shared_ptr<registration::ErrorMinimizer> minimizer4Dof_;
  std::shared_ptr<registration::ErrorMinimizer> minimizer6Dof_;
  std::shared_ptr<registration::DataPointsFilter> surfaceNormals_;
  std::shared_ptr<registration::DataPointsFilter> observationDirection_;
  std::shared_ptr<registration::DataPointsFilter> orientNormals_;
};

}  // namespace

bool registrationAccepted(float overlapRatio,
                          float minOverlapRatio,
                          float covarianceRatio,
                          float minCovarianceRatio) {
  // The finite tests also turn away positive infinity, which would pass the comparison alone.
  return std::isfinite(overlapRatio) && overlapRatio >= minOverlapRatio &&
         std::isfinite(covarianceRatio) && covarianceRatio >= minCovarianceRatio;
}

std::unique_ptr<IcpRegistration> IcpRegistration::create(
    const odometry::SlamIcpParameters& parameters, const odometry::SlamMapParameters& map) {
  return std::make_unique<IcpRegistrationImpl>(parameters, map);
}

}  // namespace slam
