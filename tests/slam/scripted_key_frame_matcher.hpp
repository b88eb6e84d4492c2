#pragma once

#include "slam/key_frame_matcher.hpp"

#include <opencv2/core/types.hpp>

#include <cstdint>
#include <deque>
#include <vector>

// Stands in for the key-frame matcher while tests build against KeyFrameMatcher::create: every
// matcher the factory makes answers from one shared script and records what it was asked.
namespace scripted {

struct KeyFrameMatcherCall {
  std::vector<std::int32_t> mapPointIds;
  std::vector<slam::MatchFeature> features;
  bool oneToOne = true;
};

struct KeyFrameMatcherScript {
  // One answer per call, in call order; a call beyond them gets no matches. Matches whose map
  // point the call's filter rejects (at the time of the call) are left out, as the real matcher
  // leaves such map points out.
  std::deque<std::vector<cv::DMatch>> answers;
  std::vector<KeyFrameMatcherCall> calls;
  int created = 0;
};

// The script every matcher made from now on reads; tests reset it first.
KeyFrameMatcherScript& keyFrameMatcherScript();

}  // namespace scripted
