/*
 * Turns the calls made on a debug sink into a list of text lines that tests can compare in order.
 * Each callback formats its name with a few small values and appends the line to one shared log;
 * poses, positions and images are dropped, so expectations do not hang on floating-point output. A
 * test can read the whole log or cut out the most recent frame, which relies on beginFrame marking
 * where a frame starts.
 */
#pragma once

#include "slam/debug_publisher.hpp"

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace engine_test {

// A debug sink that writes down every call as one line: the operation, then the ids, kinds or
// flags it got ("addPose 3 1"). Wants every image kind in `wanted`.
class RecordingSink : public slam::DebugPublisher {
 public:
  std::vector<std::string> calls;
  // Empty by default, so wants() then refuses every image kind. publishImage does not consult it
  // and records whatever arrives.
  std::vector<int> wanted;

  bool wants(int kind) override {
    for (int w : wanted) {
      if (w == kind) return true;
    }
    return false;
  }
  void beginFrame() override { record("beginFrame"); }
  void addMapPoint(std::int32_t id, const Eigen::Vector3d&, std::uint64_t flags) override {
    record("addMapPoint " + std::to_string(id) + " " + std::to_string(flags));
  }
  void addPose(std::int32_t id, const Eigen::Matrix4d&, std::uint64_t flags, double) override {
    record("addPose " + std::to_string(id) + " " + std::to_string(flags));
  }
  // The ids stay in the order given, so a link from 1 to 2 and one from 2 to 1 give different
  // lines.
  void addKeyFrameLink(std::int32_t first, std::int32_t second, int kind) override {
    record("addKeyFrameLink " + std::to_string(first) + " " + std::to_string(second) + " " +
           std::to_string(kind));
  }
  void addPointCloud(std::int32_t id, const std::shared_ptr<const tracker::PointCloud>&) override {
    record("addPointCloud " + std::to_string(id));
  }
  // The three ICP callbacks keep just the success flag; the operation name tells which stage
  // reported it.
  void addVioIcpResult(const IcpResult& result) override {
    record(std::string("addVioIcpResult ") + (result.success ? "1" : "0"));
  }
  void addLoopClosureIcpResult(const IcpResult& result) override {
    record(std::string("addLoopClosureIcpResult ") + (result.success ? "1" : "0"));
  }
  void addProximityIcpResult(const IcpResult& result) override {
    record(std::string("addProximityIcpResult ") + (result.success ? "1" : "0"));
  }
  void addLoopClosureLink(const Eigen::Vector3d&, const Eigen::Vector3d&, double) override {
    record("addLoopClosureLink");
  }
  // Records how many matches came, so an empty list still leaves the line "addCandidateMatches 0".
  void addCandidateMatches(const std::vector<CandidateMatch>& matches) override {
    record("addCandidateMatches " + std::to_string(matches.size()));
  }
  void setLoopClosureState(int state) override {
    record("setLoopClosureState " + std::to_string(state));
  }
  void addAbsolutePrior(const Eigen::Vector3d&,
                        bool,
                        const Eigen::Quaterniond&,
                        const Eigen::Matrix4f&,
                        const Eigen::Matrix4d&) override {
    record("addAbsolutePrior");
  }
  void addLandmark(const Eigen::Matrix4d&) override { record("addLandmark"); }
  void addLandmarkObservation(const Eigen::Matrix4d&, const Eigen::Matrix4d&) override {
    record("addLandmarkObservation");
  }
  void publishImage(int kind, const cv::Mat&) override {
    record("publishImage " + std::to_string(kind));
  }
  void endFrame() override { record("endFrame"); }

  // The calls from the last beginFrame to its endFrame.
  std::vector<std::string> lastFrame() const {
    // Each beginFrame throws away what was gathered before it. From beginFrame, "addPose 1 0",
    // endFrame, beginFrame, "addPose 2 0", endFrame the last three lines remain. A log without
    // beginFrame comes back whole.
    std::vector<std::string> frame;
    for (const std::string& call : calls) {
      if (call == "beginFrame") frame.clear();
      frame.push_back(call);
    }
    return frame;
  }

 private:
  void record(std::string call) { calls.push_back(std::move(call)); }
};

}  // namespace engine_test
