#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

namespace denserec {

struct TextureCandidate;

// Chooses which key-frame images texture which faces. Each image contributes fully only to the
// faces it sees best and fades out over one ring of vertices around them and toward the border
// of the region it sees; candidates whose weight falls to zero are removed. Used on the
// reconstruction thread only, in this order per reconstruction: clear, addCandidate for every
// candidate, build, then getCandidates and dropImages.
class MeshTopology {
 public:
  using Triangle = std::array<std::size_t, 3>;

  virtual ~MeshTopology() = default;

  // Forgets all candidates.
  virtual void clear() = 0;
  // Appends a copy of `candidate` to face `face`'s list. `face` indexes the triangles given to
  // build.
  virtual void addCandidate(int face, const TextureCandidate& candidate) = 0;
  // Reweights every list by the images' coverage of `triangles`, sorts it by score (highest
  // first; ties in no particular order) and drops candidates whose score is not positive.
  virtual void build(const std::vector<Triangle>& triangles) = 0;
  // Replaces `out` with the face's candidates, the best first.
  virtual void getCandidates(int face, std::vector<TextureCandidate>& out) const = 0;
  // Removes the images that are the best view of the fewest faces (the lowest id on ties) until
  // at most `keep` images remain, and lists their ids in `out` in removal order. The images with
  // the lowest and the highest id and image 0 are never removed: choosing one ends the call.
  virtual void dropImages(int keep, std::vector<int>& out) = 0;

  static std::unique_ptr<MeshTopology> create();
};

}  // namespace denserec
