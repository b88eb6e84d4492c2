#include "dense-rec/fused_octree.hpp"

#include "codegen/slam_reconstruction_parameters.hpp"
#include "util/diagnostics.hpp"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

// How the octree is made from samples:
//  1. Samples are sorted by the Morton code of their lattice cell; a cell's samples are then one
//     range of that order, found by two binary searches on the code with the cell's low bits
//     cleared.
//  2. From the root, a cell with more than recFilterThreshold and at least recSubdivThreshold
//     samples splits while its edge is at least 2 recCellSize. Each cell fits a plane (centroid,
//     least-squares normal of its samples or, where they are no plane, of its nearest ancestor's
//     up to kPlaneSupportLevels up, facing as the samples' normals do) to its samples when it has
//     more than recFilterThreshold.
//  3. Closing: twice, every cell gets its 26 same-depth neighbours and its ancestors; then every
//     split cell gets all 8 children, so the mesher finds the tree it asks about.
//  4. Fusion: each sample, at distance r from its camera, updates with weight 1/r the deepest cell
//     holding it with distance 0, recSamplesOut cells toward the camera with +s (free space, up to
//     (1 - recRelMinCarve) r) and recSamplesIn cells behind it along the ray with -s (up to
//     recRelTsdfRange cell edges): a point's own normal, from a few noisy depth pixels, would
//     spread its negative values sideways. Values are clamped to recRelTsdfRange edges of the
//     cell they update.
//  5. A corner's signed distance is the sample-count weighted distance to the planes of the cells
//     around it when at least two of them have planes, else their fused values.

namespace denserec {

namespace {

// Weight of a cell before any sample is fused into it, so that an untouched cell still divides.
constexpr float kInitialWeight = 1e-6f;
// Added to the samples' extent so that the largest coordinate stays inside the cube.
constexpr float kCubeMargin = 1e-6f;
// Mesh vertices coloured by cells at most this many recCellSize wide are fully certain.
constexpr float kCertaintyCellSizes = 2.5f;
// A cell's samples lie on a plane when their spread across it is below this share of the smaller
// spread along it (variances).
constexpr double kPlanarity = 0.25;

// Truncates `value` · 255 to a byte, clamped to 0..255.
std::uint8_t colorByte(float value) {
  const float scaled = value * 255.0f;
  if (!(scaled > 0.0f)) return 0;
  if (scaled >= 255.0f) return 255;
  return static_cast<std::uint8_t>(scaled);
}

std::array<std::uint8_t, 3> colorBytes(const Eigen::Vector3f& color) {
  return {colorByte(color.x()), colorByte(color.y()), colorByte(color.z())};
}

Eigen::Vector3f colorFloats(const std::array<std::uint8_t, 3>& color) {
  return Eigen::Vector3f(color[0], color[1], color[2]) / 255.0f;
}

// Largest coordinate difference.
float chebyshevDistance(const Eigen::Vector3f& a, const Eigen::Vector3f& b) {
  return (a - b).cwiseAbs().maxCoeff();
}

// A uniform draw in [0, 1) from two 32-bit outputs, the first the low word.
float drawUniform(std::mt19937& random) {
  const double low = random();
  const double high = random();
  double t = (low + high * 4294967296.0) / 18446744073709551616.0;
  if (t >= 1.0) t = std::nextafter(1.0, 0.0);
  return static_cast<float>(t);
}

// The mean and covariance of sample positions, summed relative to the first position so that the
// products keep the cell's scale.
class PositionSpread {
 public:
  explicit PositionSpread(const Eigen::Vector3f& first) : origin_(first.cast<double>()) {}

  void add(const Eigen::Vector3f& position) {
    const Eigen::Vector3d offset = position.cast<double>() - origin_;
    sum_ += offset;
    products_ += offset * offset.transpose();
    ++count_;
  }

  Eigen::Vector3d mean() const { return origin_ + sum_ / count_; }

  Eigen::Matrix3d covariance() const {
    const Eigen::Vector3d offset = sum_ / count_;
    return products_ / count_ - offset * offset.transpose();
  }

 private:
  Eigen::Vector3d origin_;
  Eigen::Vector3d sum_ = Eigen::Vector3d::Zero();
  Eigen::Matrix3d products_ = Eigen::Matrix3d::Zero();
  double count_ = 0.0;
};

// The normal of the plane that samples of position covariance `covariance` spread into (either
// sign); none when they do not.
std::optional<Eigen::Vector3f> planeNormalOf(const Eigen::Matrix3d& covariance) {
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(covariance);
  const Eigen::Vector3d& spread = solver.eigenvalues();  // increasing
  if (solver.info() != Eigen::Success || !(spread(0) < kPlanarity * spread(1))) return std::nullopt;
  return solver.eigenvectors().col(0).cast<float>();
}

}  // namespace

FusedOctree::FusedOctree(const odometry::SlamReconstructionParameters& parameters)
    : parameters_(parameters) {
  octree_.center = {0.0f, 0.0f, 0.0f};
  octree_.size = 1.0f;
  octree_.maxDepth = 1;
}

void FusedOctree::build(const std::vector<SurfaceSample>& samples, std::mt19937& random) {
  samples_ = &samples;
  depthLimited_ = false;
  buildSampleIndex();

  // clear() frees large tables; the last call's sizes spare the rehashes of growing them again.
  const std::size_t cellCount = cells_.size();
  const std::size_t vertexCount = vertexDepths_.size();
  cells_.clear();
  vertexDepths_.clear();
  ancestorNormals_.clear();
  cells_.reserve(cellCount);
  vertexDepths_.reserve(vertexCount);
  octree_.center = {cube_.center.x(), cube_.center.y(), cube_.center.z()};
  octree_.size = cube_.size;
  octree_.maxDepth = 1;
  insertCell(CellKey{0, 0}, true);
  closeOctree();
  for (const auto& entry : cells_) {
    octree_.maxDepth = std::max(octree_.maxDepth, entry.first.depth);
  }
  fuseSamples(random);
}

void FusedOctree::buildSampleIndex() {
  const std::vector<SurfaceSample>& samples = *samples_;
  sortedSamples_.clear();
  sortedCodes_.clear();
  if (samples.empty()) return;

  Eigen::Vector3f low = samples[0].position;
  Eigen::Vector3f high = low;
  for (const SurfaceSample& sample : samples) {
    low = low.cwiseMin(sample.position);
    high = high.cwiseMax(sample.position);
  }
  cube_.center = (low + high) / 2.0f;
  cube_.size = (high - low).maxCoeff() + kCubeMargin;

  sortScratch_.clear();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    sortScratch_.emplace_back(cube_.cellAt(samples[i].position, kGridDepth).code,
                              static_cast<std::uint32_t>(i));
  }
  std::sort(sortScratch_.begin(), sortScratch_.end());
  for (const auto& [code, index] : sortScratch_) {
    sortedCodes_.push_back(code);
    sortedSamples_.push_back(index);
  }
}

std::pair<std::uint32_t, std::uint32_t> FusedOctree::sampleRange(const CellKey& key) const {
  const std::uint64_t span = std::uint64_t{1} << (3 * (kGridDepth - key.depth));
  const auto begin = std::lower_bound(sortedCodes_.begin(), sortedCodes_.end(), key.code);
  const auto end = std::lower_bound(begin, sortedCodes_.end(), key.code + span);
  return {static_cast<std::uint32_t>(begin - sortedCodes_.begin()),
          static_cast<std::uint32_t>(end - sortedCodes_.begin())};
}

void FusedOctree::insertCell(const CellKey& key, bool refine) {
  for (const std::uint64_t corner : cellCorners(key)) {
    const auto [entry, inserted] = vertexDepths_.try_emplace(corner, key.depth);
    if (!inserted) entry->second = std::max(entry->second, key.depth);
  }

  OctreeCell cell;
  std::tie(cell.samplesBegin, cell.samplesEnd) = sampleRange(key);
  const float edge = cube_.cellEdge(key.depth);
  const std::uint32_t count = cell.sampleCount();
  if (count == 0) {
    cell.noPlane = true;
    cell.tsdf = edge / 2.0f;
    cell.point = cube_.cellCentre(key);
  } else {
    PositionSpread spread(sampleAt(cell.samplesBegin).position);
    Eigen::Vector3d normalSum = Eigen::Vector3d::Zero();
    Eigen::Vector3d colorSum = Eigen::Vector3d::Zero();
    int colored = 0;
    for (std::uint32_t i = cell.samplesBegin; i < cell.samplesEnd; ++i) {
      const SurfaceSample& sample = sampleAt(i);
      spread.add(sample.position);
      normalSum += sample.normal.cast<double>();
      if (sample.color.squaredNorm() > 0.0f) {
        colorSum += sample.color.cast<double>();
        ++colored;
      }
    }
    if (count > parameters_.recFilterThreshold) {
      cell.noPlane = false;
      cell.point = spread.mean().cast<float>();
      cell.normal = planeNormal(key, spread.covariance(), normalSum);
    } else {
      cell.noPlane = true;
      cell.point = cube_.cellCentre(key);
    }
    cell.color = colorBytes((colorSum / std::max(colored, 1)).cast<float>());
    cell.tsdf = 1.0f;
  }
  cell.hasChildren = false;
  cell.weight = kInitialWeight;
  cells_.insert_or_assign(key, cell);

  if (!refine) return;
  if (static_cast<double>(parameters_.recCellSize) > static_cast<double>(edge) / 2.0 ||
      key.depth == kGridDepth) {
    return;
  }
  if (count <= parameters_.recFilterThreshold || count < parameters_.recSubdivThreshold) return;
  // The mesher keeps cells apart only down to kMaxRefineDepth.
  if (key.depth >= kMaxRefineDepth) {
    depthLimited_ = true;
    return;
  }
  cells_.at(key).hasChildren = true;
  for (const CellKey& child : cellChildren(key)) insertCell(child, true);
}

Eigen::Vector3f FusedOctree::planeNormal(const CellKey& key,
                                         const Eigen::Matrix3d& covariance,
                                         const Eigen::Vector3d& normalSum) {
  Eigen::Vector3f summed = normalSum.cast<float>();
  if (summed.squaredNorm() > 0.0f) summed.normalize();
  std::optional<Eigen::Vector3f> normal = planeNormalOf(covariance);
  for (int up = 1; !normal && up <= std::min(kPlaneSupportLevels, key.depth); ++up) {
    normal = ancestorPlaneNormal(parentCell(key, up));
  }
  if (!normal) return summed;
  return normal->dot(summed) < 0.0f ? Eigen::Vector3f(-*normal) : *normal;
}

const std::optional<Eigen::Vector3f>& FusedOctree::ancestorPlaneNormal(const CellKey& key) {
  const auto [entry, inserted] = ancestorNormals_.try_emplace(key);
  if (inserted) {
    const auto [begin, end] = sampleRange(key);
    PositionSpread spread(sampleAt(begin).position);
    for (std::uint32_t i = begin; i < end; ++i) spread.add(sampleAt(i).position);
    entry->second = planeNormalOf(spread.covariance());
  }
  return entry->second;
}

void FusedOctree::closeOctree() {
  const auto listKeys = [this] {
    keys_.clear();
    for (const auto& entry : cells_) keys_.push_back(entry.first);
    // A fixed order: what a pass adds depends on which cells the earlier keys of the pass made.
    std::sort(keys_.begin(), keys_.end(), [](const CellKey& a, const CellKey& b) {
      return a.depth != b.depth ? a.depth < b.depth : a.code < b.code;
    });
  };
  std::array<CellKey, 26> neighbours;
  listKeys();
  for (int pass = 0; pass < 2; ++pass) {
    for (const CellKey& key : keys_) {
      const int count = cellNeighbours(key, neighbours);
      for (int i = 0; i < count; ++i) {
        if (!cells_.contains(neighbours[i])) insertCell(neighbours[i], false);
      }
      CellKey current = key;
      while (current.depth > 0) {
        const CellKey parent = parentCell(current, 1);
        const auto found = cells_.find(parent);
        if (found != cells_.end()) {
          found->second.hasChildren = true;
          break;
        }
        insertCell(parent, false);
        cells_.at(parent).hasChildren = true;
        current = parent;
      }
    }
    listKeys();
  }
  for (const CellKey& key : keys_) {
    if (!cells_.at(key).hasChildren) continue;
    for (const CellKey& child : cellChildren(key)) {
      if (!cells_.contains(child)) insertCell(child, false);
    }
  }
}

void FusedOctree::fuseSamples(std::mt19937& random) {
  const unsigned samplesOut = parameters_.recSamplesOut;
  const unsigned samplesIn = parameters_.recSamplesIn;
  const double keptFraction = 1.0 - static_cast<double>(parameters_.recRelMinCarve);
  const auto stepFraction = [&](unsigned k, unsigned steps) {
    return parameters_.recRandomTsdf ? drawUniform(random)
                                     : static_cast<float>(k) / static_cast<float>(steps);
  };
  for (const SurfaceSample& sample : *samples_) {
    const float weight = 1.0f / sample.distance;
    int depth = 0;
    OctreeCell* cell = deepestCell(sample.position, depth);
    if (!cell) continue;
    updateCell(*cell, depth, 0.0f, weight);
    if (depth == 0) continue;

    for (unsigned k = 1; k <= samplesOut; ++k) {
      const double t = stepFraction(k, samplesOut);
      const auto s = static_cast<float>(t * t * keptFraction * sample.distance);
      fuse(sample.position - sample.rayDirection * s, s, weight / samplesOut);
    }
    const float behind = cube_.cellEdge(depth) * parameters_.recRelTsdfRange;
    for (unsigned k = 1; k <= samplesIn; ++k) {
      const float t = stepFraction(k, samplesIn);
      const float s = behind * t * t;
      fuse(sample.position + sample.rayDirection * s, -s, weight / samplesIn);
    }
  }
}

OctreeCell* FusedOctree::deepestCell(const Eigen::Vector3f& point, int& depth) {
  // Scaling by powers of two is exact, so the ancestors of the finest cell are the cells of the
  // coarser depths.
  const CellKey finest = cube_.cellAt(point, kGridDepth);
  for (depth = octree_.maxDepth; depth >= 0; --depth) {
    const auto found = cells_.find(parentCell(finest, kGridDepth - depth));
    if (found != cells_.end()) return &found->second;
  }
  return nullptr;
}

void FusedOctree::fuse(const Eigen::Vector3f& point, float value, float weight) {
  int depth = 0;
  if (OctreeCell* cell = deepestCell(point, depth)) updateCell(*cell, depth, value, weight);
}

void FusedOctree::updateCell(OctreeCell& cell, int depth, float value, float weight) const {
  const float limit = cube_.cellEdge(depth) * parameters_.recRelTsdfRange;
  const float clamped = value < 0.0f ? -std::min(limit, -value) : std::min(limit, value);
  cell.tsdf = (cell.weight * cell.tsdf + clamped * weight) / (cell.weight + weight);
  cell.weight += weight;
}

const OctreeCell* FusedOctree::findCell(const CellKey& key) const {
  const auto found = cells_.find(key);
  return found == cells_.end() ? nullptr : &found->second;
}

int FusedOctree::vertexDepth(std::uint64_t vertex) const {
  const auto found = vertexDepths_.find(vertex);
  return found == vertexDepths_.end() ? -1 : found->second;
}

const SurfaceSample& FusedOctree::sampleAt(std::uint32_t sortedPosition) const {
  return (*samples_)[sortedSamples_[sortedPosition]];
}

bool FusedOctree::shouldSubdivide(const isoOctree::CellIndex& cell, const float* /*corners*/) {
  const int shift = kGridDepth - cell.depth;
  const CellKey key{mortonEncode(static_cast<std::uint32_t>(cell.x) << shift,
                                 static_cast<std::uint32_t>(cell.y) << shift,
                                 static_cast<std::uint32_t>(cell.z) << shift),
                    cell.depth};
  const OctreeCell* found = findCell(key);
  if (!found) {
    util::warn("should not happen\n");
    return false;
  }
  return found->hasChildren;
}

float FusedOctree::vertexValue(const float* position) {
  // The mesher asks for corners of its cells, which all lie on the lattice of the deepest cells.
  // Snapping there, not to the finer grid, keeps a corner found when its position came back
  // rounded: a small cube far from the origin loses more than half a grid step to it.
  const std::uint64_t vertex =
      cube_.vertexKeyAt(Eigen::Map<const Eigen::Vector3f>(position), octree_.maxDepth);
  const int depth = vertexDepth(vertex);
  if (depth < 0) {
    util::warn("should not happen (vertex not found)\n");
    return 1.0f;
  }
  const Eigen::Vector3f snapped = cube_.vertexPosition(vertex);
  std::array<CellKey, 8> around;
  const int count = vertexCells(vertex, depth, around);
  float tsdfSum = 0.0f;
  float weightSum = 0.0f;
  float planeDistance = 0.0f;
  float planeSamples = 0.0f;
  int planes = 0;
  for (int i = 0; i < count; ++i) {
    const OctreeCell* cell = findCell(around[i]);
    if (!cell) continue;
    tsdfSum += cell->tsdf;
    weightSum += cell->weight;
    if (cell->noPlane) continue;
    const auto samples = static_cast<float>(cell->sampleCount());
    ++planes;
    planeSamples += samples;
    planeDistance -= samples * (snapped - cell->point).dot(cell->normal);
  }
  if (planes >= 2) return planeDistance / planeSamples;
  if (weightSum > 0.0f) return tsdfSum / weightSum;
  return 0.5f;
}

bool FusedOctree::surfacePlane(const Eigen::Vector3f& position,
                               Eigen::Vector3f& normal,
                               Eigen::Vector3f& point) const {
  std::array<CellKey, 8> around;
  for (int depth = octree_.maxDepth; depth >= 0; --depth) {
    const std::uint64_t vertex = cube_.vertexKeyAt(position, depth);
    if (vertexDepth(vertex) < depth) continue;
    const float edge = cube_.cellEdge(depth);
    normal.setZero();
    point.setZero();
    float weightSum = 0.0f;
    const int count = vertexCells(vertex, depth, around);
    for (int i = 0; i < count; ++i) {
      const OctreeCell* cell = findCell(around[i]);
      if (!cell || cell->noPlane) continue;
      const float f = 1.0f - chebyshevDistance(position, cube_.cellCentre(around[i])) / edge;
      if (f <= 0.0f) continue;
      const float w = static_cast<float>(cell->sampleCount()) * f;
      normal -= w * cell->normal;
      point += w * cell->point;
      weightSum += w;
    }
    if (weightSum > 0.0f) {
      point /= weightSum;
      if (normal.squaredNorm() > 0.0f) normal.normalize();
      return true;
    }
  }
  normal.setZero();
  point.setZero();
  return false;
}

VertexInfo FusedOctree::vertexInfo(const Eigen::Vector3f& position) const {
  VertexInfo info;
  Eigen::Vector3f point;
  surfacePlane(position, info.normal, point);
  std::array<CellKey, 8> around;
  for (int depth = octree_.maxDepth; depth >= 0; --depth) {
    const std::uint64_t vertex = cube_.vertexKeyAt(position, depth);
    if (vertexDepth(vertex) < depth) continue;
    const float edge = cube_.cellEdge(depth);
    // Cells narrower than 2 recCellSize are coloured from their samples, coarser ones as a whole.
    const bool fine = parameters_.recCellSize > edge / 2.0f;
    Eigen::Vector3f colorSum = Eigen::Vector3f::Zero();
    float weightSum = 0.0f;
    const int count = vertexCells(vertex, depth, around);
    for (int i = 0; i < count; ++i) {
      const OctreeCell* cell = findCell(around[i]);
      if (!cell) continue;
      if (fine) {
        for (std::uint32_t s = cell->samplesBegin; s < cell->samplesEnd; ++s) {
          const SurfaceSample& sample = sampleAt(s);
          if (!(sample.color.squaredNorm() > 0.0f)) continue;
          const float f = 1.0f - chebyshevDistance(position, sample.position) / (edge / 2.0f);
          if (f <= 0.0f) continue;
          const float w = f / sample.distance;
          colorSum += w * sample.color;
          weightSum += w;
        }
      } else {
        const Eigen::Vector3f color = colorFloats(cell->color);
        if (!(color.squaredNorm() > 0.0f)) continue;
        const float f = 1.0f - chebyshevDistance(position, cube_.cellCentre(around[i])) / edge;
        if (f <= 0.0f) continue;
        const float w = f * cell->weight;
        colorSum += w * color;
        weightSum += w;
      }
    }
    if (weightSum > 0.0f) {
      info.color = colorBytes(colorSum / weightSum);
      info.certainty = std::min(1.0f, kCertaintyCellSizes * parameters_.recCellSize / edge);
      return info;
    }
  }
  return info;
}

}  // namespace denserec
