#pragma once

#include <cstddef>
#include <cstdint>

namespace support {

// FNV-1a over the bytes of values: equal hashes of two runs' numbers tell that a change left the
// results bit-identical.
class BitHash {
 public:
  void addBytes(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) hash_ = (hash_ ^ bytes[i]) * 1099511628211ull;
  }

  // `count` doubles from `values`.
  void addDoubles(const double* values, std::size_t count) {
    addBytes(values, count * sizeof(double));
  }

  void addInt(std::int32_t value) { addBytes(&value, sizeof(value)); }

  std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = 1469598103934665603ull;
};

}  // namespace support
