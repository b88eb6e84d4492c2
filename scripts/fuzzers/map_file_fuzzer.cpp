// Arbitrary bytes as a map file: the reader must fail leaving the map empty, or load a map that
// saves and loads again with the same records.
#include "slam/map.hpp"
#include "slam/serialization/binary_map.hpp"
#include "util/diagnostics.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

namespace {

bool isEmpty(const slam::Map& map) {
  return map.keyFrameCount() == 0 && map.mapPointCount() == 0 && map.cameraIds().empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<slam::Map> map = slam::Map::create();
  std::string error;
  if (!slam::readBinaryMap(data, size, "input", *map, error)) {
    QUILLMERE_CHECK(isEmpty(*map) && !error.empty());
    return 0;
  }

  std::ostringstream saved(std::ios::binary);
  QUILLMERE_CHECK(slam::writeBinaryMap(*map, saved, true));
  const std::string bytes = saved.str();
  std::unique_ptr<slam::Map> again = slam::Map::create();
  QUILLMERE_CHECK(slam::readBinaryMap(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                      bytes.size(),
                                      "saved input",
                                      *again,
                                      error));
  QUILLMERE_CHECK(again->keyFrameCount() == map->keyFrameCount());
  QUILLMERE_CHECK(again->mapPointCount() == map->mapPointCount());
  QUILLMERE_CHECK(again->cameraIds() == map->cameraIds());
  return 0;
}
