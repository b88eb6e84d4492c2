#pragma once

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

// The geometric solver kit's sample consensus: parameter and summary records, random draws,
// samplers, scoring and the consensus loop that the minimal solvers of the tracker run in.
namespace theia {

// Uniform draws from one Mersenne Twister engine per thread. Every generator object shares the
// engine of the thread that draws, so a run is reproducible for a fixed sequence of calls on that
// thread, whichever generator objects the calls go through.
class RandomNumberGenerator {
 public:
  // Reseeds the calling thread's engine.
  explicit RandomNumberGenerator(unsigned seed);

  // Uniform in [lower, upper]; needs lower <= upper.
  int RandInt(int lower, int upper);
  // Uniform in [lower, upper).
  double RandDouble(double lower, double upper);
  // Four values uniform in [-1, 1), component 0 drawn first.
  Eigen::Vector4d RandVector4d();
};

// Settings of one consensus estimator, owned by its caller and read through a reference.
struct RansacParameters {
  // Feeds the sampler; read when the estimator is initialised.
  std::shared_ptr<RandomNumberGenerator> rng;
  // A datum whose residual is strictly below this is an inlier (for the pose solvers a squared
  // distance in normalised image coordinates); read when the estimator is initialised.
  double errorThreshold = -1.0;
  // Accepted probability that no all-inlier sample was drawn.
  double failureProbability = 0.01;
  // Worst expected inlier ratio; when above 0 it bounds the first iteration count.
  double minInlierRatio = 0.0;
  int minIterations = 100;
  int maxIterations = std::numeric_limits<int>::max();
  // Truncated-residual (MSAC) cost instead of the outlier count; read at initialisation.
  bool useMle = false;
  // Counts one more datum per sample in the iteration bound (no extra test is run).
  bool useVerificationSample = false;
};

struct RansacSummary {
  // Indices into the data of the inliers of the returned model, ascending.
  std::vector<int> inliers;
  int inputCount = 0;
  // Passes run, failed draws and failed solves included.
  int iterations = 0;
  // 1 - (1 - w^s)^k for the final inlier ratio w, the sample size s and k iterations.
  double confidence = 0.0;
};

// The sampler of a consensus estimator. The exhaustive kind draws pairs only and is refused by
// every estimator of this kit.
enum class RansacType { RANSAC = 0, PROSAC = 1, EXHAUSTIVE = 3 };

// Throws std::runtime_error when `type` cannot feed a solver of `sampleSize` data.
void CheckRansacType(RansacType type, int sampleSize);

// Iterations after which an all-inlier sample has been drawn with probability 1 - failure
// probability, for data with inlier ratio `inlierRatio` and samples of `sampleSize` data, kept
// between the parameters' minimum and maximum iterations (the minimum wins when they cross).
int ComputeIterationBound(const RansacParameters& parameters, double inlierRatio, int sampleSize);

// Draws the indices of minimal samples.
class Sampler {
 public:
  virtual ~Sampler() = default;
  // Restarts the draws over `numData` data; false when there are too few for one sample.
  virtual bool Initialize(int numData) = 0;
  // Appends one sample of distinct indices to `subset`; false when none could be drawn.
  virtual bool Sample(std::vector<int>* subset) = 0;
};

// Uniform samples: a partial Fisher-Yates shuffle of an index list kept between samples.
class RandomSampler final : public Sampler {
 public:
  RandomSampler(std::shared_ptr<RandomNumberGenerator> rng, int sampleSize);
  bool Initialize(int numData) override;
  bool Sample(std::vector<int>* subset) override;

 private:
  std::shared_ptr<RandomNumberGenerator> rng_;
  int sampleSize_;
  std::vector<int> indices_;
};

// PROSAC: the data must be ordered from best to worst; samples come from a pool of the best data
// that grows on the schedule of Chum and Matas (2005), and from all data once the schedule has
// run out.
class ProsacSampler final : public Sampler {
 public:
  ProsacSampler(std::shared_ptr<RandomNumberGenerator> rng, int sampleSize);
  bool Initialize(int numData) override;
  bool Sample(std::vector<int>* subset) override;

 private:
  // Appends `count` distinct indices below `poolSize` to `subset`.
  void drawDistinct(int count, int poolSize, std::vector<int>* subset);

  std::shared_ptr<RandomNumberGenerator> rng_;
  int sampleSize_;
  int numData_ = 0;
  int samplesDrawn_ = 0;
  int poolSize_ = 0;
  double expectedPoolSamples_ = 0.0;
  int poolSampleLimit_ = 0;
};

// Scores the residuals of a candidate model; smaller costs are better.
class QualityMeasurement {
 public:
  explicit QualityMeasurement(double errorThreshold) : errorThreshold_(errorThreshold) {}
  virtual ~QualityMeasurement() = default;
  // Appends the indices of the residuals strictly below the threshold (NaN is no inlier) to
  // `inliers`, ascending, and returns the cost.
  virtual double ComputeCost(const std::vector<double>& residuals, std::vector<int>* inliers) = 0;

 protected:
  const double errorThreshold_;
};

// Cost: the number of outliers.
class InlierSupport final : public QualityMeasurement {
 public:
  using QualityMeasurement::QualityMeasurement;
  double ComputeCost(const std::vector<double>& residuals, std::vector<int>* inliers) override;
};

// Cost: inlier residuals summed, each outlier counted as the threshold.
class MLEQualityMeasurement final : public QualityMeasurement {
 public:
  using QualityMeasurement::QualityMeasurement;
  double ComputeCost(const std::vector<double>& residuals, std::vector<int>* inliers) override;
};

// A minimal solver with its residual, as the consensus loop uses it.
template <typename DatumType, typename ModelType>
class Estimator {
 public:
  using Datum = DatumType;
  using Model = ModelType;

  virtual ~Estimator() = default;
  // Number of data one minimal solve reads.
  virtual int SampleSize() const = 0;
  // Appends every model that the first SampleSize() data admit to `models`; false when none.
  virtual bool EstimateModel(const std::vector<Datum>& data, std::vector<Model>* models) const = 0;
  // Residual of one datum under `model`, compared with the error threshold.
  virtual double Error(const Datum& datum, const Model& model) const = 0;
  // Residual of every datum, in order, into `residuals` (resized to the data).
  virtual void Residuals(const std::vector<Datum>& data,
                         const Model& model,
                         std::vector<double>* residuals) const {
    residuals->resize(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
      (*residuals)[i] = Error(data[i], model);
    }
  }
};

// The consensus loop over a model estimator. Sampler, scoring and work lists are made once and
// reused, so that a caller estimating every frame allocates only inside its minimal solver once
// the lists have grown. One thread at a time.
template <class ModelEstimator>
class SampleConsensusEstimator {
 public:
  using Datum = typename ModelEstimator::Datum;
  using Model = typename ModelEstimator::Model;

  // Both references must outlive this object. The failure probability, minimum inlier ratio,
  // iteration limits and verification flag are read at every Estimate, the rest by Initialize.
  SampleConsensusEstimator(const RansacParameters& parameters, const ModelEstimator& estimator)
      : parameters_(parameters), estimator_(estimator) {}
  virtual ~SampleConsensusEstimator() = default;

  // Makes the sampler and the scoring object; false when the parameters have no generator.
  virtual bool Initialize() = 0;

  // Runs the loop over `data`. Returns true when a sample gave a model: the cheapest candidate is
  // written to `*bestModel` and `*summary` lists its inliers. Returns false, leaving `*bestModel`
  // untouched and the inlier list empty, when the estimator is not initialised, the data are too
  // few for one sample, or no sample gave a model (the iterations run are still reported).
  bool Estimate(const std::vector<Datum>& data, Model* bestModel, RansacSummary* summary);

 protected:
  bool InitializeWith(std::unique_ptr<Sampler> sampler);
  // The cost of `candidate` as the scoring object computes it, its inliers in `candidateInliers_`,
  // summed datum by datum in the same order. Every term is non-negative (residuals are squared
  // distances, NaN counts as an outlier), so the sum only grows: scoring stops once it reaches
  // `bound`, and the partial cost returned then is not below `bound` either.
  double ScoreBelow(const std::vector<Datum>& data, const Model& candidate, double bound);

  const RansacParameters& parameters_;
  const ModelEstimator& estimator_;

 private:
  std::unique_ptr<Sampler> sampler_;
  std::unique_ptr<QualityMeasurement> qualityMeasurement_;
  // The scoring object's settings, for ScoreBelow.
  double scoringThreshold_ = 0.0;
  bool scoringMle_ = false;
  std::vector<int> sampleIndices_;
  std::vector<Model> candidates_;
  std::vector<int> candidateInliers_;
  std::vector<Datum> sample_;
  std::vector<double> finalResiduals_;
};

template <class ModelEstimator>
class Ransac final : public SampleConsensusEstimator<ModelEstimator> {
 public:
  using SampleConsensusEstimator<ModelEstimator>::SampleConsensusEstimator;
  bool Initialize() override {
    return this->InitializeWith(
        std::make_unique<RandomSampler>(this->parameters_.rng, this->estimator_.SampleSize()));
  }
};

// Expects the data ordered from best to worst.
template <class ModelEstimator>
class Prosac final : public SampleConsensusEstimator<ModelEstimator> {
 public:
  using SampleConsensusEstimator<ModelEstimator>::SampleConsensusEstimator;
  bool Initialize() override {
    return this->InitializeWith(
        std::make_unique<ProsacSampler>(this->parameters_.rng, this->estimator_.SampleSize()));
  }
};

// The initialised estimator of `type` (PROSAC for RansacType::PROSAC, random sampling otherwise);
// throws std::runtime_error for RansacType::EXHAUSTIVE. When initialisation fails (no generator)
// the estimator is returned all the same and every Estimate returns false.
template <class ModelEstimator>
std::unique_ptr<SampleConsensusEstimator<ModelEstimator>> CreateSampleConsensusEstimator(
    const RansacParameters& parameters, RansacType type, const ModelEstimator& estimator);

// Writes "Could not initialize ransac estimator ..." to standard output.
void ReportFailedInitialization();

template <class ModelEstimator>
bool SampleConsensusEstimator<ModelEstimator>::InitializeWith(std::unique_ptr<Sampler> sampler) {
  if (!parameters_.rng) return false;
  sampler_ = std::move(sampler);
  scoringThreshold_ = parameters_.errorThreshold;
  scoringMle_ = parameters_.useMle;
  if (parameters_.useMle) {
    qualityMeasurement_ = std::make_unique<MLEQualityMeasurement>(parameters_.errorThreshold);
  } else {
    qualityMeasurement_ = std::make_unique<InlierSupport>(parameters_.errorThreshold);
  }
  return true;
}

template <class ModelEstimator>
double SampleConsensusEstimator<ModelEstimator>::ScoreBelow(const std::vector<Datum>& data,
                                                            const Model& candidate,
                                                            double bound) {
  const double threshold = scoringThreshold_;
  const bool mle = scoringMle_;
  candidateInliers_.clear();
  double cost = 0.0;
  for (size_t i = 0; i < data.size(); ++i) {
    const double residual = estimator_.Error(data[i], candidate);
    if (threshold > residual) {
      candidateInliers_.push_back(static_cast<int>(i));
      if (!mle) continue;
      cost += residual;
    } else {
      cost += mle ? threshold : 1.0;
    }
    if (!(cost < bound)) break;
  }
  return cost;
}

template <class ModelEstimator>
bool SampleConsensusEstimator<ModelEstimator>::Estimate(const std::vector<Datum>& data,
                                                        Model* bestModel,
                                                        RansacSummary* summary) {
  summary->inliers.clear();
  summary->iterations = 0;
  summary->confidence = 0.0;
  const int numData = static_cast<int>(data.size());
  summary->inputCount = numData;
  if (!sampler_ || !sampler_->Initialize(numData)) return false;

  const int sampleSize = estimator_.SampleSize();
  double bestCost = std::numeric_limits<double>::max();
  bool haveModel = false;
  int bound = parameters_.maxIterations;
  if (parameters_.minInlierRatio > 0.0) {
    bound =
        std::min(ComputeIterationBound(parameters_, parameters_.minInlierRatio, sampleSize), bound);
  }

  int iteration = 0;
  for (; iteration < bound; ++iteration) {
    sampleIndices_.clear();
    if (!sampler_->Sample(&sampleIndices_)) continue;
    sample_.resize(sampleIndices_.size());
    for (size_t i = 0; i < sampleIndices_.size(); ++i) {
      sample_[i] = data[sampleIndices_[i]];
    }
    candidates_.clear();
    if (!estimator_.EstimateModel(sample_, &candidates_)) continue;

    for (const Model& candidate : candidates_) {
      const double cost = ScoreBelow(data, candidate, bestCost);
      if (!(cost < bestCost)) continue;
      *bestModel = candidate;
      bestCost = cost;
      haveModel = true;
      // A candidate supported by fewer data than one sample says nothing about the ratio.
      const double inlierRatio = static_cast<double>(candidateInliers_.size()) / numData;
      if (candidateInliers_.size() >= static_cast<size_t>(sampleSize)) {
        bound = std::min(bound, ComputeIterationBound(parameters_, inlierRatio, sampleSize));
      }
    }
  }
  summary->iterations = iteration;
  if (!haveModel) return false;

  estimator_.Residuals(data, *bestModel, &finalResiduals_);
  qualityMeasurement_->ComputeCost(finalResiduals_, &summary->inliers);
  const double inlierRatio = static_cast<double>(summary->inliers.size()) / numData;
  summary->confidence = 1.0 - std::pow(1.0 - std::pow(inlierRatio, sampleSize), iteration);
  return true;
}

template <class ModelEstimator>
std::unique_ptr<SampleConsensusEstimator<ModelEstimator>> CreateSampleConsensusEstimator(
    const RansacParameters& parameters, RansacType type, const ModelEstimator& estimator) {
  CheckRansacType(type, estimator.SampleSize());
  std::unique_ptr<SampleConsensusEstimator<ModelEstimator>> consensus;
  if (type == RansacType::PROSAC) {
    consensus = std::make_unique<Prosac<ModelEstimator>>(parameters, estimator);
  } else {
    consensus = std::make_unique<Ransac<ModelEstimator>>(parameters, estimator);
  }
  if (!consensus->Initialize()) ReportFailedInitialization();
  return consensus;
}

}  // namespace theia
