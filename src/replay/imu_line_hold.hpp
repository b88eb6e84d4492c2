#pragma once

#include "replay/input_chain.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <string>

namespace odometry {

// Holds each IMU line of `data.jsonl` back until the next line of the same sensor is read. One
// line whose time jumps ahead of its neighbours (swapped or shifted in the file) would make the
// session refuse every later reading of that sensor until time caught up with it. Held back, such
// a line shows itself: its successor comes earlier than it but not earlier than the reading
// before it. That line is dropped, and the stream goes on.
//
// A held reading still goes out before any other sample that is not earlier than it, so a frame
// finds the IMU data up to its time fed before it. Loop thread only.
class ImuLineHold {
 public:
  // Told of each dropped line: why, its number (from 1) and its text.
  using Dropped = std::function<void(
      const std::string& reason, std::size_t lineNumber, const std::string& text)>;

  explicit ImuLineHold(Dropped dropped);

  // The sample read from line `lineNumber`, whose text is `text`.
  void add(InputSample&& sample, std::size_t lineNumber, const std::string& text);

  // The next sample due, in order; false when none is.
  bool take(InputSample& sample);

  // The end of the data: every held reading is due, in time order. False when none was held.
  bool flush();

  // Forgets everything, for a rewind.
  void clear();

 private:
  struct Slot {
    explicit Slot(const char* sensor) : sensor(sensor) {}

    const char* const sensor;
    bool held = false;
    InputSample sample;
    std::size_t lineNumber = 0;
    std::string text;
    // The time of the sensor's last reading that went out.
    double previous = -std::numeric_limits<double>::infinity();
  };

  // Makes the held readings due whose time is at most `time`, earlier ones first.
  void releaseUpTo(double time);
  void release(Slot& slot);

  const Dropped dropped_;
  Slot gyroscope_{"Gyroscope"};
  Slot accelerometer_{"Accelerometer"};
  std::deque<InputSample> due_;
};

}  // namespace odometry
