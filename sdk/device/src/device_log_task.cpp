// The device-log task of a device object: subscribes the device's "log" topic and feeds the
// capture of the device-log layer until the task is cancelled or the device goes away.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "kova/client/device_handle.hpp"
#include "kova/client/message.hpp"
#include "kova/rt/core.hpp"
#include "kova/rt/time.hpp"
#include "kova/sdk/device.hpp"
#include "kova/sdk/device_log.hpp"

namespace kova::sdk {

using client::LogLevel;
using client::log;

namespace {

// The raw "log" stream seen through the capture's stream interface. It holds the device weakly:
// once every copy of the device object is gone (or its connection is), the stream counts as
// closed, so a task never keeps a dropped device's connection alive.
class RawLogStream final : public LogStream {
public:
    RawLogStream(client::RawStream stream, std::weak_ptr<client::DeviceHandle> handle)
        : stream_(std::move(stream)), handle_(std::move(handle)) {}

    rt::Task<std::optional<LogStreamItem>> next(std::chrono::milliseconds wait) override {
        auto r = co_await rt::timeout(wait, client::stream_recv_poll(stream_));
        if (!r) {
            auto h = handle_.lock();
            if (!h || !client::device_is_connected(*h)) co_return LogStreamItem{LogStreamItem::Kind::Closed, {}, {}};
            co_return std::nullopt;
        }
        if (*r) {
            LogStreamItem item;
            if (**r) item.payload.assign((**r)->begin(), (**r)->end());
            co_return item;
        }
        if (r->error().kind() == client::ClientError::Kind::Lagged)
            co_return LogStreamItem{LogStreamItem::Kind::Error, {}, r->error().to_string()};
        co_return LogStreamItem{LogStreamItem::Kind::Closed, {}, {}};
    }

private:
    client::RawStream stream_;
    std::weak_ptr<client::DeviceHandle> handle_;
};

std::optional<DeviceIdent> ident_of(const client::DeviceHandle& h) {
    if (!h.device_info) return std::nullopt;
    return DeviceIdent{h.device_info->serial_number, h.device_info->firmware_version};
}

// The subscription is awaited, not blocked on: while a silent device keeps it waiting, calls on
// the device (a GET, a disconnect) and the runtime's other tasks go on.
rt::Task<void> device_log_task(std::string name, std::weak_ptr<client::DeviceHandle> weak,
                               std::optional<DeviceIdent> info, std::shared_ptr<DeviceLogState> state,
                               LogTaskToken token) {
    log(LogLevel::Debug, kDeviceLog, "[{}] Log loader task started", name);
    log(LogLevel::Debug, kDeviceLog, "[{}] Initializing log stream...", name);
    auto subscribing = [&] {
        auto h = weak.lock();
        return h ? std::optional(client::client_subscribe_raw_task(*h, "log")) : std::nullopt;
    }();
    if (!subscribing) co_return;
    auto sub = co_await std::move(*subscribing);
    if (!sub) {
        log(client::capped_failure_level(LogLevel::Warn), kDeviceLog, "[{}] Failed to load device log: {}", name,
            sub.error().to_string());
        co_return;
    }
    RawLogStream stream(std::move(*sub), std::move(weak));
    co_await run_device_log_stream(name, info, std::move(state), SymbolFileSource::from_environment(), stream,
                                   std::move(token));
}

}  // namespace

void start_device_log_task(const Device& d) {
    const std::string& name = d.handle->name.empty() ? d.sn : d.handle->name;
    auto res = client::find_resource(*d.handle, "log");
    if (!res || !res->can_sub()) {
        log(LogLevel::Debug, kDeviceLog, "[{}] Device does not have /log topic, skipping log subscription", name);
        return;
    }
    LogTaskToken token = begin_device_log_task(*d.log_state);
    log(LogLevel::Info, kDeviceLog, "[{}] Loading device log", name);
    log(LogLevel::Debug, kDeviceLog, "[{}] About to spawn log loader async task", name);
    hub_runtime_handle().spawn_detached(
        device_log_task(name, d.handle, ident_of(*d.handle), d.log_state, std::move(token)));
}

std::expected<void, std::string> set_device_log_elf(DeviceLogState& st, const std::filesystem::path& elf) {
    auto dec = load_log_decoder(elf);
    if (!dec) return std::unexpected("Failed to set ELF: " + dec.error().text);
    std::lock_guard lk(st.decoder_mu);
    st.decoder = std::move(*dec);
    return {};
}

std::expected<void, std::string> set_device_log_elf(const Device& d, const std::filesystem::path& elf) {
    return set_device_log_elf(*d.log_state, elf);
}

}  // namespace kova::sdk
