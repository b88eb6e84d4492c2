/*
 * Exercises RANSAC estimation from its iteration bound and cost measures up to whole runs,
 * together with the random engine and the samplers that feed them. The estimation tests share a
 * small problem with a known answer: noisy points on one line plus outliers, a solver that fits a
 * line through two points, and seeded settings. A run writes the winning line and a summary, and
 * the tests compare both with the planted data. A directly constructed Ransac is initialized
 * before it estimates, while one from the factory is used as returned. Random draws come from an
 * engine shared within a thread and reseeded by each generator construction, so the order of
 * constructions and draws matters.
 */
#include "tracker/ransac.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

struct Line {
  double slope;
  double intercept;
  // Not part of the geometry: it tells otherwise equal lines apart. The solver writes only 0 or 1,
  // so a test can preset another value and see whether the caller's line was replaced.
  int id;
};

// Fits y = slope · x + intercept through two points; the residual is the squared vertical offset.
class LineEstimator final : public theia::Estimator<Eigen::Vector2d, Line> {
 public:
  // Every `failEvery`-th solve fails (0: none); `twins` adds a copy of each line with id 1.
  explicit LineEstimator(int failEvery = 0, bool twins = false)
      : failEvery_(failEvery), twins_(twins) {}

  int SampleSize() const override { return 2; }

  // Reads only the first two data. A failed solve returns false and leaves `models` as it was; a
  // successful one appends, so with twins the id 0 line comes before its copy.
  bool EstimateModel(const std::vector<Eigen::Vector2d>& data,
                     std::vector<Line>* models) const override {
    ++solves_;
    // The counter is raised before this check, so the first solve is number 1: with `failEvery` 2,
    // solves 2, 4, 6 and so on fail. Solves rejected for equal x count too.
    if (failEvery_ > 0 && solves_ % failEvery_ == 0) return false;
    // Two points with the same x would make the slope division divide by zero.
    if (data[0].x() == data[1].x()) return false;
    const double slope = (data[1].y() - data[0].y()) / (data[1].x() - data[0].x());
    const double intercept = data[0].y() - slope * data[0].x();
    models->push_back({slope, intercept, 0});
    if (twins_) models->push_back({slope, intercept, 1});
    return true;
  }

  // The square means that thresholds are squared distances as well: an error threshold of 0.01
  // admits vertical offsets below 0.1.
  double Error(const Eigen::Vector2d& datum, const Line& model) const override {
    const double offset = datum.y() - (model.slope * datum.x() + model.intercept);
    return offset * offset;
  }

 private:
  int failEvery_;
  bool twins_;
  // Mutable because EstimateModel is const yet has to count its calls. The count belongs to the
  // estimator object and is never reset, so the failure pattern would carry on into a second run
  // with the same object.
  mutable int solves_ = 0;
};

theia::RansacParameters lineParameters(unsigned seed) {
  theia::RansacParameters parameters;
  parameters.rng = std::make_shared<theia::RandomNumberGenerator>(seed);
  // Lies between the two groups of lineData: measured from the true line, noise of at most 0.01
  // squares to 0.0001, while outliers start at a squared offset of 1.
  parameters.errorThreshold = 0.01;
  parameters.failureProbability = 1e-4;
  parameters.minIterations = 10;
  parameters.maxIterations = 1000;
  return parameters;
}

// `inliers` points on y = 2x + 1 with noise far below the threshold, then `outliers` points at
// least 1 off the line; the inliers come first.
std::vector<Eigen::Vector2d> lineData(int inliers, int outliers, std::mt19937& rng) {
  std::uniform_real_distribution<double> x(-5.0, 5.0);
  std::uniform_real_distribution<double> noise(-0.01, 0.01);
  std::uniform_real_distribution<double> offset(1.0, 3.0);
  std::vector<Eigen::Vector2d> data;
  for (int i = 0; i < inliers; ++i) {
    // The x value is kept because it is needed twice, once as the coordinate and once for the
    // height on the line.
    const double at = x(rng);
    data.emplace_back(at, 2.0 * at + 1.0 + noise(rng));
  }
  for (int i = 0; i < outliers; ++i) {
    const double at = x(rng);
    // Signs alternate, so outliers lie on both sides and do not gather along one parallel line
    // that could compete with the true one.
    data.emplace_back(at, 2.0 * at + 1.0 + (i % 2 == 0 ? 1 : -1) * offset(rng));
  }
  return data;
}

std::vector<int> range(int count) {
  std::vector<int> indices;
  for (int i = 0; i < count; ++i) indices.push_back(i);
  return indices;
}

}  // namespace

// The expected values follow log(failureProbability) / log(1 - ratio^sampleSize), cut to a whole
// number and then limited. For pairs at ratio 0.5 this is log(0.0001) / log(0.75) = 32.02, giving
// 32; for five points at 0.6 it is 113.8, giving 113. A verification sample raises the exponent by
// one. Ratio 0 has no finite bound and yields the maximum. The minimum is applied last, so it wins
// when it exceeds the maximum: 34 is capped to 10 and then raised to 100.
TEST(ComputeIterationBound, GivesIterationsForAnAllInlierSampleWithinLimits) {
  struct Case {
    const char* name;
    double inlierRatio;
    int sampleSize;
    double failureProbability;
    int minIterations;
    int maxIterations;
    bool verificationSample;
    int expected;
  };
  const Case cases[] = {
      {"ratio 0.1, three points", 0.1, 3, 1e-4, 50, 1000000000, false, 9205},
      {"ratio 0.01, three points", 0.01, 3, 1e-4, 50, 1000000000, false, 9210335},
      {"ratio 0.1 capped by the defaults", 0.1, 3, 1e-4, 50, 500, false, 500},
      {"ratio 0.01 capped by the defaults", 0.01, 3, 1e-4, 50, 500, false, 500},
      {"clean data", 1.0, 3, 1e-4, 50, 500, false, 50},
      {"few iterations raised to the minimum", 0.9, 3, 1e-4, 50, 500, false, 50},
      {"verification sample counts four points", 0.1, 3, 1e-4, 50, 1000000000, true, 92098},
      {"no inliers", 0.0, 3, 1e-4, 50, 1000, false, 1000},
      {"minimum above maximum", 0.5, 3, 0.01, 100, 10, false, 100},
      {"pairs", 0.5, 2, 1e-4, 0, 1000000, false, 32},
      {"five points", 0.6, 5, 1e-4, 0, 1000000, false, 113},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    theia::RansacParameters parameters;
    parameters.failureProbability = c.failureProbability;
    parameters.minIterations = c.minIterations;
    parameters.maxIterations = c.maxIterations;
    parameters.useVerificationSample = c.verificationSample;
    EXPECT_EQ(theia::ComputeIterationBound(parameters, c.inlierRatio, c.sampleSize), c.expected);
  }
}

TEST(QualityMeasurement, CountsOnlyResidualsStrictlyBelowThresholdAsInliers) {
  const std::vector<double> residuals = {
      0.5, 1.0, std::numeric_limits<double>::quiet_NaN(), 2.0, 0.0};
  theia::InlierSupport support(1.0);
  theia::MLEQualityMeasurement mle(1.0);
  std::vector<int> inliers;
  // The support cost counts the data that are not inliers: 1.0, NaN and 2.0 make 3. The residual
  // equal to the threshold is already outside.
  EXPECT_EQ(support.ComputeCost(residuals, &inliers), 3.0);
  EXPECT_THAT(inliers, testing::ElementsAre(0, 4));
  inliers.clear();
  // Inlier residuals summed, the threshold for the value at it, for NaN and for 2.0.
  EXPECT_EQ(mle.ComputeCost(residuals, &inliers), 3.5);
  EXPECT_THAT(inliers, testing::ElementsAre(0, 4));
}

// The inliers come first in the data, which also suits PROSAC, since it prefers low indices. The
// inlier list must equal 0 to 69 in ascending order, so one missing, extra or misplaced index
// fails the test.
TEST(SampleConsensusEstimator, FindsPlantedInliersAmongThirtyPercentOutliers) {
  for (const theia::RansacType type : {theia::RansacType::RANSAC, theia::RansacType::PROSAC}) {
    for (const bool mle : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "type " << static_cast<int>(type) << ", mle " << mle);
      std::mt19937 rng(7);
      const std::vector<Eigen::Vector2d> data = lineData(70, 30, rng);
      theia::RansacParameters parameters = lineParameters(11);
      parameters.useMle = mle;
      const LineEstimator estimator;
      const auto consensus = theia::CreateSampleConsensusEstimator(parameters, type, estimator);
      Line line{0.0, 0.0, -1};
      theia::RansacSummary summary;
      ASSERT_TRUE(consensus->Estimate(data, &line, &summary));
      EXPECT_EQ(summary.inliers, range(70));
      EXPECT_NEAR(line.slope, 2.0, 0.02);
      EXPECT_NEAR(line.intercept, 1.0, 0.05);
      EXPECT_EQ(summary.inputCount, 100);
    }
  }
}

TEST(SampleConsensusEstimator, StopsAtMinimumIterationsOnCleanData) {
  std::mt19937 rng(3);
  const std::vector<Eigen::Vector2d> data = lineData(40, 0, rng);
  theia::RansacParameters parameters = lineParameters(5);
  // At this ratio the formula alone gives 916 passes. Ending after 10 therefore shows that the
  // bound was lowered once a model with all 40 inliers was found, and that the minimum then held.
  parameters.minInlierRatio = 0.1;
  const LineEstimator estimator;
  theia::Ransac<LineEstimator> consensus(parameters, estimator);
  ASSERT_TRUE(consensus.Initialize());
  Line line{};
  theia::RansacSummary summary;
  ASSERT_TRUE(consensus.Estimate(data, &line, &summary));
  EXPECT_EQ(summary.iterations, parameters.minIterations);
  EXPECT_EQ(summary.inliers.size(), 40u);
  EXPECT_EQ(summary.confidence, 1.0);
}

// Every solve fails, so the loop runs to its first bound and reports failure without touching the
// caller's model.
TEST(SampleConsensusEstimator, ReportsFailureWhenNoSampleGivesAModel) {
  struct Case {
    const char* name;
    double minInlierRatio;
    int maxIterations;
    int expectedIterations;
  };
  // With pairs and ratio 0.3 the bound is log(0.0001) / log(1 - 0.09) = 97.7, so 97 passes. A
  // ratio of zero or less gives no usable bound and leaves the maximum. A negative maximum ends up
  // as 0 passes because the minimum is 0.
  const Case cases[] = {
      {"bound of the minimum inlier ratio", 0.3, 1000, 97},
      {"no minimum inlier ratio", 0.0, 300, 300},
      {"negative minimum inlier ratio", -1.0, 300, 300},
      {"no iterations", 0.5, 0, 0},
      {"negative iterations", 0.0, -4, 0},
  };
  std::vector<Eigen::Vector2d> data(20, Eigen::Vector2d(1.0, 2.0));  // one x: no line
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    theia::RansacParameters parameters = lineParameters(1);
    parameters.minIterations = 0;
    parameters.minInlierRatio = c.minInlierRatio;
    parameters.maxIterations = c.maxIterations;
    const LineEstimator estimator;
    theia::Ransac<LineEstimator> consensus(parameters, estimator);
    ASSERT_TRUE(consensus.Initialize());
    Line line{4.0, 5.0, 6};
    theia::RansacSummary summary;
    // Stale entries from an earlier use of the summary must be gone even when the run fails.
    summary.inliers = {1, 2};
    EXPECT_FALSE(consensus.Estimate(data, &line, &summary));
    EXPECT_EQ(summary.iterations, c.expectedIterations);
    EXPECT_TRUE(summary.inliers.empty());
    EXPECT_EQ(summary.confidence, 0.0);
    EXPECT_EQ(line.id, 6);
  }
}

// A line needs two points and only one is given. The run ends before its first pass but still
// records the input count.
TEST(SampleConsensusEstimator, RefusesDataTooFewForOneSample) {
  theia::RansacParameters parameters = lineParameters(1);
  const LineEstimator estimator;
  theia::Ransac<LineEstimator> consensus(parameters, estimator);
  ASSERT_TRUE(consensus.Initialize());
  Line line{};
  theia::RansacSummary summary;
  EXPECT_FALSE(consensus.Estimate({Eigen::Vector2d(0.0, 1.0)}, &line, &summary));
  EXPECT_EQ(summary.iterations, 0);
  EXPECT_EQ(summary.inputCount, 1);
}

TEST(SampleConsensusEstimator, KeepsTheFirstOfEqualCostCandidates) {
  std::mt19937 rng(9);
  const std::vector<Eigen::Vector2d> data = lineData(20, 5, rng);
  const theia::RansacParameters parameters = lineParameters(2);
  // Each solve yields two identical lines with ids 0 and 1, which have equal cost. Id 0 survives
  // only if a candidate must be strictly better to replace the current best.
  const LineEstimator estimator(0, true);
  theia::Ransac<LineEstimator> consensus(parameters, estimator);
  ASSERT_TRUE(consensus.Initialize());
  Line line{};
  theia::RansacSummary summary;
  ASSERT_TRUE(consensus.Estimate(data, &line, &summary));
  EXPECT_EQ(line.id, 0);
}

// A threshold of 0 admits no inlier at all: the best model then carries fewer inliers than a
// sample and must not lower the bound, so every pass runs.
TEST(SampleConsensusEstimator, ModelWithFewerInliersThanASampleKeepsTheBound) {
  std::mt19937 rng(4);
  const std::vector<Eigen::Vector2d> data = lineData(30, 0, rng);
  theia::RansacParameters parameters = lineParameters(3);
  // Inliers must lie strictly below the threshold and a squared residual is never negative, so
  // even a perfect fit does not count.
  parameters.errorThreshold = 0.0;
  parameters.minIterations = 0;
  parameters.maxIterations = 40;
  const LineEstimator estimator;
  theia::Ransac<LineEstimator> consensus(parameters, estimator);
  ASSERT_TRUE(consensus.Initialize());
  Line line{0.0, 0.0, 5};
  theia::RansacSummary summary;
  // Success means that some model was found, not that it has inliers. The id changing from 5 to 0
  // shows that the line was written.
  EXPECT_TRUE(consensus.Estimate(data, &line, &summary));
  EXPECT_EQ(line.id, 0);
  EXPECT_EQ(summary.iterations, 40);
  EXPECT_TRUE(summary.inliers.empty());
}

// Half the data are inliers and every second solve fails; the confidence still counts all passes
// with the sample size as exponent.
TEST(SampleConsensusEstimator, ConfidenceCountsEveryPass) {
  std::mt19937 rng(6);
  const std::vector<Eigen::Vector2d> data = lineData(50, 50, rng);
  theia::RansacParameters parameters = lineParameters(8);
  // Equal minimum and maximum pin the run to 20 passes whatever inlier ratio is found, so the
  // expected confidence has a fixed exponent.
  parameters.minIterations = 20;
  parameters.maxIterations = 20;
  const LineEstimator estimator(2);
  theia::Ransac<LineEstimator> consensus(parameters, estimator);
  ASSERT_TRUE(consensus.Initialize());
  Line line{};
  theia::RansacSummary summary;
  ASSERT_TRUE(consensus.Estimate(data, &line, &summary));
  ASSERT_EQ(summary.inliers.size(), 50u);
  EXPECT_EQ(summary.iterations, 20);
  // A pair is all inliers with probability 0.5 squared, or 0.25, so the result is 1 - 0.75^20,
  // about 0.997. Counting only the 10 solves that can succeed would give about 0.944.
  EXPECT_NEAR(summary.confidence, 1.0 - std::pow(1.0 - 0.5 * 0.5, 20), 1e-12);
}

TEST(SampleConsensusEstimator, WithoutGeneratorReportsAndNeverEstimates) {
  theia::RansacParameters parameters = lineParameters(1);
  parameters.rng.reset();
  const LineEstimator estimator;
  testing::internal::CaptureStdout();
  // The factory reports the failed initialization on standard output and still returns an object,
  // whose Estimate then refuses to run. Output capture has to begin before this call.
  const auto consensus =
      theia::CreateSampleConsensusEstimator(parameters, theia::RansacType::RANSAC, estimator);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Could not initialize ransac estimator for estimating two view reconstructions\n");
  std::mt19937 rng(1);
  Line line{};
  theia::RansacSummary summary;
  EXPECT_FALSE(consensus->Estimate(lineData(10, 0, rng), &line, &summary));
}

TEST(SampleConsensusEstimator, RefusesTheExhaustiveType) {
  const theia::RansacParameters parameters = lineParameters(1);
  const LineEstimator estimator;
  try {
    theia::CreateSampleConsensusEstimator(parameters, theia::RansacType::EXHAUSTIVE, estimator);
    // Reached only if the factory accepts the type; without it, a missing exception would let the
    // test pass.
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "ransac type 3 (exhaustive) is not supported: its sampler draws pairs and the "
                 "solver needs 2 data; use 0 (RANSAC) or 1 (PROSAC)");
  }
}

// The second construction rewinds the engine to the start of seed 42. The first generator then
// repeats `a`, and the second continues with `b` instead of starting over, so the position in the
// sequence belongs to the engine and not to either object.
TEST(RandomNumberGenerator, ConstructionReseedsTheSharedEngineOfTheThread) {
  theia::RandomNumberGenerator first(42);
  const int a = first.RandInt(0, 1000000);
  const int b = first.RandInt(0, 1000000);
  theia::RandomNumberGenerator second(42);
  // `first` draws from the same, now reseeded, engine.
  EXPECT_EQ(first.RandInt(0, 1000000), a);
  EXPECT_EQ(second.RandInt(0, 1000000), b);
}

TEST(RandomNumberGenerator, OtherThreadsDrawFromTheirOwnEngine) {
  theia::RandomNumberGenerator generator(17);
  std::vector<int> expected;
  for (int i = 0; i < 5; ++i) expected.push_back(generator.RandInt(0, 1000000));

  // Constructed only to rewind this thread's engine, so that the draws below can repeat the
  // expected sequence from its start.
  theia::RandomNumberGenerator reseeded(17);
  std::vector<int> drawn = {generator.RandInt(0, 1000000), generator.RandInt(0, 1000000)};
  std::thread other([&generator] {
    for (int i = 0; i < 100; ++i) generator.RandInt(0, 1000000);
  });
  // Joining first puts all 100 foreign draws before the last three here. If they had used this
  // thread's engine, those three would no longer continue the expected sequence.
  other.join();
  for (int i = 0; i < 3; ++i) drawn.push_back(generator.RandInt(0, 1000000));
  EXPECT_EQ(drawn, expected);
}

// While a scope lends its engine, construction reseeds that one and draws come from it; the
// thread's own engine goes on afterwards as if nothing had been drawn.
TEST(RandomNumberGenerator, ScopeLendsItsEngineToTheThread) {
  theia::RandomNumberGenerator generator(17);
  std::vector<int> expected;
  for (int i = 0; i < 4; ++i) expected.push_back(generator.RandInt(0, 1000000));
  theia::RandomNumberGenerator reseeded(17);

  // One draw before the scope leaves the thread's engine in mid-sequence, so the later draws show
  // that it resumes at the second expected value rather than restarting.
  std::vector<int> drawn = {generator.RandInt(0, 1000000)};
  std::mt19937 lent;
  std::vector<int> lentDraws;
  {
    const theia::RandomEngineScope scope(lent);
    // Reseeds the lent engine, not the thread's own. The older `generator` then draws from the
    // lent one too, which is why `lentDraws` equals the first three expected values.
    theia::RandomNumberGenerator inScope(17);
    for (int i = 0; i < 3; ++i) lentDraws.push_back(generator.RandInt(0, 1000000));
  }
  for (int i = 0; i < 3; ++i) drawn.push_back(generator.RandInt(0, 1000000));
  EXPECT_EQ(drawn, expected);
  EXPECT_EQ(lentDraws, std::vector<int>(expected.begin(), expected.begin() + 3));
}

TEST(RandomNumberGenerator, Vector4dLiesInUnitInterval) {
  theia::RandomNumberGenerator generator(3);
  for (int i = 0; i < 100; ++i) {
    // The accepted range of each component is -1 to 1, both ends included, not 0 to 1.
    const Eigen::Vector4d values = generator.RandVector4d();
    EXPECT_TRUE((values.array() >= -1.0).all() && (values.array() <= 1.0).all()) << values;
  }
}

TEST(RandomSampler, DrawsDistinctIndicesOfTheData) {
  auto rng = std::make_shared<theia::RandomNumberGenerator>(12);
  theia::RandomSampler sampler(rng, 3);
  // Three distinct indices cannot come from two data, so initialization has to fail.
  EXPECT_FALSE(sampler.Initialize(2));
  ASSERT_TRUE(sampler.Initialize(5));
  std::set<int> seen;
  for (int i = 0; i < 200; ++i) {
    std::vector<int> sample;
    ASSERT_TRUE(sampler.Sample(&sample));
    ASSERT_EQ(sample.size(), 3u);
    EXPECT_EQ(std::set<int>(sample.begin(), sample.end()).size(), 3u);
    seen.insert(sample.begin(), sample.end());
  }
  // Over 200 samples of three out of five, each index should turn up; a missing or additional one
  // would mean that the sampler draws from the wrong range.
  EXPECT_EQ(seen, (std::set<int>{0, 1, 2, 3, 4}));
}

// The schedule starts with the three best data and then adds one more each time its share of the
// samples is used up; every sample holds the newest member of the pool.
TEST(ProsacSampler, DrawsFromAGrowingPoolOfTheBestData) {
  auto rng = std::make_shared<theia::RandomNumberGenerator>(12);
  theia::ProsacSampler sampler(rng, 3);
  EXPECT_FALSE(sampler.Initialize(2));
  ASSERT_TRUE(sampler.Initialize(100));
  std::vector<int> sample;
  ASSERT_TRUE(sampler.Sample(&sample));
  EXPECT_THAT(sample, testing::UnorderedElementsAre(0, 1, 2));
  // Highest index of the pool so far. Each later sample must have its largest index equal to this
  // or one higher, and must hold it in last place.
  int newest = 2;
  for (int i = 0; i < 200; ++i) {
    sample.clear();
    ASSERT_TRUE(sampler.Sample(&sample));
    ASSERT_EQ(std::set<int>(sample.begin(), sample.end()).size(), 3u);
    const int largest = *std::max_element(sample.begin(), sample.end());
    EXPECT_EQ(sample.back(), largest);
    EXPECT_GE(largest, newest);
    EXPECT_LE(largest, newest + 1);
    newest = largest;
  }
  // Growth by one on every draw would reach 202 if the data allowed it. Staying below 50 shows
  // that the pool often keeps its size between draws.
  EXPECT_LT(newest, 50);

  // A new run restarts the schedule.
  ASSERT_TRUE(sampler.Initialize(100));
  sample.clear();
  ASSERT_TRUE(sampler.Sample(&sample));
  EXPECT_THAT(sample, testing::UnorderedElementsAre(0, 1, 2));
}
