#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <ostream>

namespace slam {

// Collects what the map writers produce and hands it to the stream in large blocks: one stream
// call per field made writing a large map three times slower. The stream must outlive the buffer.
class OutputBuffer {
 public:
  explicit OutputBuffer(std::ostream& stream)
      : stream_(stream), buffer_(std::make_unique<char[]>(kBlockBytes)) {}

  // `data` may be null when `size` is 0.
  void bytes(const void* data, std::size_t size) {
    if (size > kBlockBytes - used_) {
      flush();
      if (size >= kBlockBytes) {
        stream_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        return;
      }
    }
    if (size > 0) std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
  }

  // The value's bytes in machine order.
  template <typename T>
  void value(const T& value) {
    bytes(&value, sizeof(T));
  }

  void text(const char* text) { bytes(text, std::strlen(text)); }
  void character(char c) { bytes(&c, 1); }

  // Hands everything collected to the stream.
  void flush() {
    stream_.write(buffer_.get(), static_cast<std::streamsize>(used_));
    used_ = 0;
  }

  // Whether the stream has taken everything handed to it so far.
  bool good() const { return stream_.good(); }

 private:
  static constexpr std::size_t kBlockBytes = 1 << 16;

  std::ostream& stream_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

}  // namespace slam
