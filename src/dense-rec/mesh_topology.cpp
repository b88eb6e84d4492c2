/*
 * Reweights each face's candidate images by spreading weights ring by ring over the mesh's
 * vertices, so that image choices change gradually between faces. build first makes the vertex
 * adjacency, then runs two passes over the images, each followed by a sort; the second pass reads
 * the order left by the first to learn which image is best for a face. The candidate lists and the
 * map from images to faces stay until clear, which lets dropImages thin them afterwards. Coverage,
 * rings and weights are scratch shared by the helpers and hold for one image at a time.
 */
#include "dense-rec/mesh_topology.hpp"

#include "dense-rec/texture_renderer.hpp"

#include <algorithm>
#include <cstdint>
#include <map>

// Weights, per image I in ascending id order:
//  - Border pass: the vertices just outside the region I sees weigh 0, the region's boundary 0.2
//    and each ring inwards 0.2 more, up to 1.0 from the fifth ring on (1.0 everywhere for a region
//    without outside neighbours).
//  - Best-view pass, after sorting: the vertices of the faces I sees best weigh 1, the next ring
//    0.5, the rest of I's region 0.
// A candidate's score is multiplied by the mean weight of its face's vertices in both passes.

namespace denserec {

namespace {

// The rings get k / 5 for k = 0 to 4, that is 0, 0.2, 0.4, 0.6 and 0.8; what lies deeper gets 1.
constexpr int kBorderRings = 5;

// Vertices as marks: a vertex belongs to the set while its mark equals the stamp, so emptying the
// set costs nothing.
struct VertexSet {
  std::vector<std::uint32_t> marks;
  // Starts at 1 because fresh marks are 0, so new vertices begin outside the set.
  std::uint32_t stamp = 1;

  void reserve(std::size_t vertexCount) {
    if (marks.size() < vertexCount) marks.resize(vertexCount, 0);
  }
  void clear() {
    // When the counter wraps, old marks could equal a coming stamp and bring back stale members,
    // so the marks are wiped and counting restarts at 1.
    if (++stamp == 0) {
      std::fill(marks.begin(), marks.end(), 0);
      stamp = 1;
    }
  }
  // `vertex` must be below the reserved count; there is no bounds check.
  bool contains(std::size_t vertex) const { return marks[vertex] == stamp; }
  // False when `vertex` was in the set already.
  bool insert(std::size_t vertex) {
    if (marks[vertex] == stamp) return false;
    marks[vertex] = stamp;
    return true;
  }
};

class MeshTopologyImpl final : public MeshTopology {
 public:
  void clear() override {
    // The inner lists are emptied but not freed, so their memory serves the next reconstruction.
    for (std::size_t face = 0; face < faceCount_; ++face) lists_[face].clear();
    faceCount_ = 0;
    imageFaces_.clear();
  }

  void addCandidate(int face, const TextureCandidate& candidate) override {
    const auto index = static_cast<std::size_t>(face);
    if (index >= lists_.size()) lists_.resize(index + 1);
    // Faces may be skipped: adding face 7 first makes the count 8 and leaves faces 0 to 6 with
    // empty lists.
    faceCount_ = std::max(faceCount_, index + 1);
    lists_[index].push_back(candidate);
  }

  void build(const std::vector<Triangle>& triangles) override {
    // Comes first because it also sizes the vertex sets and weights that the passes index.
    buildNeighbours(triangles);
    imageFaces_.clear();
    for (std::size_t face = 0; face < faceCount_; ++face) {
      for (const TextureCandidate& candidate : lists_[face]) {
        // Expects at most one candidate per image and face. A second one would list the face
        // twice, and scaleScores would then scale both scores twice.
        imageFaces_[candidate.imageId].push_back(static_cast<int>(face));
      }
    }

    for (const auto& [image, faces] : imageFaces_) {
      markCoverage(triangles, faces);
      ring_.clear();
      ringSet_.clear();
      // Collects the first ring from outside the region. Its zero weight touches no score of this
      // image, as its vertices belong to none of the image's faces; it is there to lead nextRing
      // to the boundary.
      for (const std::size_t vertex : coverage_) {
        for (std::size_t n = neighbourBegin_[vertex]; n < neighbourBegin_[vertex + 1]; ++n) {
          const std::size_t neighbour = neighbours_[n];
          if (!coverageSet_.contains(neighbour) && ringSet_.insert(neighbour)) {
            ring_.push_back(neighbour);
          }
        }
      }
      weighted_.clear();
      // A region without outside neighbours starts with an empty ring, so the loop is skipped and
      // every vertex gets 1 below. A small region can also run out of rings early.
      for (int k = 0; k < kBorderRings && !ring_.empty(); ++k) {
        weighRing(static_cast<float>(k) / kBorderRings);
        nextRing();
      }
      weighUnweightedCoverage(1.0f);
      scaleScores(triangles, image, faces);
    }
    // The second pass takes the front of each list as the best view, so the border weights must be
    // sorted in first.
    sortLists();

    for (const auto& [image, faces] : imageFaces_) {
      markCoverage(triangles, faces);
      ring_.clear();
      ringSet_.clear();
      for (const int face : faces) {
        const std::vector<TextureCandidate>& list = lists_[static_cast<std::size_t>(face)];
        // Scores change during this loop but the order does not, so every image is judged by the
        // winners of the first pass, whatever its turn.
        if (list.empty() || list.front().imageId != image) continue;
        for (const std::size_t vertex : triangles.at(static_cast<std::size_t>(face))) {
          if (ringSet_.insert(vertex)) ring_.push_back(vertex);
        }
      }
      weighted_.clear();
      // An image that is best nowhere has an empty ring here; its whole region then gets 0 and all
      // its candidates disappear at the end.
      weighRing(1.0f);
      nextRing();
      if (!ring_.empty()) weighRing(0.5f);
      weighUnweightedCoverage(0.0f);
      scaleScores(triangles, image, faces);
    }
    sortLists();
    // After the sort, candidates without weight sit at the tail, so popping from the back
    // suffices. imageFaces_ still lists their faces, which is why later readers must expect
    // missing candidates.
    for (std::size_t face = 0; face < faceCount_; ++face) {
      std::vector<TextureCandidate>& list = lists_[face];
      while (!list.empty() && !(list.back().score > 0.0f)) list.pop_back();
    }
  }

  void getCandidates(int face, std::vector<TextureCandidate>& out) const override {
    out.clear();
    const auto index = static_cast<std::size_t>(face);
    if (index < faceCount_) out = lists_[index];
  }

  void dropImages(int keep, std::vector<int>& out) override {
    out.clear();
    // A negative `keep` counts as 0.
    while (static_cast<int>(imageFaces_.size()) > std::max(keep, 0)) {
      int chosen = 0;
      std::size_t fewest = 0;
      bool first = true;
      // Counted afresh for each removal, because taking out an image promotes the next candidate
      // in its faces. The strict comparison leaves ties with the lower id.
      for (const auto& [image, faces] : imageFaces_) {
        std::size_t best = 0;
        for (const int face : faces) {
          const std::vector<TextureCandidate>& list = lists_[static_cast<std::size_t>(face)];
          if (!list.empty() && list.front().imageId == image) ++best;
        }
        if (first || best < fewest) {
          chosen = image;
          fewest = best;
          first = false;
        }
      }
      // The call can end above `keep`. With ids 3, 5 and 9 best for 4, 1 and 6 faces and `keep` 1,
      // image 5 goes; the next choice is an end of the range, so two images remain.
      if (chosen == 0 || chosen == imageFaces_.begin()->first ||
          chosen == imageFaces_.rbegin()->first) {
        return;
      }
      const auto found = imageFaces_.find(chosen);
      for (const int face : found->second) {
        std::vector<TextureCandidate>& list = lists_[static_cast<std::size_t>(face)];
        // The remaining candidates keep their order, so the lists stay sorted, best first.
        list.erase(std::remove_if(list.begin(),
                                  list.end(),
                                  [&](const TextureCandidate& c) { return c.imageId == chosen; }),
                   list.end());
      }
      imageFaces_.erase(found);
      out.push_back(chosen);
    }
  }

 private:
  // Each vertex's neighbours (vertices sharing a triangle with it, itself included), sorted.
  void buildNeighbours(const std::vector<Triangle>& triangles) {
    std::size_t vertexCount = 0;
    for (const Triangle& triangle : triangles) {
      for (const std::size_t vertex : triangle) vertexCount = std::max(vertexCount, vertex + 1);
    }
    neighbourBegin_.assign(vertexCount + 1, 0);
    for (const Triangle& triangle : triangles) {
      // Each triangle adds three entries to each of its corners. Counting one slot ahead makes the
      // running sum yield start offsets: triangles (0, 1, 2) and (1, 2, 3) give 0, 3, 9, 15, 18.
      for (const std::size_t vertex : triangle) neighbourBegin_[vertex + 1] += 3;
    }
    for (std::size_t v = 0; v < vertexCount; ++v) neighbourBegin_[v + 1] += neighbourBegin_[v];
    neighbours_.resize(neighbourBegin_[vertexCount]);
    fill_.assign(neighbourBegin_.begin(), neighbourBegin_.end() - 1);
    for (const Triangle& triangle : triangles) {
      for (const std::size_t vertex : triangle) {
        for (const std::size_t other : triangle) neighbours_[fill_[vertex]++] = other;
      }
    }
    // Compact each vertex's list to its distinct entries.
    std::size_t written = 0;
    // Works in place: `written` never passes the start of the list being read, and slot v + 1
    // still holds its old offset when v is handled. The two triangles above end with offsets 0, 3,
    // 7, 11, 14.
    for (std::size_t v = 0; v < vertexCount; ++v) {
      const auto begin = neighbours_.begin() + static_cast<std::ptrdiff_t>(neighbourBegin_[v]);
      const auto end = neighbours_.begin() + static_cast<std::ptrdiff_t>(neighbourBegin_[v + 1]);
      std::sort(begin, end);
      const auto unique = std::unique(begin, end);
      neighbourBegin_[v] = written;
      for (auto it = begin; it != unique; ++it) neighbours_[written++] = *it;
    }
    neighbourBegin_[vertexCount] = written;
    neighbours_.resize(written);
    for (VertexSet* set : {&coverageSet_, &ringSet_, &weighted_}) set->reserve(vertexCount);
    weights_.resize(std::max(weights_.size(), vertexCount));
  }

  // Leaves the image's vertices both as a duplicate-free list, for walking, and as a set, for
  // membership tests.
  void markCoverage(const std::vector<Triangle>& triangles, const std::vector<int>& faces) {
    coverage_.clear();
    coverageSet_.clear();
    for (const int face : faces) {
      for (const std::size_t vertex : triangles.at(static_cast<std::size_t>(face))) {
        if (coverageSet_.insert(vertex)) coverage_.push_back(vertex);
      }
    }
  }

  void weighRing(float weight) {
    for (const std::size_t vertex : ring_) {
      weights_[vertex] = weight;
      weighted_.insert(vertex);
    }
  }

  // Replaces the ring with the coverage vertices next to it that have no weight yet.
  void nextRing() {
    // The current ring must have been weighed already; otherwise its own vertices, which are
    // listed among their neighbours, would be collected again. ringSet_ is reused to keep the new
    // ring free of duplicates.
    nextRing_.clear();
    ringSet_.clear();
    for (const std::size_t vertex : ring_) {
      for (std::size_t n = neighbourBegin_[vertex]; n < neighbourBegin_[vertex + 1]; ++n) {
        const std::size_t neighbour = neighbours_[n];
        if (!weighted_.contains(neighbour) && coverageSet_.contains(neighbour) &&
            ringSet_.insert(neighbour)) {
          nextRing_.push_back(neighbour);
        }
      }
    }
    std::swap(ring_, nextRing_);
  }

  void weighUnweightedCoverage(float weight) {
    for (const std::size_t vertex : coverage_) {
      // Insertion succeeds just for vertices that no ring reached, so ring weights are not
      // overwritten.
      if (weighted_.insert(vertex)) weights_[vertex] = weight;
    }
  }

  void scaleScores(const std::vector<Triangle>& triangles,
                   int image,
                   const std::vector<int>& faces) {
    for (const int face : faces) {
      float mean = 0.0f;
      for (const std::size_t vertex : triangles.at(static_cast<std::size_t>(face))) {
        // For vertex weights 0.2, 0.2 and 0.4 the mean is about 0.267, which turns a score of 0.6
        // into 0.16.
        mean = static_cast<float>(static_cast<double>(mean) + weights_[vertex] / 3.0);
      }
      for (TextureCandidate& candidate : lists_[static_cast<std::size_t>(face)]) {
        if (candidate.imageId == image) candidate.score *= mean;
      }
    }
  }

  void sortLists() {
    for (std::size_t face = 0; face < faceCount_; ++face) {
      // Stable, so equal scores keep their earlier order and the same input leads to the same
      // choice.
      std::stable_sort(
          lists_[face].begin(),
          lists_[face].end(),
          [](const TextureCandidate& a, const TextureCandidate& b) { return a.score > b.score; });
    }
  }

  // By face; may be longer than faceCount_, and the lists beyond it are empty.
  std::vector<std::vector<TextureCandidate>> lists_;
  // Faces below this may have candidates.
  std::size_t faceCount_ = 0;
  // Per image, in ascending id order, the faces with a candidate from it, ascending.
  std::map<int, std::vector<int>> imageFaces_;
  // The neighbours of vertex v are neighbours_[neighbourBegin_[v]] up to, but not including,
  // neighbours_[neighbourBegin_[v + 1]].
  std::vector<std::size_t> neighbourBegin_;
  std::vector<std::size_t> neighbours_;
  std::vector<std::size_t> fill_;
  std::vector<std::size_t> coverage_;
  std::vector<std::size_t> ring_;
  std::vector<std::size_t> nextRing_;
  // Valid for the vertices in weighted_.
  std::vector<float> weights_;
  VertexSet coverageSet_;
  VertexSet ringSet_;
  VertexSet weighted_;
};

}  // namespace

std::unique_ptr<MeshTopology> MeshTopology::create() {
  return std::make_unique<MeshTopologyImpl>();
}

}  // namespace denserec
