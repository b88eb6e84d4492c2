#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <vector>

namespace tracker {
struct Feature;
struct FrameSet;
}  // namespace tracker

namespace slam {

// Odometry track id to map-point id, or map-point id to track id.
using IdMap = absl::flat_hash_map<std::int32_t, std::int32_t>;

// What a key frame is made from: its frame set, the odometry's tracks in it and the key-frame
// creator's bookkeeping of which track is which map point. The referenced objects must outlive
// the record.
struct KeyFrameSource {
  const tracker::FrameSet& frameSet;
  const std::vector<tracker::Feature>* tracks;  // may be null
  const IdMap& trackToMapPoint;
  const IdMap& mapPointToTrack;
};

}  // namespace slam
