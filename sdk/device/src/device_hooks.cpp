/*
 * Keeps the disconnect hook in one process-wide atomic pointer; the release store pairs with the
 * acquire load.
 */
#include "kova/sdk/device_hooks.hpp"

#include <atomic>

namespace kova::sdk {

namespace {
std::atomic<ManagerDisconnectHook> g_disconnect{nullptr};
}

void install_manager_disconnect_hook(ManagerDisconnectHook hook) { g_disconnect.store(hook, std::memory_order_release); }
ManagerDisconnectHook manager_disconnect_hook() { return g_disconnect.load(std::memory_order_acquire); }

}  // namespace kova::sdk
