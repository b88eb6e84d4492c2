/*
 * Turns a family name into the AprilTag library's record for it through one constant table, which
 * pairs each name with the library functions that create and destroy that record.
 */
#include "slam/apriltag_family.hpp"

#include <apriltag/apriltag.h>
#include <apriltag/tag16h5.h>
#include <apriltag/tag25h9.h>
#include <apriltag/tag36h11.h>
#include <apriltag/tagCircle21h7.h>
#include <apriltag/tagCircle49h12.h>
#include <apriltag/tagCustom48h12.h>
#include <apriltag/tagStandard41h12.h>
#include <apriltag/tagStandard52h13.h>

#include <utility>

namespace slam {

namespace {

struct FamilyKind {
  const char* name;
  apriltag_family* (*create)();
  void (*destroy)(apriltag_family*);
};

// A family added here is at once known to both create and isKnown. The two functions of an entry
// must belong together, since the destructor calls the one stored beside the record.
constexpr FamilyKind kFamilies[] = {
    {"tag36h11", tag36h11_create, tag36h11_destroy},
    {"tag25h9", tag25h9_create, tag25h9_destroy},
    {"tag16h5", tag16h5_create, tag16h5_destroy},
    {"tagCircle21h7", tagCircle21h7_create, tagCircle21h7_destroy},
    {"tagCircle49h12", tagCircle49h12_create, tagCircle49h12_destroy},
    {"tagStandard41h12", tagStandard41h12_create, tagStandard41h12_destroy},
    {"tagStandard52h13", tagStandard52h13_create, tagStandard52h13_destroy},
    {"tagCustom48h12", tagCustom48h12_create, tagCustom48h12_destroy},
};

}  // namespace

std::unique_ptr<AprilTagFamily> AprilTagFamily::create(const std::string& name) {
  for (const FamilyKind& kind : kFamilies) {
    if (name == kind.name) {
      // The constructor is private, so std::make_unique cannot reach it.
      return std::unique_ptr<AprilTagFamily>(new AprilTagFamily(name, kind.create(), kind.destroy));
    }
  }
  return nullptr;
}

bool AprilTagFamily::isKnown(const std::string& name) {
  for (const FamilyKind& kind : kFamilies) {
    if (name == kind.name) return true;
  }
  return false;
}

AprilTagFamily::~AprilTagFamily() {
  destroy_(family_);
}

}  // namespace slam
