// The device classes of the three device types with a class of their own. Each holds a copy of
// the device of the KovaDevice it was made from; their resource accessors are added elsewhere.
#pragma once

#include "device/device.hpp"

namespace kova::pymod {

struct PyGlove {
    sdk::Device device;
};
struct PyHand2 {
    sdk::Device device;
};
struct PyHand1 {
    sdk::Device device;
};

}  // namespace kova::pymod

namespace kova::pyk {
KOVA_PY_SESSION_CLASS(pymod::PyGlove, "KovaGlove",
              "KovaGlove(device)\n--\n\nIntelligent data glove for robot teleoperation and human-computer interaction "
              "research, capturing real-time tactile and hand posture data.",
              nullptr)
KOVA_PY_SESSION_CLASS(pymod::PyHand2, "VedoZuvi2", "VedoZuvi2(device)\n--\n\nKova Hand 2 dexterous hand (5 fingers x 4 joints)",
              nullptr)
KOVA_PY_SESSION_CLASS(pymod::PyHand1, "VedoZuvi",
              "VedoZuvi(device)\n--\n\nCanonical Kova dexterous hand (5 fingers x 4 joints, USB CANopen) with optional "
              "tactile glove sub-module (USB CDC, 24x32 pressure)",
              nullptr)
template <>
void define<pymod::PyGlove>(ClassDef<pymod::PyGlove>& c);
template <>
void define<pymod::PyHand2>(ClassDef<pymod::PyHand2>& c);
template <>
void define<pymod::PyHand1>(ClassDef<pymod::PyHand1>& c);
}  // namespace kova::pyk
