/*
 * Provides a definition of KeyFrameMatcher::create whose matchers take their matches from one
 * script shared by the whole process. Each match call records its inputs before it looks for an
 * answer, so calls beyond the script's answers are recorded too.
 */
#include "scripted_key_frame_matcher.hpp"

#include "slam/map.hpp"

#include <opencv2/core.hpp>

#include <memory>

namespace scripted {

KeyFrameMatcherScript& keyFrameMatcherScript() {
  static KeyFrameMatcherScript script;
  return script;
}

namespace {

class ScriptedKeyFrameMatcher final : public slam::KeyFrameMatcher {
 public:
  const std::vector<cv::DMatch>& match(const slam::Map& map,
                                       const slam::KeyFrame&,
                                       const slam::Camera&,
                                       const std::vector<std::int32_t>& mapPointIds,
                                       const std::vector<slam::MatchFeature>& features,
                                       const Filter& filter,
                                       bool oneToOne) override {
    KeyFrameMatcherScript& script = keyFrameMatcherScript();
    script.calls.push_back({mapPointIds, features, oneToOne});
    matches_.clear();
    if (script.answers.empty()) return matches_;
    for (const cv::DMatch& match : script.answers.front()) {
      // trainIdx serves as a map-point id and is looked up for each scripted match, before the
      // filter decides.
      if (filter(map.mapPoint(match.trainIdx, true))) matches_.push_back(match);
    }
    script.answers.pop_front();
    return matches_;
  }

  cv::Mat debugImage(const cv::Mat& image) const override { return image.clone(); }

 private:
  // match returns a reference to this member, so a result holds only until the same matcher's next
  // call.
  std::vector<cv::DMatch> matches_;
};

}  // namespace

}  // namespace scripted

// A program can link just one definition of create, so this one takes the real factory's place.
std::unique_ptr<slam::KeyFrameMatcher> slam::KeyFrameMatcher::create(
    const odometry::SlamParameters&) {
  ++scripted::keyFrameMatcherScript().created;
  return std::make_unique<scripted::ScriptedKeyFrameMatcher>();
}
