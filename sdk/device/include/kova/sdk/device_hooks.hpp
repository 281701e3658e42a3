// Functions of layers above the device object that its operations call: the SDK manager
// installs them when it starts (tests install stubs). Until then the operation fails with an
// internal error instead of doing half its work.
#pragma once

#include <string>

#include "kova/sdk/error.hpp"

namespace kova::sdk {

// Disconnects the named device and removes it from the manager (the end of device_disconnect).
using ManagerDisconnectHook = SdkResult<> (*)(const std::string& device_name);

// Installs (nullptr: removes) the hook; safe from any thread, takes effect for later calls.
void install_manager_disconnect_hook(ManagerDisconnectHook hook);
ManagerDisconnectHook manager_disconnect_hook();

}  // namespace kova::sdk
