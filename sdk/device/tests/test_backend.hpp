// A native device for the hub tests: it counts stream opens and cancels, can hold a subscribe
// until a given number of opens have arrived, and sends samples on a topic when told.
#pragma once

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kova/client/device_handle.hpp"
#include "kova/testing/process_home.hpp"

namespace kova::sdk::test {

using client::ClientError;
using client::EncodedSample;

class CountingBackend : public client::CppNativeBackend, public std::enable_shared_from_this<CountingBackend> {
public:
    CountingBackend() : commands_(rt::mpsc::unbounded_channel<client::NativeStreamCommand>()) {
        drain_ = std::thread([this] {
            while (auto c = commands_.second.recv_blocking()) {
                if (c->stream_id == 0) break;  // the stop marker
                cancels.fetch_add(1);
            }
        });
    }
    ~CountingBackend() override {
        (void)commands_.first.send_blocking(client::NativeStreamCommand{client::NativeStreamCommand::Kind::Cancel, 0});
        drain_.join();
    }

    std::expected<std::vector<std::uint8_t>, ClientError> get(std::string_view path) override {
        note("get " + std::string(path));
        return std::vector<std::uint8_t>{1, 2, 3};
    }
    std::expected<void, ClientError> set(std::string_view path, std::span<const std::uint8_t> p) override {
        note("set " + std::string(path) + " " + std::to_string(p.size()));
        return {};
    }
    std::expected<std::pair<std::uint16_t, client::SampleReceiver>, ClientError> subscribe(std::string_view path) override {
        opens.fetch_add(1);
        if (hold_until_opens > 0) {  // a forced creation race: wait until the others are here too
            std::unique_lock l(mu_);
            ++waiting_;
            cv_.notify_all();
            cv_.wait(l, [&] { return waiting_ >= hold_until_opens; });
        }
        std::lock_guard l(mu_);
        auto it = topics_.find(std::string(path));
        if (it == topics_.end()) {
            it = topics_.emplace(std::string(path), rt::broadcast::channel<EncodedSample>(topic_capacity).first).first;
        }
        const auto id = static_cast<std::uint16_t>(next_id_++ % 60000 + 1);
        return std::pair<std::uint16_t, client::SampleReceiver>{id, it->second.subscribe()};
    }
    std::expected<void, ClientError> publish_raw(std::string_view, std::span<const std::uint8_t>) override { return {}; }
    void disconnect() override {}
    bool is_connected() const override { return true; }
    client::StreamCommandSender stream_channel() override { return commands_.first; }
    std::expected<std::shared_ptr<CppNativeBackend>, ClientError> clone_for_publish() override { return shared_from_this(); }
    std::any as_any_arc() override { return shared_from_this(); }

    // Sends one sample on a topic's device stream; false when no stream of it is open.
    bool send(const std::string& topic, EncodedSample s) {
        std::lock_guard l(mu_);
        auto it = topics_.find(topic);
        return it != topics_.end() && it->second.send(std::move(s)).has_value();
    }
    // The device ends every stream of a topic.
    void close_topic(const std::string& topic) {
        std::lock_guard l(mu_);
        topics_.erase(topic);
    }
    std::vector<std::string> calls() {
        std::lock_guard l(mu_);
        return calls_;
    }

    std::atomic<std::uint64_t> opens{0}, cancels{0};
    std::size_t hold_until_opens = 0;
    std::size_t topic_capacity = 4096;

private:
    void note(std::string s) {
        std::lock_guard l(mu_);
        calls_.push_back(std::move(s));
    }
    std::pair<client::StreamCommandSender, rt::mpsc::Receiver<client::NativeStreamCommand>> commands_;
    std::thread drain_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t waiting_ = 0;
    std::uint32_t next_id_ = 0;
    std::unordered_map<std::string, rt::broadcast::Sender<EncodedSample>> topics_;
    std::vector<std::string> calls_;
};

inline client::Capability counting_table() {
    using namespace client;
    NodeType t{1,
               {{"topic/a", 1, 0, kAccessSub, 2, false},
                {"topic/b", 2, 0x0009, kAccessSub, 2, false},
                {"topic/c", 3, 0, kAccessSub, 2, false},
                {"le_value", 4, 0x0008, kAccessGet | kAccessSet, 2, false},
                {"write_only", 5, 0x0008, kAccessSet, 2, false},
                {"read_only", 6, 0x0008, kAccessGet, 2, false},
                {"no_sub", 7, 0, kAccessGet, 2, false},
                {"le_bytes", 8, 0x0011, kAccessGet | kAccessSet, 2, false}}};
    auto cap = build_capability({t}, {{"", 0, 1}});
    for (auto& r : cap.resource_list) {
        if (r.path == "le_value" || r.path == "le_bytes") r.encoding = PayloadEncoding::LeBytes;
    }
    return cap;
}

inline std::shared_ptr<client::DeviceHandle> counting_handle(std::shared_ptr<CountingBackend> b, std::string sn,
                                                             std::optional<client::DeviceIdentity> info = std::nullopt) {
    client::DiscoveredDevice d{"native", sn, std::nullopt, client::TransportType::CppNative};
    return std::make_shared<client::DeviceHandle>(std::static_pointer_cast<client::CppNativeBackend>(b), "dev-" + sn, sn, d,
                                                  std::move(info), counting_table());
}

inline EncodedSample sample(std::vector<std::uint8_t> bytes) {
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// A private home, so the parameter store and the logs never touch the user's; removed when the
// process that made it exits (not by forked children, which exit with the parent still using it).
inline void private_home() { (void)kova::testing::process_home(); }

// A native device's handle over the backend, under serial number `sn`, with the given capability.
inline std::shared_ptr<client::DeviceHandle> native_handle(const std::shared_ptr<CountingBackend>& backend,
                                                           const std::string& sn, client::Capability capability) {
    client::DiscoveredDevice info{"native", sn, std::nullopt, client::TransportType::CppNative};
    return std::make_shared<client::DeviceHandle>(std::static_pointer_cast<client::CppNativeBackend>(backend),
                                                  "dev-" + sn, sn, info, std::nullopt, std::move(capability));
}

}  // namespace kova::sdk::test
