/*
 * Finds nearest ORB descriptors by counting differing bits, comparing a query with the whole of a
 * packed table. Both matching calls follow the same path: descriptors are copied into a
 * DescriptorTable along with their owners, findNearestInTable scans it with a loop compiled for
 * four or eight words, and the winning row is turned back into its owner. matchBruteForce fills
 * train_ and query_, while matchWithMap fills candidates_ and queryWords_; these members are
 * overwritten on the next call, which is why one matcher must not run two matching calls at once.
 */
#include "slam/orb_matcher.hpp"

#include "codegen/slam_feature_parameters.hpp"
#include "slam/map.hpp"
#include "slam/orb_extractor.hpp"
#include "util/bit_count.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

namespace slam {

namespace {

// Must come to 4, because findNearestInTable sends tables of this width to findNearest256, which
// steps four words per row.
constexpr std::size_t kOrbWords = sizeof(OrbDescriptor::bytes) / sizeof(std::uint64_t);
constexpr float kMaxViewAngleDegrees = 60.0f;

// Descriptors packed as rows of 64-bit words, each with the index of the point that owns it: the
// matching loops then read memory in order, whatever the descriptors belong to.
struct DescriptorTable {
  // Row length shared by all rows until the next reset; data holds words * owners.size() entries.
  std::size_t words = 0;
  std::vector<std::uint64_t> data;
  std::vector<std::int32_t> owners;

  // Clearing keeps the vectors' capacity, so refilling a reused table with a similar number of
  // descriptors needs no new allocation.
  void reset(std::size_t descriptorWords) {
    words = descriptorWords;
    data.clear();
    owners.clear();
  }

  // Reads words * 8 bytes from `bytes`; memcpy lets that source have any alignment. Growing data
  // may move it, so pointers from row() do not survive an add.
  void add(const void* bytes, std::int32_t owner) {
    const std::size_t offset = data.size();
    data.resize(offset + words);
    std::memcpy(data.data() + offset, bytes, words * sizeof(std::uint64_t));
    owners.push_back(owner);
  }

  std::size_t size() const { return owners.size(); }
  const std::uint64_t* row(std::size_t i) const { return data.data() + i * words; }
};

// Result of a search so far, in bits. Starting at the largest int lets the first row compared win,
// since a real bit count is far smaller.
struct Nearest {
  int distance = std::numeric_limits<int>::max();
  std::size_t index = 0;  // meaningless while distance is the maximum
};

// The row of `table` nearest to `query`, the first of equal distances; `best` carries the search
// on from earlier queries, replaced only by a strictly smaller distance.
template <std::size_t Words>
inline void findNearest(const std::uint64_t* query, const DescriptorTable& table, Nearest& best) {
  // The writes to `best` cannot alias a local copy, so its words need not be reloaded for every
  // row.
  std::uint64_t words[Words];
  std::copy(query, query + Words, words);
  // The pointer advances by Words, not by table.words, so the two must be equal or rows would be
  // read across their boundaries.
  const std::uint64_t* row = table.data.data();
  for (std::size_t i = 0; i < table.size(); ++i, row += Words) {
    int distance = 0;
#pragma GCC unroll 8
    // XOR leaves a 1 wherever the bits differ: 1011 against 0110 gives 1101, a distance of 3.
    for (std::size_t w = 0; w < Words; ++w) distance += util::popcount64(words[w] ^ row[w]);
    if (distance < best.distance) {
      best.distance = distance;
      best.index = i;
    }
  }
}

// Also built for CPUs with a population-count instruction, chosen at load time: this loop is most
// of the matching time. Not under ThreadSanitizer: GCC instruments the load-time chooser too, which
// then runs before the sanitizer is set up and crashes every program linking this file at start.
#if defined(__SANITIZE_THREAD__)
#define WITH_POPCOUNT_CLONE
#else
#define WITH_POPCOUNT_CLONE __attribute__((target_clones("popcnt", "default")))
#endif

// The faster clone gains from findNearest being inlined here, since code called out of line is
// built for the default CPU.
WITH_POPCOUNT_CLONE void findNearest256(const std::uint64_t* query,
                                        const DescriptorTable& table,
                                        Nearest& best) {
  findNearest<4>(query, table, best);
}

WITH_POPCOUNT_CLONE void findNearest512(const std::uint64_t* query,
                                        const DescriptorTable& table,
                                        Nearest& best) {
  findNearest<8>(query, table, best);
}

// Any width other than kOrbWords goes to the eight-word loop, so a table with rows must be four or
// eight words wide. An empty table leaves `best` as it was.
void findNearestInTable(const std::uint64_t* query, const DescriptorTable& table, Nearest& best) {
  if (table.words == kOrbWords) {
    findNearest256(query, table, best);
  } else {
    findNearest512(query, table, best);
  }
}

// Gives a point one row per descriptor: points with 2, 0 and 1 descriptors produce the owners 0,
// 0, 2. Row numbers therefore differ from point numbers and must be mapped through owners.
void tabulate(const std::vector<OrbPoint>& points, DescriptorTable& table) {
  table.reset(kOrbWords);
  for (std::size_t i = 0; i < points.size(); ++i) {
    for (const OrbDescriptor& descriptor : points[i].descriptors) {
      table.add(descriptor.bytes.data(), static_cast<std::int32_t>(i));
    }
  }
}

class OrbMatcherImpl final : public OrbMatcher {
 public:
  explicit OrbMatcherImpl(const odometry::SlamFeatureParameters& parameters)
      : parameters_(parameters) {}

  std::unique_ptr<OrbExtractor> createExtractor(
      int width, int height, const odometry::TrackerDetectorParameters& tracker) const override {
    return createOrbExtractor(width, height, tracker, parameters_);
  }

  void matchBruteForce(const std::vector<OrbPoint>& train,
                       const std::vector<OrbPoint>& query,
                       std::vector<cv::DMatch>& matches) override {
    tabulate(train, train_);
    tabulate(query, query_);
    matches.clear();
    // Without train rows, best.index would stay 0 and owners[0] would be read out of bounds. The
    // matches are already cleared, so the caller sees an empty result.
    if (train_.size() == 0 || query_.size() == 0) return;
    matches.reserve(query_.size());
    for (std::size_t q = 0; q < query_.size(); ++q) {
      // Starting afresh for each row means a query point with three descriptors yields three
      // matches, possibly to different train points.
      Nearest best;
      findNearestInTable(query_.row(q), train_, best);
      matches.emplace_back(
          query_.owners[q], train_.owners[best.index], -1, static_cast<float>(best.distance));
    }
  }

  void matchWithMap(const Map& map,
                    std::int32_t keyFrameId,
                    const std::vector<std::int32_t>& candidateMapPointIds,
                    std::vector<cv::DMatch>& matches) override {
    matches.clear();
    if (candidateMapPointIds.empty()) return;
    const float threshold = maxDescriptorDistance(map);
    // The map gives its descriptor size in bytes: 32 becomes 4 words and 64 becomes 8, the two
    // widths the search loops handle.
    const std::size_t words = map.descriptorSize() / sizeof(std::uint64_t);
    candidates_.reset(words);
    for (std::size_t k = 0; k < candidateMapPointIds.size(); ++k) {
      for (const MapPointDescriptor descriptor : map.descriptors(candidateMapPointIds[k])) {
        // The owner is the position in the candidate list, not the map point's id; it is
        // translated back when a match is written.
        candidates_.add(descriptor.data(), static_cast<std::int32_t>(k));
      }
    }
    // Looked up before the return below, so an unknown key frame is reported even when the
    // candidates bring no descriptors.
    const IdList& observed = map.observedMapPointIds(keyFrameId);
    // No candidate descriptors: no observed point has any either.
    if (candidates_.size() == 0) return;
    std::vector<std::uint64_t>& query = queryWords_;
    query.resize(words);
    for (const std::int32_t id : observed) {
      // Observed points may lack descriptors and are skipped, whereas candidates get no such check
      // above and must have a list.
      if (!map.hasDescriptors(id)) continue;
      // Shared by all descriptors of this point, so the closest pair wins: nearest distances of
      // 70, 40 and 55 leave 40 and its row.
      Nearest best;
      for (const MapPointDescriptor descriptor : map.descriptors(id)) {
        std::memcpy(query.data(), descriptor.data(), words * sizeof(std::uint64_t));
        findNearestInTable(query.data(), candidates_, best);
      }
      // The limit itself is accepted: with 256-bit descriptors 128 matches and 129 does not.
      if (static_cast<float>(best.distance) <= threshold) {
        matches.emplace_back(id,
                             candidateMapPointIds[candidates_.owners[best.index]],
                             -1,
                             static_cast<float>(best.distance));
      }
    }
  }

  cv::Mat featuresDebugImage(const cv::Mat& image, const std::vector<OrbPoint>&) const override {
    return image;
  }

  cv::Mat matchesDebugImage(const cv::Mat& image, const std::vector<cv::DMatch>&) const override {
    return image;
  }

  float descriptorDistance(const std::uint64_t* a,
                           const std::uint64_t* b,
                           std::size_t words) const override {
    int differing = 0;
    for (std::size_t i = 0; i < words; ++i) differing += util::popcount64(a[i] ^ b[i]);
    return static_cast<float>(differing);
  }

  float maxDescriptorDistance(const Map& map) const override {
    return static_cast<float>(map.descriptorSize() * 8) * 0.5f;
  }

  float maxViewAngleDegrees() const override { return kMaxViewAngleDegrees; }

  // Read from the parameters at each call; a factor of 1.2 gives 2.4.
  float maxScaleRatio() const override { return 2.0f * parameters_.orbScaleFactor; }

 private:
  // Held by reference, so changes to the parameters show in later limits and in extractors made
  // afterwards.
  const odometry::SlamFeatureParameters& parameters_;
  DescriptorTable train_;
  DescriptorTable query_;
  DescriptorTable candidates_;
  std::vector<std::uint64_t> queryWords_;
};

}  // namespace

std::unique_ptr<OrbMatcher> OrbMatcher::create(const odometry::SlamFeatureParameters& parameters) {
  return std::make_unique<OrbMatcherImpl>(parameters);
}

}  // namespace slam
