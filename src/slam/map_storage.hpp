#pragma once

// The pieces the map's tables are built of: pair keys, kept nodes and lookups that fail with the
// map's texts. Only the map uses them.

#include <absl/hash/hash.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace slam::map_detail {

// A (key frame, map point or landmark) pair.
struct IdPair {
  std::int32_t first;
  std::int32_t second;

  bool operator==(const IdPair& other) const {
    return first == other.first && second == other.second;
  }
};

struct IdPairHash {
  // A full mix of both ids. The cheaper k XOR (m << 16) gives every pair of one key frame the
  // same low bits, which the hash table uses to filter probes, and aliases map points 65536 apart:
  // lookups took three times as long on a map of 10^5 observations.
  std::size_t operator()(const IdPair& pair) const { return absl::HashOf(pair.first, pair.second); }
};

// Lookups that fail as the map's contract says: "map::at" in the ordered tables, "_Map_base::at"
// in the hashed ones.
template <typename Table, typename Key>
auto& orderedAt(Table& table, const Key& key) {
  const auto found = table.find(key);
  if (found == table.end()) throw std::out_of_range("map::at");
  return found->second;
}

template <typename Table, typename Key>
auto& hashedAt(Table& table, const Key& key) {
  const auto found = table.find(key);
  if (found == table.end()) throw std::out_of_range("_Map_base::at");
  return found->second;
}

// Nodes of an ordered table that a cleared map keeps for the records it makes next: a working map
// is cleared and refilled to much the same size over and over, and would otherwise free and
// allocate every node each time.
template <typename Table>
class SpareNodes {
 public:
  using Record = typename Table::mapped_type;

  // Moves every node of `table` here, each record reset to a default one (which lets go of what
  // it held).
  void take(Table& table) {
    while (!table.empty()) {
      nodes_.push_back(table.extract(table.begin()));
      nodes_.back().mapped() = Record();
    }
  }

  // The record under `key`, made when absent (in a kept node when there is one). Records mostly
  // come in ascending key order: such a one goes to the end without a search.
  Record& slot(Table& table, const typename Table::key_type& key) {
    auto hint = table.end();
    if (!table.empty() && !(table.rbegin()->first < key)) {
      hint = table.lower_bound(key);
      if (hint != table.end() && !(key < hint->first)) return hint->second;
    }
    if (nodes_.empty()) return table.emplace_hint(hint, key, Record())->second;
    typename Table::node_type node = std::move(nodes_.back());
    nodes_.pop_back();
    node.key() = key;
    return table.insert(hint, std::move(node))->second;
  }

 private:
  std::vector<typename Table::node_type> nodes_;
};

// The record an index points to under `key`, failing like orderedAt.
template <typename Index, typename Key>
auto& indexedAt(const Index& index, const Key& key) {
  const auto found = index.find(key);
  if (found == index.end()) throw std::out_of_range("map::at");
  return *found->second;
}

}  // namespace slam::map_detail
