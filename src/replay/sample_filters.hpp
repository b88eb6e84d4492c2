#pragma once

#include "replay/input_chain.hpp"
#include "replay/replay_clock.hpp"

#include <cstdint>
#include <memory>
#include <string>

// Stages of the input chain that work on sample timing and sensor presence. Each takes the stage
// below it; a thinned-out part is made absent (frames always together with images) or the whole
// sample is emptied, and the sample still passes. A "frames sample" has `frames` present.

namespace odometry {

// A GNSS pause the running replay can switch; it starts off.
class InputFilterGnssPause : public InputFilter {
 public:
  // Flips between off and on; any thread, effective from the next sample.
  virtual void toggle() = 0;
};

// Drops the frames of frame numbers not divisible by `n` (> 0): 0, n, 2n, ... stay.
std::unique_ptr<InputFilter> createFilterFrameSub(std::shared_ptr<InputFilter> inner, int n);

// Keeps the 1st, (n+1)-th, (2n+1)-th, ... accelerometer and, counted apart, gyroscope sample
// (`n` > 0).
std::unique_ptr<InputFilter> createFilterImuSub(std::shared_ptr<InputFilter> inner, int n);

// Empties every sample until a frames sample lies `seconds` or more after the first frames
// sample; from then on everything passes.
std::unique_ptr<InputFilter> createFilterSkipUntil(std::shared_ptr<InputFilter> inner,
                                                   double seconds);

// Ends the input at the (n+1)-th frames sample.
std::unique_ptr<InputFilter> createFilterMaxFrames(std::shared_ptr<InputFilter> inner,
                                                   std::uint64_t n);

// Warns about frame numbers that do not follow each other: "First frame number is %d.",
// "Frame metadata indices are not consecutive: %d -> %d" (not with `allowGaps`, which
// `allowSkippedFrames` sets) and "missing / duplicate / out-of-order frame %d". Passes every
// sample unchanged.
std::unique_ptr<InputFilter> createFilterConsecutiveCheck(std::shared_ptr<InputFilter> inner,
                                                          bool allowGaps);

// Keeps the frames samples in time order without letting one record out of order (an early copy
// of a late line, or a late copy of an early one) move the clock the later ones are judged by. A
// frames sample earlier than the last one passed loses its frames. One that jumps ahead by more
// than twice the last frame interval is held back until the next frames sample is read: when that
// one lies between the last passed and the held one, the held one is the record out of order and
// loses its frames; otherwise it passes, before the next one, and the samples without frames read
// meanwhile pass ahead of it. Each loss is warned about with a count. Frames lose their images
// with them, so a stage reading images must stand above this one.
std::unique_ptr<InputFilter> createFilterFrameOrder(std::shared_ptr<InputFilter> inner);

// Plays the input `n` times in all (forever when `n` <= 0) by rewinding `inner`, which must be the
// source itself. Each pass starts 0.1 ms after the last sample of the one before, with feature
// ids above every id seen so far; frame numbers repeat. Triggers never pass.
std::unique_ptr<InputFilter> createFilterRepeatInput(std::shared_ptr<InputFilter> inner, int n);

// Removes sensor kinds in time windows given as text: segments "kind,start,end[,start,end...]"
// separated by ':', times in seconds after the first frames sample, "end" for an open end; kinds
// all, imu, acc, gyro, frames, gnss (gps), lidar, external (externalPose), jsonl, features. An
// open "all" window ends the input. Bad segments are skipped with a warning; a time that is no
// number (or beyond double) throws std::runtime_error naming the key and the token.
std::unique_ptr<InputFilter> createFilterPauseData(std::shared_ptr<InputFilter> inner,
                                                   const std::string& text);

// While on, removes `gnss` from every sample.
std::unique_ptr<InputFilterGnssPause> createInputFilterGnssPause(
    std::shared_ptr<InputFilter> inner);

// Holds the reading back so that the frames samples do not run ahead of `clock` (the steady
// clock when null): the first frames sample fixes the origins of data and wall time, and each
// later one waits until as much wall time as data time has passed, in whole milliseconds.
// Samples without frames pass at once. Blocks the loop thread while it waits.
std::unique_ptr<InputFilter> createFilterRealTime(std::shared_ptr<InputFilter> inner,
                                                  std::shared_ptr<replay::ReplayClock> clock);

}  // namespace odometry
