#pragma once

#include "views/pose_track_store.hpp"

#include <vector>

namespace api {

// Which tracks to move onto which one.
struct TrackAlignment {
  PoseHistory anchor = PoseHistory::OUR;
  // The tracks that may be moved; the anchor among them is ignored.
  std::vector<PoseHistory> others;
};

// Moves every non-empty track of `tracks` named in `request.others` onto the anchor track by one
// rotation about z and one translation, estimated from the anchor samples strictly inside the time
// span both tracks cover, each paired with the first sample of the moved track at or after its
// time. A track without such pairs stays as it is; with one pair it is only shifted. Orientations
// turn with the positions; all-zero ones stay zero. Times never change. An empty anchor changes
// nothing; an anchor missing from `tracks` throws std::out_of_range.
void alignPoseTracks(PoseTracks& tracks, const TrackAlignment& request);

}  // namespace api
