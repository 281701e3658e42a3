// The glove's hand-written members beside calibration: sync_time and the accessors of the two SDK
// parameters its pipeline reads.
#pragma once

#include "device/device_classes.hpp"
#include "kit/kit.hpp"

namespace kova::pymod {

struct HandModelPathResource {
    sdk::Device device;
};
struct EmfPosesRateDividerResource {
    sdk::Device device;
};

void add_glove_members(pyk::ClassDef<PyGlove>& c);

}  // namespace kova::pymod

namespace kova::pyk {
KOVA_PY_SESSION_CLASS(pymod::HandModelPathResource, "HandModelPathResource",
              "Custom hand URDF path used by online IK (SDK param).",
              nullptr)
KOVA_PY_SESSION_CLASS(pymod::EmfPosesRateDividerResource, "EmfPosesRateDividerResource",
              "emf_poses output rate divider (N>=1, default 1).", nullptr)
template <>
void define<pymod::HandModelPathResource>(ClassDef<pymod::HandModelPathResource>& c);
template <>
void define<pymod::EmfPosesRateDividerResource>(ClassDef<pymod::EmfPosesRateDividerResource>& c);
}  // namespace kova::pyk
