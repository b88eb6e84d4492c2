#pragma once

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstdint>
#include <deque>
#include <utility>

namespace isoOctree {

// A sparse map from integer lattice points (each coordinate below 2^16, in one of up to 2^15
// layers) to values, for the mesher's corner and crossing tables. Points are stored in blocks of
// 4 x 4 x 4 found through a hash map, and the block used last is remembered: a depth-first walk
// over the octree asks for points close to each other, so most requests touch no hash map and
// memory close to the last one, where a table of single points would miss the cache on nearly
// every request. One thread at a time.
template <typename V>
class LatticeTable {
 public:
  // The value at the point and whether it was absent before (then it is value-initialised).
  std::pair<V*, bool> tryEmplace(std::uint32_t x,
                                 std::uint32_t y,
                                 std::uint32_t z,
                                 std::uint32_t layer = 0) {
    const std::uint64_t key = blockKey(x, y, z, layer);
    Block* block = findBlock(key);
    if (block == nullptr) {
      block = &blocks_.emplace_back();
      index_.emplace(key, block);
      lastKey_ = key;
      last_ = block;
    }
    const int slot = slotOf(x, y, z);
    const std::uint64_t bit = std::uint64_t{1} << slot;
    const bool isNew = (block->present & bit) == 0;
    if (isNew) {
      block->present |= bit;
      block->values[slot] = V();
      ++size_;
    }
    return {&block->values[slot], isNew};
  }

  // Null when the point is absent.
  const V* find(std::uint32_t x, std::uint32_t y, std::uint32_t z, std::uint32_t layer = 0) const {
    const Block* block = findBlock(blockKey(x, y, z, layer));
    const int slot = slotOf(x, y, z);
    if (block == nullptr || ((block->present >> slot) & 1) == 0) return nullptr;
    return &block->values[slot];
  }

  std::size_t size() const { return size_; }

 private:
  struct Block {
    std::uint64_t present = 0;
    std::array<V, 64> values;
  };

  static std::uint64_t blockKey(std::uint32_t x,
                                std::uint32_t y,
                                std::uint32_t z,
                                std::uint32_t layer) {
    return std::uint64_t{x >> 2} | std::uint64_t{y >> 2} << 14 | std::uint64_t{z >> 2} << 28 |
           std::uint64_t{layer} << 42;
  }

  static int slotOf(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return static_cast<int>((x & 3) | (y & 3) << 2 | (z & 3) << 4);
  }

  // Null when the block does not exist.
  Block* findBlock(std::uint64_t key) const {
    if (last_ != nullptr && key == lastKey_) return last_;
    const auto entry = index_.find(key);
    if (entry == index_.end()) return nullptr;
    lastKey_ = key;
    last_ = entry->second;
    return last_;
  }

  std::deque<Block> blocks_;
  absl::flat_hash_map<std::uint64_t, Block*> index_;
  // The block used last; remembering it changes no value, so lookups stay const.
  mutable std::uint64_t lastKey_ = 0;
  mutable Block* last_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace isoOctree
