#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cstdint>
#include <memory>
#include <vector>

namespace cv {
class Mat;
}

namespace tracker {
struct PointCloud;
}

namespace slam {

// The debug sink of the SLAM core, installed by the host application: the SLAM step and its
// components describe their state to it and hand it debug images. The engine holds no
// implementation; users keep it as a pointer that may be null and call it only when set. Called
// only from the thread that runs the SLAM step; a hand-over to another thread is the sink's
// business. Poses are 4x4 key-frame-to-map (or tag-to-map) transforms, positions map coordinates.
class DebugPublisher {
 public:
  // Kinds of debug image: 0 to 3 from the key-frame feature stage, then these of the SLAM step.
  static constexpr int kLoopClosureImage = 4;
  static constexpr int kLocalMapTrackingImage = 5;
  static constexpr int kLocalizationImage = 6;

  // Kinds of key-frame link.
  static constexpr int kPredecessorLink = 0;
  static constexpr int kCovisibilityLink = 1;
  static constexpr int kLoopClosureCandidateLink = 2;

  // Loop-closure states: the phase begins, where detection stopped, then how it ended.
  static constexpr int kLoopClosureStarted = 0;
  static constexpr int kNoLoopCandidates = 1;           // no old map point in view
  static constexpr int kTooFewLoopInliers = 2;          // after the first verification
  static constexpr int kTooFewReprojectionMatches = 3;  // from the verified pose
  static constexpr int kLoopRefitFailed = 4;            // the second verification
  static constexpr int kTooFewLoopVotes = 5;            // no old key frame with enough votes
  static constexpr int kLoopNotClosed = 6;
  static constexpr int kLoopClosed = 7;

  // The id of a published pose that is no key frame's.
  static constexpr std::int32_t kNotAKeyFrame = -2;

  // One ICP registration as published: its success, three map poses (the reference, the
  // reference composed with the initial guess, the reference composed with the refined
  // transform) and the two point clouds the registration used.
  struct IcpResult {
    bool success = false;
    Eigen::Matrix4d referencePose = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d initialPose = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d refinedPose = Eigen::Matrix4d::Identity();
    std::shared_ptr<const tracker::PointCloud> firstCloud;
    std::shared_ptr<const tracker::PointCloud> secondCloud;

    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  };

  // A match of a loop-closure candidate as drawn: the positions of the two matched map points.
  struct CandidateMatch {
    Eigen::Vector3d first = Eigen::Vector3d::Zero();
    Eigen::Vector3d second = Eigen::Vector3d::Zero();
  };

  virtual ~DebugPublisher() = default;

  // Whether a debug image of this kind is wanted; images are made only when it is.
  virtual bool wants(int kind) = 0;
  virtual void beginFrame() = 0;
  virtual void addMapPoint(std::int32_t id,
                           const Eigen::Vector3d& position,
                           std::uint64_t flags) = 0;
  virtual void addPose(std::int32_t id,
                       const Eigen::Matrix4d& pose,
                       std::uint64_t flags,
                       double time) = 0;
  virtual void addKeyFrameLink(std::int32_t firstId, std::int32_t secondId, int kind) = 0;
  virtual void addPointCloud(std::int32_t keyFrameId,
                             const std::shared_ptr<const tracker::PointCloud>& pointCloud) = 0;
  virtual void addVioIcpResult(const IcpResult& result) = 0;
  virtual void addLoopClosureIcpResult(const IcpResult& result) = 0;
  virtual void addProximityIcpResult(const IcpResult& result) = 0;
  // The positions of a link's two key frames and the link's weight.
  virtual void addLoopClosureLink(const Eigen::Vector3d& first,
                                  const Eigen::Vector3d& second,
                                  double weight) = 0;
  virtual void addCandidateMatches(const std::vector<CandidateMatch>& matches) = 0;
  // A loop-closure state or status code: 0 to 7.
  virtual void setLoopClosureState(int state) = 0;
  virtual void addAbsolutePrior(const Eigen::Vector3d& position,
                                bool hasOrientation,
                                const Eigen::Quaterniond& orientation,
                                const Eigen::Matrix4f& transform,
                                const Eigen::Matrix4d& keyFramePose) = 0;
  virtual void addLandmark(const Eigen::Matrix4d& pose) = 0;
  virtual void addLandmarkObservation(const Eigen::Matrix4d& landmarkPose,
                                      const Eigen::Matrix4d& tagPose) = 0;
  // `image` is valid during the call only.
  virtual void publishImage(int kind, const cv::Mat& image) = 0;
  virtual void endFrame() = 0;

  void loopClosureStatus(int code) { setLoopClosureState(code); }
};

}  // namespace slam
