/*
 * Computes where each block of the filter state starts and, from those starts, where a trail pose
 * or hybrid-map point lies. The constructor settles the starts once, and the index methods only do
 * arithmetic on them. Trail and map positions all build on the start of `CAM`, so an optional
 * block shifts both.
 */
#include "odometry/ekf_state_layout.hpp"

#include "codegen/odometry_trail_parameters.hpp"

#include <cstdio>

namespace odometry {

namespace {
constexpr int kPoseEntries = 7;
constexpr int kMapPointEntries = 3;
}  // namespace

EkfStateLayout::EkfStateLayout(const OdometryTrailParameters& parameters)
    : cameraTrailLength(parameters.cameraTrailLength), hybridMapSize(parameters.hybridMapSize) {
  const bool hasBat = parameters.noiseInitialBAT > 0.0;
  const bool hasSft = parameters.estimateImuCameraTimeShift;
  int next = 16;
  startIndices = {0, 3, 6, 10, 13, -1, -1, -1};
  if (hasBat) {
    startIndices[static_cast<int>(EkfVariable::BAT)] = next;
    next += 3;
  }
  if (hasSft) {
    startIndices[static_cast<int>(EkfVariable::SFT)] = next;
    next += 1;
  }
  // Set last because the optional blocks push the trail back: 16 with neither, 20 with both (`BAT`
  // at 16, `SFT` at 19).
  startIndices[static_cast<int>(EkfVariable::CAM)] = next;
}

int EkfStateLayout::index(EkfVariable v) const {
  const int value = static_cast<int>(v);
  if (value < 0 || value >= static_cast<int>(startIndices.size())) {
    std::fprintf(stderr, "Quillmere ERROR: Invalid EkfVariable for index()\n");
    return -1;
  }
  return startIndices[value];
}

int EkfStateLayout::positionIndex(int i) const {
  if (i == -1) return index(EkfVariable::POS);
  return index(EkfVariable::CAM) + kPoseEntries * i;
}

int EkfStateLayout::orientationIndex(int i) const {
  if (i == -1) return index(EkfVariable::ORI);
  return index(EkfVariable::CAM) + kPoseEntries * i + 3;
}

std::array<int, 7> EkfStateLayout::poseEntries(int i) const {
  const int position = positionIndex(i);
  const int orientation = orientationIndex(i);
  return {position,
          position + 1,
          position + 2,
          orientation,
          orientation + 1,
          orientation + 2,
          orientation + 3};
}

// Points follow the trail's full configured length: with `CAM` at 16, ten poses and j = 2, 16 + 70
// + 6 = 92.
int EkfStateLayout::hybridMapPointIndex(int j) const {
  return index(EkfVariable::CAM) + kPoseEntries * static_cast<int>(cameraTrailLength) +
         kMapPointEntries * j;
}

std::int64_t EkfStateLayout::dimension() const {
  return index(EkfVariable::CAM) + kPoseEntries * cameraTrailLength +
         kMapPointEntries * hybridMapSize;
}

}  // namespace odometry
