/*
 * Wraps one input in another, so that a replay's samples can be thinned, cut, checked, reordered,
 * repeated, paused or slowed on their way through. A call to next() pulls a sample from the
 * wrapped filter, changes it in place and returns true, or returns false to end the replay.
 * Content that is taken out leaves a sample with fewer parts, or an empty one, so callers must
 * accept samples that carry nothing. Counters and time origins see what the wrapped filter lets
 * through, which makes the order of wrapping matter. The state is unguarded and belongs to the
 * thread calling next(), except for the atomic GNSS switch.
 */
#include "replay/sample_filters.hpp"

#include "util/counted_warning.hpp"
#include "util/diagnostics.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace odometry {

namespace {

// Gap between the last sample of a pass and the first of the next.
constexpr double kRepeatGapSeconds = 0.0001;
// Seconds between two sweeps of the pause windows' hit marks.
constexpr double kPauseSweepInterval = 1.0;

// Frames and images go together, so no images stay behind without their frames. The time, the
// trigger tag and the sensor parts of the sample remain.
void removeFrames(InputSample& sample) {
  sample.frames.reset();
  sample.images.reset();
}

// A tag of -1 means no trigger, so a tag of 0 already makes a sample non-empty. Time and frame
// number do not count.
bool isEmpty(const InputSample& sample) {
  return !sample.accelerometer && !sample.gyroscope && !sample.frames && !sample.images &&
         !sample.gnss && !sample.lidar && !sample.externalPose && !sample.poseLine &&
         !sample.frontEndTracks && sample.triggerTag == -1;
}

// Keeps frames whose dataset number is a multiple of n: with n = 3, frames 3, 6 and 9. It goes by
// number and not by a count, so a gap in the numbers does not shift the choice, and kept frames
// are not renumbered.
class FilterFrameSub final : public InputFilter {
 public:
  FilterFrameSub(std::shared_ptr<InputFilter> inner, int n) : inner_(std::move(inner)), n_(n) {}

  bool next(InputSample& sample) override {
    if (!inner_->next(sample)) return false;
    if (sample.frames && sample.frameNumber % n_ != 0) removeFrames(sample);
    return true;
  }

 private:
  std::shared_ptr<InputFilter> inner_;
  const int n_;
};

// Keeps one in n of each sensor's samples, counted separately: with n = 4, the samples at counts
// 0, 4 and 8. A counter advances just when its sensor is present, and the first sample is kept
// because the test uses the value before the increment.
class FilterImuSub final : public InputFilter {
 public:
  FilterImuSub(std::shared_ptr<InputFilter> inner, int n) : inner_(std::move(inner)), n_(n) {}

  bool next(InputSample& sample) override {
    if (!inner_->next(sample)) return false;
    if (sample.accelerometer && accelerometerCount_++ % n_ != 0) sample.accelerometer.reset();
    if (sample.gyroscope && gyroscopeCount_++ % n_ != 0) sample.gyroscope.reset();
    return true;
  }

 private:
  std::shared_ptr<InputFilter> inner_;
  const int n_;
  int accelerometerCount_ = 0;
  int gyroscopeCount_ = 0;
};

// Blanks whole samples, sensor data and time included, until a frames sample lies at least
// `seconds` after the first one. With 2 seconds and a first frame at 10.0, the frame at 12.0 is
// the first to pass; a gyroscope sample just before it is still blanked. Once open, the filter
// stays open. A value of 0 opens it at the first frame.
class FilterSkipUntil final : public InputFilter {
 public:
  FilterSkipUntil(std::shared_ptr<InputFilter> inner, double seconds)
      : inner_(std::move(inner)), seconds_(seconds) {}

  bool next(InputSample& sample) override {
    if (!inner_->next(sample)) return false;
    if (skipping_ && sample.frames) {
      // A time of 0 counts as not seen yet.
      if (firstFrameTime_ == 0) firstFrameTime_ = sample.time;
      if (sample.time - firstFrameTime_ >= seconds_) skipping_ = false;
    }
    if (skipping_) sample = InputSample();
    return true;
  }

 private:
  std::shared_ptr<InputFilter> inner_;
  const double seconds_;
  double firstFrameTime_ = 0;
  bool skipping_ = true;
};

// Ends the replay at frames sample n + 1, not right after sample n, so the sensor samples between
// the two still pass. With n = 0, what comes before the first frame passes. The count does not go
// down, so later calls return false as well.
class FilterMaxFrames final : public InputFilter {
 public:
  FilterMaxFrames(std::shared_ptr<InputFilter> inner, std::uint64_t n)
      : inner_(std::move(inner)), n_(n) {}

  bool next(InputSample& sample) override {
    if (!inner_->next(sample)) return false;
    if (sample.frames) ++count_;
    return count_ <= n_;
  }

 private:
  std::shared_ptr<InputFilter> inner_;
  const std::uint64_t n_;
  std::uint64_t count_ = 0;
};

// Warns about the numbering and leaves the sample as it is. After frame 5, frame 8 prints "6 ->
// 8", the expected number and the one found. `allowGaps` silences this case alone; a second frame
// 5 is still reported.
class FilterConsecutiveCheck final : public InputFilter {
 public:
  FilterConsecutiveCheck(std::shared_ptr<InputFilter> inner, bool allowGaps)
      : inner_(std::move(inner)), allowGaps_(allowGaps) {}

  bool next(InputSample& sample) override {
    if (!inner_->next(sample)) return false;
    if (!sample.frames) return true;
    const int number = sample.frameNumber;
    if (first_) {
      if (number > 1) util::warn("First frame number is %d.\n", number);
      first_ = false;
    } else {
      const int expected = last_ + 1;
      if (number > expected) {
        if (!allowGaps_) {
          util::warn("Frame metadata indices are not consecutive: %d -> %d\n", expected, number);
        }
      } else if (number < expected) {
        util::warn("missing / duplicate / out-of-order frame %d\n", number);
      }
    }
    // Follows a number that went backwards too: in 5, 3, 6 the 3 is out of order, and the 6 is
    // then a gap after the expected 4.
    last_ = number;
    return true;
  }

 private:
  std::shared_ptr<InputFilter> inner_;
  const bool allowGaps_;
  bool first_ = true;
  int last_ = 0;
};

// Drops frames whose time jumps ahead or falls back. With frames at 0.0, 0.1, 5.0 and 0.2, the
// interval is 0.1, so 5.0 is more than two intervals ahead and is held. The 0.2 that follows lies
// between 0.1 and 5.0, which shows the held one to be wrong, and it is dropped. Had 5.1 followed,
// 5.0 would pass and 5.1 would wait for the next call. Between calls at most one of `held_` and
// `lookahead_` is set.
class FilterFrameOrder final : public InputFilter {
 public:
  explicit FilterFrameOrder(std::shared_ptr<InputFilter> inner) : inner_(std::move(inner)) {}

  bool next(InputSample& sample) override {
    if (lookahead_) {
      sample = std::move(*lookahead_);
      lookahead_.reset();
    } else if (!inner_->next(sample)) {
      if (!held_) return false;
      // The data ends after the jump: nothing says it was out of order.
      sample = std::move(*held_);
      held_.reset();
      pass(sample.time);
      return true;
    }
    // Sensor samples pass at once, even while a frames sample is held, so that one comes out
    // behind those read meanwhile.
    if (!sample.frames) return true;
    const double time = sample.time;
    if (held_) {
      // The second condition matters when the new sample itself fell back: after 0.1 with 5.0
      // held, a frame at 0.05 says nothing against 5.0. The held sample passes, and 0.05 loses its
      // frames on the next call.
      if (time < held_->time && time >= last_) {
        skipped_.add(util::format(
            "Skipping the frames of the record at %.6f s: the frames before and after it are at "
            "%.6f s and %.6f s",
            held_->time,
            last_,
            time));
        held_.reset();
      } else {
        lookahead_ = std::move(sample);
        sample = std::move(*held_);
        held_.reset();
        pass(sample.time);
        return true;
      }
    }
    // Equal times pass. The start value of minus infinity keeps the first frame out of this
    // branch.
    if (time < last_) {
      skipped_.add(util::format(
          "Skipping the frames of the record at %.6f s: it comes after the frames at %.6f s",
          time,
          last_));
      removeFrames(sample);
    } else if (interval_ > 0 && time - last_ > kJumpIntervals * interval_) {
      held_ = std::move(sample);
      // The caller gets an empty sample in place of the held one, so a call still yields one
      // sample.
      sample = InputSample();
    } else {
      pass(time);
    }
    return true;
  }

 private:
  // A frame further ahead than this many frame intervals may be out of order.
  static constexpr double kJumpIntervals = 2.0;

  // The first frame has no predecessor, and the finite check keeps an infinite interval out. While
  // the interval is 0, after one frame or after two with equal times, the jump test is off.
  void pass(double time) {
    if (std::isfinite(last_)) interval_ = time - last_;
    last_ = time;
  }

  std::shared_ptr<InputFilter> inner_;
  // The time of the last frames sample passed, and the interval before it (0 while unknown).
  double last_ = -std::numeric_limits<double>::infinity();
  double interval_ = 0;
  // A frames sample that jumped ahead, and the frames sample read after it.
  std::optional<InputSample> held_;
  std::optional<InputSample> lookahead_;
  util::CountedWarning skipped_;
};

// a + b, wrapping around past the int range: the ids of a damaged dataset may be anything, and a
// signed overflow would be undefined.
int wrappingSum(int a, int b) {
  return static_cast<int>(static_cast<unsigned int>(a) + static_cast<unsigned int>(b));
}

// Plays the data n times as one continuous recording by shifting times and feature ids. If the
// first pass ends at 20.0 and the data starts at 10.0, the second pass is shifted by 10.0001 and
// starts at 20.0001. With 57 as the largest id so far, the ids of that pass are shifted by 58, so
// features of different passes do not share an id unless the sum wraps. The first pass keeps its
// times and ids.
class FilterRepeatInput final : public InputFilter {
 public:
  FilterRepeatInput(std::shared_ptr<InputFilter> inner, int n) : inner_(std::move(inner)), n_(n) {}

  bool next(InputSample& sample) override {
    if (!inner_->next(sample)) {
      // With n = 3 the first two ends rewind and the third returns false.
      if (++passesEnded_ == n_) return false;
      inner_->rewind();
      // Data that is still empty after the rewind ends the replay, where a loop would not finish.
      if (!inner_->next(sample)) return false;
      passStarting_ = true;
    }
    // An empty sample at time 0 (a recording's version line) has no time of its own: it passes
    // as it is. Taking it for the start of a pass would put the pass as far after the previous
    // one as the recording's clock is from 0.
    if (isEmpty(sample) && sample.time == 0) return true;
    // `lastTime_` and `largestFeatureId_` already contain the earlier shifts, so the offsets grow
    // from pass to pass.
    if (passStarting_) {
      timeOffset_ = lastTime_ - sample.time + kRepeatGapSeconds;
      featureIdOffset_ = wrappingSum(largestFeatureId_, 1);
      passStarting_ = false;
    }
    sample.time += timeOffset_;
    if (sample.frames) {
      for (InputSampleFrame& frame : *sample.frames) {
        // Frame entries carry their own time, which must move with the sample's.
        frame.time += timeOffset_;
        for (quillmere::MonoFeature& feature : frame.features) {
          feature.id = wrappingSum(feature.id, featureIdOffset_);
          largestFeatureId_ = std::max(largestFeatureId_, feature.id);
        }
      }
    }
    lastTime_ = sample.time;
    // Trigger tags are removed in the first pass as well as in the repeats.
    sample.triggerTag = -1;
    return true;
  }

 private:
  std::shared_ptr<InputFilter> inner_;
  const int n_;
  int passesEnded_ = 0;
  bool passStarting_ = false;
  double lastTime_ = 0;
  double timeOffset_ = 0;
  int largestFeatureId_ = 0;
  int featureIdOffset_ = 0;
};

// Sensor kinds of the pause text.
enum PauseKind : int {
  ALL = 0,
  IMU = 1,
  ACC = 2,
  GYRO = 3,
  FRAMES = 4,
  GNSS = 5,
  LIDAR = 6,
  EXTERNAL = 7,
  JSONL = 8,
  FEATURES = 9,
};

// Words must match exactly, including case. Two words for one kind, such as `gnss` and `gps`, add
// to the same list of windows.
const std::map<std::string, PauseKind> kPauseKindWords = {
    {"all", ALL},
    {"imu", IMU},
    {"acc", ACC},
    {"gyro", GYRO},
    {"frames", FRAMES},
    {"gnss", GNSS},
    {"gps", GNSS},
    {"lidar", LIDAR},
    {"external", EXTERNAL},
    {"externalPose", EXTERNAL},
    {"jsonl", JSONL},
    {"features", FEATURES},
};

struct PauseWindow {
  bool hit = false;
  double start = 0;  // seconds after the origin
  double end = -1;   // -1: open
};

// A time of the pause text: what std::stod reads from the start of `token`.
double seconds(const std::string& token, const std::string& segment) {
  // std::stod reports a missing number and one out of range with exceptions that both derive from
  // std::logic_error. Text after the number is ignored: `2.5s` reads as 2.5.
  try {
    return std::stod(token);
  } catch (const std::logic_error&) {
    throw std::runtime_error(
        util::format("pauseData: `%s` in `%s` is not a time in seconds; each segment is "
                     "kind,start,end[,start,end...], with `end` for an open end",
                     token.c_str(),
                     segment.c_str()));
  }
}

// Removes sensor data inside time windows counted from the first frame. The text
// `gnss,10,20,40,end:frames,3,4` pauses GNSS from 10 to 20 s and from 40 s on, and frames from 3
// to 4 s. A kind plus pairs makes an odd token count, so an even one means a bound is missing. A
// segment with a bad count or an unknown kind is skipped with a warning, while a bound that is not
// a number throws out of the constructor.
class FilterPauseData final : public InputFilter {
 public:
  FilterPauseData(std::shared_ptr<InputFilter> inner, const std::string& text)
      : inner_(std::move(inner)) {
    std::vector<std::string> segments;
    util::splitString(text, segments, ':');
    for (const std::string& segment : segments) {
      std::vector<std::string> tokens;
      util::splitString(segment, tokens, ',');
      if (tokens.size() % 2 == 0) {
        util::warn("Failed parsing -pauseData type `%s`. Expected odd number of tokens.\n",
                   segment.c_str());
        continue;
      }
      const auto kind = kPauseKindWords.find(tokens[0]);
      if (kind == kPauseKindWords.end()) {
        util::warn("Failed to parse -pauseData sensor kind `%s`.\n", tokens[0].c_str());
        continue;
      }
      std::vector<PauseWindow>& windows = windows_[kind->second];
      for (size_t i = 1; i + 1 < tokens.size(); i += 2) {
        PauseWindow window;
        window.start = seconds(tokens[i], segment);
        // A written end of -1 means open, just like `end`.
        window.end = tokens[i + 1] == "end" ? -1 : seconds(tokens[i + 1], segment);
        if (window.end != -1 && window.end < window.start) {
          util::warn("-pauseData end time %f before start time %f for `%s`.\n",
                     window.end,
                     window.start,
                     tokens[0].c_str());
          // Drops this window alone; the other pairs of the segment still count.
          continue;
        }
        windows.push_back(window);
      }
    }
  }

  bool next(InputSample& sample) override {
    if (!inner_->next(sample)) return false;
    // A time of exactly 0 counts as not set.
    if (originTime_ == 0 && sample.frames) originTime_ = sample.time;
    // Until the first frame sets the origin, samples pass untouched, whatever the windows say.
    if (originTime_ == 0) return true;
    const double t = sample.time - originTime_;
    if (active(ALL, t)) {
      // An open window for everything would blank the rest of the data, so the replay ends
      // instead. For `all,5,8,20,end`, a sample at 6 s is emptied, and the first one after 20 s
      // makes next() return false.
      for (const PauseWindow& window : windows_[ALL]) {
        if (window.hit && window.end == -1) return false;
      }
      sample = InputSample();
      return true;
    }
    // An `imu` window covers both sensors, in addition to their own windows.
    if (sample.accelerometer && (active(ACC, t) || active(IMU, t))) sample.accelerometer.reset();
    if (sample.gyroscope && (active(GYRO, t) || active(IMU, t))) sample.gyroscope.reset();
    if (sample.gnss && active(GNSS, t)) sample.gnss.reset();
    if (sample.lidar && active(LIDAR, t)) sample.lidar.reset();
    if (sample.externalPose && active(EXTERNAL, t)) sample.externalPose.reset();
    if (sample.poseLine && active(JSONL, t)) sample.poseLine.reset();
    if (sample.frontEndTracks && active(FEATURES, t)) sample.frontEndTracks.reset();
    if (sample.frames && active(FRAMES, t)) removeFrames(sample);
    // Clears old marks at most about once per second of data. An open window's mark is cleared
    // too, since its end is -1, but active() sets it again on the next match. Whether a window
    // applies depends on its times, not on the mark.
    if (t > lastSweepTime_ + kPauseSweepInterval) {
      lastSweepTime_ = t;
      for (auto& [kind, windows] : windows_) {
        for (PauseWindow& window : windows) {
          if (window.hit && t > window.end) window.hit = false;
        }
      }
    }
    return true;
  }

 private:
  // Marks the first window of `kind` active at `t`, if any; both bounds are strict.
  bool active(PauseKind kind, double t) {
    const auto found = windows_.find(kind);
    if (found == windows_.end()) return false;
    for (PauseWindow& window : found->second) {
      // For a window from 10 to 20, samples at exactly 10 and 20 pass. Where windows overlap, the
      // first in the list gets the mark.
      if (window.start < t && (window.end == -1 || t < window.end)) {
        window.hit = true;
        return true;
      }
    }
    return false;
  }

  std::shared_ptr<InputFilter> inner_;
  std::map<int, std::vector<PauseWindow>> windows_;
  double originTime_ = 0;
  double lastSweepTime_ = 0;
};

// Removes GNSS data while switched on. The switch may be flipped from another thread while next()
// runs, and takes effect when a sample next reads it.
class InputFilterGnssPauseImpl final : public InputFilterGnssPause {
 public:
  explicit InputFilterGnssPauseImpl(std::shared_ptr<InputFilter> inner)
      : inner_(std::move(inner)) {}

  bool next(InputSample& sample) override {
    if (!inner_->next(sample)) return false;
    if (on_.load()) sample.gnss.reset();
    return true;
  }

  void toggle() override {
    bool current = on_.load();
    // A failed exchange reloads `current`, so the next try inverts the fresh value. Two toggles at
    // the same time therefore cancel out, and neither is lost.
    while (!on_.compare_exchange_weak(current, !current)) {
    }
  }

 private:
  std::shared_ptr<InputFilter> inner_;
  std::atomic<bool> on_{false};
};

// Holds frames back until their time has come on the clock. If the first frame is at 10.0 in the
// data and 100.0 on the clock, a frame at 10.5 read at 100.25 is 0.25 s ahead and waits 250 ms.
// Time is measured from the first frame, not the previous one, so delays do not add up, and a late
// frame passes without a wait.
class FilterRealTime final : public InputFilter {
 public:
  FilterRealTime(std::shared_ptr<InputFilter> inner, std::shared_ptr<replay::ReplayClock> clock)
      : inner_(std::move(inner)), clock_(std::move(clock)) {}

  bool next(InputSample& sample) override {
    if (!inner_->next(sample)) return false;
    if (!sample.frames) return true;
    if (!dataStart_) {
      dataStart_ = sample.time;
      wallStart_ = clock_->now();
    }
    const double ahead = (sample.time - *dataStart_) - (clock_->now() - wallStart_);
    // Rounds down to whole milliseconds, so a frame less than 1 ms ahead goes out at once.
    const double milliseconds = std::floor(ahead * kMillisecondsPerSecond);
    if (milliseconds > 0) clock_->sleep(milliseconds / kMillisecondsPerSecond);
    return true;
  }

 private:
  static constexpr double kMillisecondsPerSecond = 1000.0;

  std::shared_ptr<InputFilter> inner_;
  const std::shared_ptr<replay::ReplayClock> clock_;
  // Set by the first frames sample.
  std::optional<double> dataStart_;
  double wallStart_ = 0;
};

}  // namespace

// next() divides by n, so 0 must be refused here.
std::unique_ptr<InputFilter> createFilterFrameSub(std::shared_ptr<InputFilter> inner, int n) {
  QUILLMERE_CHECK(n > 0);
  return std::make_unique<FilterFrameSub>(std::move(inner), n);
}

std::unique_ptr<InputFilter> createFilterImuSub(std::shared_ptr<InputFilter> inner, int n) {
  QUILLMERE_CHECK(n > 0);
  return std::make_unique<FilterImuSub>(std::move(inner), n);
}

std::unique_ptr<InputFilter> createFilterSkipUntil(std::shared_ptr<InputFilter> inner,
                                                   double seconds) {
  return std::make_unique<FilterSkipUntil>(std::move(inner), seconds);
}

std::unique_ptr<InputFilter> createFilterMaxFrames(std::shared_ptr<InputFilter> inner,
                                                   std::uint64_t n) {
  return std::make_unique<FilterMaxFrames>(std::move(inner), n);
}

std::unique_ptr<InputFilter> createFilterConsecutiveCheck(std::shared_ptr<InputFilter> inner,
                                                          bool allowGaps) {
  return std::make_unique<FilterConsecutiveCheck>(std::move(inner), allowGaps);
}

std::unique_ptr<InputFilter> createFilterFrameOrder(std::shared_ptr<InputFilter> inner) {
  return std::make_unique<FilterFrameOrder>(std::move(inner));
}

// Needs n of at least 1: the first end of the data compares 1 with n, and a smaller value would
// not match there.
std::unique_ptr<InputFilter> createFilterRepeatInput(std::shared_ptr<InputFilter> inner, int n) {
  return std::make_unique<FilterRepeatInput>(std::move(inner), n);
}

// Throws std::runtime_error when a bound in `text` is not a number.
std::unique_ptr<InputFilter> createFilterPauseData(std::shared_ptr<InputFilter> inner,
                                                   const std::string& text) {
  return std::make_unique<FilterPauseData>(std::move(inner), text);
}

// Returns the wider type so the caller can keep access to toggle() after putting the filter in a
// chain.
std::unique_ptr<InputFilterGnssPause> createInputFilterGnssPause(
    std::shared_ptr<InputFilter> inner) {
  return std::make_unique<InputFilterGnssPauseImpl>(std::move(inner));
}

// A null `clock` selects the steady clock.
std::unique_ptr<InputFilter> createFilterRealTime(std::shared_ptr<InputFilter> inner,
                                                  std::shared_ptr<replay::ReplayClock> clock) {
  return std::make_unique<FilterRealTime>(std::move(inner),
                                          clock ? std::move(clock) : replay::steadyClock());
}

}  // namespace odometry
