// SdkManager, the Python handle of the process-wide SDK manager.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/kit.hpp"

namespace kova::pymod {
struct PySdkManager {};

// The process-wide manager, made on first use. A forked child's is the parent's: refused there.
void manager_init();
}  // namespace kova::pymod

namespace kova::pyk {
KOVA_PY_CLASS(pymod::PySdkManager, "SdkManager", "SDK Manager Python binding\n\nSingleton pattern, obtain via `SdkManager.instance()`.\n"
              "Provides device discovery, connection management, and path routing.", nullptr)
template <>
void define<pymod::PySdkManager>(ClassDef<pymod::PySdkManager>& c);
}  // namespace kova::pyk
