#pragma once

#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>

namespace slam {

// Collects what the map writers produce and hands it to the stream in large blocks: one stream
// call per field made writing a large map three times slower. The stream must outlive the buffer.
class OutputBuffer {
 public:
  explicit OutputBuffer(std::ostream& stream) : stream_(stream) { buffer_.reserve(kBlockBytes); }

  void bytes(const void* data, std::size_t size) {
    buffer_.append(static_cast<const char*>(data), size);
    if (buffer_.size() >= kBlockBytes) flush();
  }

  // The value's bytes in machine order.
  template <typename T>
  void value(const T& value) {
    char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    bytes(raw, sizeof(T));
  }

  void text(const char* text) { bytes(text, std::strlen(text)); }
  void character(char c) { bytes(&c, 1); }

  // Hands everything collected to the stream.
  void flush() {
    stream_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
  }

  // Whether the stream has taken everything handed to it so far.
  bool good() const { return stream_.good(); }

 private:
  static constexpr std::size_t kBlockBytes = 1 << 16;

  std::ostream& stream_;
  std::string buffer_;
};

}  // namespace slam
