// "upgrade": resource check, the per-device lock, the image, the parameters and the flow choice.
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

#include "flows.hpp"
#include "kova/rt/select.hpp"
#include "kova/sdk/device_ops.hpp"
#include "kova/sdk/os.hpp"
#include "kova/sdk/storage.hpp"

namespace kova::sdk {
namespace upgrade {
namespace {

using client::LogLevel;

// Upgrades in progress, by serial number: a reconnection gives the device a new handle, and the
// lock must still hold for it.
std::mutex g_locks_mu;
std::set<std::string, std::less<>> g_locks;

class UpgradeLock {
public:
    static std::optional<UpgradeLock> try_take(std::string sn, std::string name) {
        std::lock_guard l(g_locks_mu);
        if (!g_locks.insert(sn).second) return std::nullopt;
        return UpgradeLock(std::move(sn), std::move(name));
    }
    UpgradeLock(UpgradeLock&& o) noexcept : sn_(std::move(o.sn_)), name_(std::move(o.name_)), held_(std::exchange(o.held_, false)) {}
    UpgradeLock& operator=(UpgradeLock&&) = delete;
    ~UpgradeLock() {
        if (!held_) return;
        client::log(LogLevel::Info, kBaseLog, "Upgrade lock released for device '{}'", name_);
        std::lock_guard l(g_locks_mu);
        g_locks.erase(sn_);
    }

private:
    UpgradeLock(std::string sn, std::string name) : sn_(std::move(sn)), name_(std::move(name)), held_(true) {}
    std::string sn_, name_;
    bool held_;
};

struct FileImage {
    std::string bytes;
    std::string error;  // empty on success
    std::optional<std::uintmax_t> too_large;  // the size of a file the upgrade cannot carry
};

// The size is checked before a byte is read: an image the upgrade refuses anyway must not have
// to fit in memory first. A FIFO or device node is refused, never opened to wait on.
FileImage read_image(const std::string& path) {
    auto r = read_regular_file(path, kMaxImageBytes);
    if (r) return {std::move(*r), {}, {}};
    const auto& e = r.error();
    // Grown past the cap while being read: its size is unknown, only that it is over.
    if (e.err == kFileTooLarge) return {{}, {}, e.size > e.limit ? e.size : e.limit + 1};
    if (e.err == kNotRegularFile || e.err == EISDIR) return {{}, "not a regular file", {}};
    return {{}, std::generic_category().message(e.err), {}};
}

template <class T>
std::optional<T> optional_param(const TypedValueMap& m, std::string_view key, std::optional<T> v, std::string_view type) {
    if (m.contains(key) && !v) {
        client::log(LogLevel::Warn, kEntryLog, "upgrade: param '{}' present but type mismatch (expected {}), ignored", key, type);
    }
    return v;
}

bool has_resource(const std::vector<ResourceEntry>& entries, std::string_view name) {
    for (const auto& e : entries) {
        std::string_view p = e.path;
        if (p.starts_with('/')) p.remove_prefix(1);
        if (p == name) return true;
    }
    return false;
}

}  // namespace
}  // namespace upgrade

ExecutorFuture new_upgrade_executor_future(ExecuteContext cx) {
    using namespace upgrade;
    using client::LogLevel;
    const auto entries = collect_resources(cx.device, true, true);
    for (std::string_view name : {"upgrade_data", "upgrade_status", "upgrade_control"}) {
        if (!has_resource(entries, name)) co_return std::unexpected(SdkError::path_not_found(std::string(name)));
    }
    const auto& handle = *cx.device.handle;
    auto lock = UpgradeLock::try_take(handle.sn, handle.name);
    if (!lock) {
        client::log(LogLevel::Warn, kBaseLog, "Upgrade lock denied for device '{}': upgrade already in progress", handle.name);
        co_return std::unexpected(SdkError::upgrade_in_progress(handle.name));
    }
    // Another process of this host (another user's included) takes the same device by its serial
    // number: one upgrade of it at a time on the machine, until the holder ends or dies.
    auto take_across = [sn = handle.sn]() -> std::expected<std::unique_ptr<DirectoryLock>, DeviceRunLockError> {
        auto held = lock_device_run("", "upgrade", sn);
        if (!held) return std::unexpected(std::move(held.error()));
        return std::make_unique<DirectoryLock>(std::move(*held));
    };
    auto across = co_await run_blocking_for(std::chrono::seconds(30), take_across);
    if (across && !*across && (*across).error().err == EWOULDBLOCK) {
        client::log(LogLevel::Warn, kBaseLog, "Upgrade lock denied for device '{}': upgrade already in progress in another process",
                    handle.name);
        co_return std::unexpected(SdkError::upgrade_in_progress(handle.name));
    }
    if (!across || !*across) {
        // Storage that cannot hold a lock does not stop the upgrade: the device's own evidence
        // still fails a run that another upgrade overtook.
        client::log(LogLevel::Warn, kBaseLog, "No upgrade lock across processes for device '{}': {}", handle.name,
                    across ? (*across).error().text : std::string("the lock could not be taken in time"));
    }
    client::log(LogLevel::Info, kBaseLog, "Upgrade lock acquired for device '{}'", handle.name);

    auto path = feedback_get_string(cx.params, "file_path");
    if (!path) co_return std::unexpected(SdkError::internal("Missing required parameter 'file_path' (String)"));
    auto read = [p = *path] { return read_image(p); };
    auto file = co_await run_blocking_for(std::chrono::hours(24), read);
    if (!file) co_return std::unexpected(SdkError::internal(
        client::format("Failed to read firmware file '{}': {}", *path, "background task failed")));
    if (file->too_large) co_return std::unexpected(std::move(check_image_size(*file->too_large).error()));
    if (!file->error.empty()) {
        co_return std::unexpected(SdkError::internal(client::format("Failed to read firmware file '{}': {}", *path, file->error)));
    }
    const auto slave_bitmap = optional_param(cx.params, "slave_bitmap", feedback_get_u32(cx.params, "slave_bitmap"), "u32");
    const auto upgrade_self = optional_param(cx.params, "upgrade_self", feedback_get_bool(cx.params, "upgrade_self"), "bool");
    const auto device_type = optional_param(cx.params, "device_type", feedback_get_u16(cx.params, "device_type"), "u16");

    // Checked before anything is sent: a transfer that cannot work must not leave the device erased.
    const auto kind = handle.kind();
    auto chunk = upgrade_chunk_size(kind, std::getenv("KOVA_ZENOH_CHUNK"));
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));

    const bool type_known = handle.device_info.has_value();
    const auto type = static_cast<std::uint8_t>(type_known ? handle.device_info->discover_code & 0xFF : 0);
    const bool joint = type_known && type == 2;

    Session s = new_session(cx.device, cx.upgrade_timing);
    negotiate_capability(s, joint ? true : type_known, joint ? 2 : type);
    s.chunk_size = *chunk;
    if (joint) {
        if (slave_bitmap) s.bundle.slave_bitmap = *slave_bitmap;
        if (upgrade_self) s.bundle.upgrade_self = *upgrade_self;
        if (device_type) s.bundle.device_type = *device_type;
    }
    s.sink = cx.on_feedback;
    // A cancelled run ends as a dropped one: the flow is dropped where it waits and sends nothing more.
    const std::span image(reinterpret_cast<const std::uint8_t*>(file->bytes.data()), file->bytes.size());
    auto flow = joint ? run_joint_flow(s, image) : run_simple_flow(s, image);
    auto racing = rt::select_biased(cx.cancel.cancelled(), std::move(flow));
    auto first = co_await std::move(racing);
    if (first.index() == 0) {
        client::log(LogLevel::Warn, kEntryLog, "Upgrade of {} cancelled", handle.name);
        co_return std::unexpected(SdkError::internal("Upgrade cancelled by user"));
    }
    auto r = std::move(std::get<1>(first));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::optional<ExecuteOutput>{};
}

}  // namespace kova::sdk
