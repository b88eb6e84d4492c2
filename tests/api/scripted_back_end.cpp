/*
 * A back end for API tests that estimates nothing: it records what the pipeline passes to it and
 * lets a script fill the output of each sample that carries a frame set. The back ends of one
 * factory share a log, so its counts and lists add up across them and can be read after they are
 * destroyed. Log access takes the log's mutex, and a test reading while a pipeline runs must take
 * it too.
 */
#include "scripted_back_end.hpp"

#include "codegen/parameters.hpp"
#include "odometry/back_end.hpp"
#include "odometry/output.hpp"
#include "tracker/frame_set.hpp"

#include <string>
#include <utility>

namespace apitest {

namespace {

class ScriptedBackEnd final : public odometry::BackEnd {
 public:
  ScriptedBackEnd(std::shared_ptr<BackEndLog> log, OutputScript script)
      : log_(std::move(log)), script_(std::move(script)) {}

  ~ScriptedBackEnd() override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    ++log_->backEndsDestroyed;
  }

  void clearImuBiasCovariance() override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    ++log_->clearImuBiasCovarianceCalls;
  }

  void conditionOnLastPose() override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    ++log_->conditionOnLastPoseCalls;
  }

  void setDebugVisualizer(std::shared_ptr<odometry::DebugVisualizer>) override {}

  std::string statusText() const override { return "scripted"; }

  // Returns 1 when the script has filled the output, and 0 with the output untouched when the
  // sample has no frame set.
  int processSample(const odometry::SyncedSample& sample, odometry::Output& output) override {
    {
      // The lock ends with this block, before the script runs: the mutex is not recursive, so a
      // script that locks the log would otherwise deadlock.
      std::lock_guard<std::mutex> lock(log_->mutex);
      ++log_->imuSamples;
      if (sample.frameSet) log_->frameSets.push_back(sample.frameSet);
      if (sample.gnss) log_->gnss.push_back(*sample.gnss);
      log_->lidar.insert(log_->lidar.end(), sample.lidar.begin(), sample.lidar.end());
    }
    // Set before the frame check, so that samples without frames also advance getTime().
    time_ = sample.time;
    hasTime_ = true;
    if (!sample.frameSet) return 0;
    script_(sample, output);
    return 1;
  }

  void addExternalPose(const odometry::SampleSync::PoseSample& pose) override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->poses.push_back(pose);
  }

  // Records the requested time and echoes it in the output; the position stays as the caller left
  // it.
  void computeOutput(odometry::Output& output, bool, double time) override {
    {
      std::lock_guard<std::mutex> lock(log_->mutex);
      log_->triggerTimes.push_back(time);
    }
    output.status = 2;
    output.time = time;
    output.orientation = Eigen::Vector4d(1, 0, 0, 0);
  }

  void setInitialPose(const Eigen::Vector3d&, const Eigen::Vector4d&) override {}

  // Until the first sample this returns false, with time set to 0.
  bool getTime(double& time) const override {
    time = time_;
    return hasTime_;
  }

  bool startFailed() const override { return false; }
  double getImuToCameraTimeShift() const override { return 0.0; }
  Eigen::Vector3d getPosition() const override { return Eigen::Vector3d::Zero(); }
  Eigen::Vector4d getOrientation() const override { return Eigen::Vector4d(1, 0, 0, 0); }

  // The copy is made while the lock is held, so a test may replace the matrix between calls.
  Eigen::MatrixXd getCovariance() const override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    return log_->covariance;
  }

  int getFirstMapPointIndex() const override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    return log_->firstMapPointIndex;
  }
  void getCoordinateTransformerState(Eigen::VectorXd& state,
                                     Eigen::MatrixXd& covariance) const override {
    state.resize(0);
    covariance.resize(0, 0);
  }

 private:
  const std::shared_ptr<BackEndLog> log_;
  const OutputScript script_;
  double time_ = 0.0;
  bool hasTime_ = false;
};

}  // namespace

// The frame number becomes x, so a test can tell which frame an output came from: frame 7 gives
// (7, 0, 0). The sample must have a frame set; processSample() checks that first.
void defaultOutputScript(const odometry::SyncedSample& sample, odometry::Output& output) {
  output.status = 2;
  output.position = Eigen::Vector3d(sample.frameSet->number, 0, 0);
  output.orientation = Eigen::Vector4d(1, 0, 0, 0);
}

odometry::VioPipeline::BackEndFactory scriptedBackEnds(std::shared_ptr<BackEndLog> log,
                                                       OutputScript script) {
  odometry::VioPipeline::BackEndFactory factory;
  factory.create = [log, script](const odometry::Parameters& parameters) {
    {
      std::lock_guard<std::mutex> lock(log->mutex);
      log->parameters.push_back(std::make_shared<const odometry::Parameters>(parameters));
    }
    return std::make_unique<ScriptedBackEnd>(log, script);
  };
  // Leaves the previous back end with its owner and logs no parameters, so log->parameters has one
  // entry per create() call only.
  factory.createFrom = [log, script](const odometry::Parameters&,
                                     std::unique_ptr<odometry::BackEnd>&) {
    return std::make_unique<ScriptedBackEnd>(log, script);
  };
  return factory;
}

}  // namespace apitest
