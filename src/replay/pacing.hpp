#pragma once

namespace replay {

// The schedule that paces a replay's frames to the wall clock. The first frame fixes the origins:
// data time d0, wall time w0 and the speed s. A frame of data time d is due at wall time
// w0 + (d - d0) / s; it is slept for when that is at most 1 s away. A frame due later than that
// follows a gap in the data (a pause of the recording), which is not waited for: d0 moves forward
// by delay * s, the data time that the delay stands for at speed s, so the frame is due at once
// and the next frames keep their spacing from it. A frame that is already late is fed at once and
// the origins stay. A speed of 0 or below paces nothing.
struct Pacing {
  double dataTimeOrigin;  // seconds of data time
  double wallTimeOrigin;  // seconds of the replay clock
  double speed;           // the playback speed when the first frame was paced
};

// What the pacing asks for one frame.
struct PacingStep {
  double sleep = 0.0;  // seconds to sleep before feeding it; 0 for none
  double delay = 0.0;  // reported to the sample callback: the computed delay, 0 when late
};

// The step of a frame at data time `dataTime` when the replay clock reads `now`; moves the data
// time origin over a gap.
PacingStep pace(Pacing& pacing, double dataTime, double now);

}  // namespace replay
