/*
 * Supplies the consensus loop with random samples, an iteration limit and the cost of a model's
 * residuals. All draws go through one engine per thread, which a scope object can replace for a
 * while, so the order of calls on a thread decides the results. A sampler must be initialised with
 * the data count before it draws, and it appends to the caller's list without clearing it.
 */
#include "tracker/ransac.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <random>
#include <stdexcept>

namespace theia {
namespace {

// Samples after which the PROSAC schedule has grown its pool to all data (T_N of Chum and Matas).
constexpr double kProsacConvergenceSamples = 20000.0;

// The engine a scope lent the thread; null for the thread's own.
std::mt19937*& lentEngine() {
  thread_local std::mt19937* engine = nullptr;
  return engine;
}

// One engine per thread: estimators running on different threads never race for it, and a
// thread's draws depend only on the calls made on that thread.
std::mt19937& threadEngine() {
  // Default construction uses a fixed seed, so a thread that never reseeds draws the same sequence
  // in every run.
  thread_local std::mt19937 engine;
  std::mt19937* lent = lentEngine();
  return lent != nullptr ? *lent : engine;
}

}  // namespace

// Reseeds the lent engine if a scope is active. Making another generator restarts the sequence for
// existing ones on this thread too.
RandomNumberGenerator::RandomNumberGenerator(unsigned seed) {
  threadEngine().seed(seed);
}

// Remembering the previous engine lets scopes nest; they must end in reverse order on the thread
// that began them, and `engine` must outlive its scope.
RandomEngineScope::RandomEngineScope(std::mt19937& engine) : previous_(lentEngine()) {
  lentEngine() = &engine;
}

RandomEngineScope::~RandomEngineScope() {
  lentEngine() = previous_;
}

int RandomNumberGenerator::RandInt(int lower, int upper) {
  std::uniform_int_distribution<int> distribution(lower, upper);
  return distribution(threadEngine());
}

double RandomNumberGenerator::RandDouble(double lower, double upper) {
  std::uniform_real_distribution<double> distribution(lower, upper);
  return distribution(threadEngine());
}

Eigen::Vector4d RandomNumberGenerator::RandVector4d() {
  Eigen::Vector4d values;
  for (int i = 0; i < 4; ++i) {
    values[i] = RandDouble(-1.0, 1.0);
  }
  return values;
}

void CheckRansacType(RansacType type, int sampleSize) {
  if (type == RansacType::EXHAUSTIVE) {
    throw std::runtime_error(
        util::format("ransac type 3 (exhaustive) is not supported: its sampler draws pairs and "
                     "the solver needs %d data; use 0 (RANSAC) or 1 (PROSAC)",
                     sampleSize));
  }
}

int ComputeIterationBound(const RansacParameters& parameters, double inlierRatio, int sampleSize) {
  if (inlierRatio == 1.0) return parameters.minIterations;
  const int drawn = sampleSize + (parameters.useVerificationSample ? 1 : 0);
  // The epsilon keeps the denominator negative when w^s vanishes in 1 - w^s.
  const double epsilon = std::numeric_limits<double>::epsilon();
  // With failure probability 0.01, ratio 0.2 and 3 data, w^s is 0.008 and the quotient about
  // 573.3, giving 573 if the limits allow. At ratio 0 the epsilon makes it huge but positive, and
  // the maximum caps it before the cast to `int`.
  double iterations = std::log(parameters.failureProbability) /
                      (std::log(1.0 - std::pow(inlierRatio, drawn)) - epsilon);
  if (iterations > parameters.maxIterations) iterations = parameters.maxIterations;
  // The negated test also turns NaN into the minimum.
  if (!(iterations > parameters.minIterations)) iterations = parameters.minIterations;
  return static_cast<int>(iterations);
}

RandomSampler::RandomSampler(std::shared_ptr<RandomNumberGenerator> rng, int sampleSize)
    : rng_(std::move(rng)), sampleSize_(sampleSize) {}

bool RandomSampler::Initialize(int numData) {
  if (numData < sampleSize_) return false;
  indices_.resize(numData);
  std::iota(indices_.begin(), indices_.end(), 0);
  return true;
}

bool RandomSampler::Sample(std::vector<int>* subset) {
  const int last = static_cast<int>(indices_.size()) - 1;
  for (int i = 0; i < sampleSize_; ++i) {
    // Position i swaps only with itself or a later one, so a sample has no repeats. The list stays
    // a permutation, which is why it needs no reset between samples.
    std::swap(indices_[i], indices_[rng_->RandInt(i, last)]);
    subset->push_back(indices_[i]);
  }
  return true;
}

ProsacSampler::ProsacSampler(std::shared_ptr<RandomNumberGenerator> rng, int sampleSize)
    : rng_(std::move(rng)), sampleSize_(sampleSize) {}

bool ProsacSampler::Initialize(int numData) {
  if (numData < sampleSize_) return false;
  numData_ = numData;
  samplesDrawn_ = 0;
  poolSize_ = sampleSize_;
  // Expected number of samples, out of the schedule's total, drawn only from the best m data.
  expectedPoolSamples_ = kProsacConvergenceSamples;
  for (int i = 0; i < sampleSize_; ++i) {
    expectedPoolSamples_ *= static_cast<double>(sampleSize_ - i) / (numData - i);
  }
  poolSampleLimit_ = 1;
  return true;
}

bool ProsacSampler::Sample(std::vector<int>* subset) {
  ++samplesDrawn_;
  if (samplesDrawn_ > poolSampleLimit_ && poolSize_ < numData_) {
    // For 20 data and samples of 3, the expectation starts at about 17.54 and grows to 70.18; the
    // difference rounds up to 53, so the limit goes from 1 to 54 and samples 2 to 54 use the best
    // four data.
    const double next =
        expectedPoolSamples_ * (poolSize_ + 1) / static_cast<double>(poolSize_ + 1 - sampleSize_);
    poolSampleLimit_ += static_cast<int>(std::ceil(next - expectedPoolSamples_));
    expectedPoolSamples_ = next;
    ++poolSize_;
  }
  // Each growth raises the limit by at least one, so this holds only once the pool contains all
  // data.
  if (samplesDrawn_ > poolSampleLimit_) {
    drawDistinct(sampleSize_, numData_, subset);
  } else {
    // Every sample of the schedule holds the newest member of the pool.
    drawDistinct(sampleSize_ - 1, poolSize_ - 1, subset);
    subset->push_back(poolSize_ - 1);
  }
  return true;
}

void ProsacSampler::drawDistinct(int count, int poolSize, std::vector<int>* subset) {
  const size_t start = subset->size();
  // Repeats are redrawn, so `poolSize` must be at least `count` for the loop to end; both calls in
  // `Sample` ensure it.
  while (subset->size() < start + count) {
    const int index = rng_->RandInt(0, poolSize - 1);
    if (std::find(subset->begin() + start, subset->end(), index) == subset->end()) {
      subset->push_back(index);
    }
  }
}

double InlierSupport::ComputeCost(const std::vector<double>& residuals, std::vector<int>* inliers) {
  size_t inlierCount = 0;
  for (size_t i = 0; i < residuals.size(); ++i) {
    // Keep this test and the costs in step with `ScoreBelow`, which picks the model whose inliers
    // are listed here at the end.
    if (errorThreshold_ > residuals[i]) {
      inliers->push_back(static_cast<int>(i));
      ++inlierCount;
    }
  }
  return static_cast<double>(residuals.size() - inlierCount);
}

double MLEQualityMeasurement::ComputeCost(const std::vector<double>& residuals,
                                          std::vector<int>* inliers) {
  double cost = 0.0;
  for (size_t i = 0; i < residuals.size(); ++i) {
    if (errorThreshold_ > residuals[i]) {
      inliers->push_back(static_cast<int>(i));
      cost += residuals[i];
    } else {
      // With threshold 2, residuals 0.5, 2 and 3 cost 0.5 + 2 + 2 = 4.5; a residual equal to the
      // threshold is an outlier.
      cost += errorThreshold_;
    }
  }
  return cost;
}

void ReportFailedInitialization() {
  std::printf("Could not initialize ransac estimator for estimating two view reconstructions\n");
  std::fflush(stdout);
}

}  // namespace theia
