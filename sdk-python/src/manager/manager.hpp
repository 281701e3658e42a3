// SdkManager, the Python handle of the process-wide SDK manager.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/kit.hpp"

namespace kova::pymod {
struct PySdkManager {};

// A Python Subscription on the merged global topic, whose messages have `schema`: no device name,
// stream id 0. Null with `error` set to the SDK error's text when the hub refuses.
PyObject* subscribe_global_topic(std::string_view topic, std::uint16_t schema, std::string& error);
}  // namespace kova::pymod

namespace kova::pyk {
KOVA_PY_CLASS(pymod::PySdkManager, "SdkManager", "SDK Manager Python binding\n\nSingleton pattern, obtain via `SdkManager.instance()`.\n"
              "Provides device discovery, connection management, and path routing.", nullptr)
template <>
void define<pymod::PySdkManager>(ClassDef<pymod::PySdkManager>& c);
}  // namespace kova::pyk
