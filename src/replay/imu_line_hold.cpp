/*
 * Sorts samples into a queue of due ones, keeping back the latest reading of each IMU sensor until
 * its successor shows whether its time can be believed. add() parks a reading in its sensor's
 * slot, displacing the one there, or queues any other sample behind the parked readings that are
 * not later than it. take() empties the queue. Once input ends, flush() must move the parked
 * readings there before the last take() calls.
 */
#include "replay/imu_line_hold.hpp"

#include "util/text.hpp"

#include <limits>
#include <utility>

namespace odometry {

ImuLineHold::ImuLineHold(Dropped dropped) : dropped_(std::move(dropped)) {}

void ImuLineHold::add(InputSample&& sample, std::size_t lineNumber, const std::string& text) {
  Slot* slot = sample.gyroscope ? &gyroscope_ : sample.accelerometer ? &accelerometer_ : nullptr;
  if (!slot) {
    releaseUpTo(sample.time);
    due_.push_back(std::move(sample));
    return;
  }
  if (slot->held) {
    const double heldTime = slot->sample.time;
    // With `previous` 1.00 and a held 5.00, a new 1.01 drops the held line. A new 0.90 lies before
    // `previous` too, so it proves nothing against the held line, which goes out.
    if (sample.time < heldTime && sample.time >= slot->previous) {
      dropped_(util::format("%s time ahead of the next reading (%.6f s, then %.6f s)",
                            slot->sensor,
                            heldTime,
                            sample.time),
               slot->lineNumber,
               slot->text);
      slot->held = false;
    } else {
      release(*slot);
    }
  }
  slot->sample = std::move(sample);
  slot->lineNumber = lineNumber;
  // Reuses the slot's storage: no allocation per line.
  slot->text = text;
  slot->held = true;
}

bool ImuLineHold::take(InputSample& sample) {
  if (due_.empty()) return false;
  sample = std::move(due_.front());
  due_.pop_front();
  return true;
}

bool ImuLineHold::flush() {
  const bool any = gyroscope_.held || accelerometer_.held;
  releaseUpTo(std::numeric_limits<double>::infinity());
  return any;
}

void ImuLineHold::clear() {
  for (Slot* slot : {&gyroscope_, &accelerometer_}) {
    slot->held = false;
    slot->previous = -std::numeric_limits<double>::infinity();
  }
  due_.clear();
}

void ImuLineHold::releaseUpTo(double time) {
  // The earlier reading first; equal times keep the file's order.
  const bool accelerometerFirst =
      gyroscope_.held && accelerometer_.held &&
      std::make_pair(accelerometer_.sample.time, accelerometer_.lineNumber) <
          std::make_pair(gyroscope_.sample.time, gyroscope_.lineNumber);
  // Fixed before the loop, because release() clears the `held` flags that the choice depends on.
  Slot* const order[] = {accelerometerFirst ? &accelerometer_ : &gyroscope_,
                         accelerometerFirst ? &gyroscope_ : &accelerometer_};
  for (Slot* slot : order) {
    if (slot->held && slot->sample.time <= time) release(*slot);
  }
}

void ImuLineHold::release(Slot& slot) {
  slot.previous = slot.sample.time;
  due_.push_back(std::move(slot.sample));
  slot.held = false;
}

}  // namespace odometry
