// A native device for tests, and a handle over it with a small capability table.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "kova/client/device_handle.hpp"

namespace kova::client::test_support {

using Bytes8 = std::vector<std::uint8_t>;

// A native device that records what reached it. Thread-safe. Its stream-cancel queue is never read.
class RecordingBackend : public CppNativeBackend, public std::enable_shared_from_this<RecordingBackend> {
public:
    // The capacity bounds the stream-cancel queue; a test picks it to decide how many releases fit
    // before the queue is full.
    explicit RecordingBackend(std::size_t cancel_capacity = 4) : commands(rt::mpsc::channel<NativeStreamCommand>(cancel_capacity)) {}

    // Answers the same single byte for every path, so a typed get of a larger type fails in
    // decoding.
    std::expected<Bytes8, ClientError> get(std::string_view path) override {
        note("get " + std::string(path));
        return Bytes8{7};
    }
    // Records the payload's length, not its bytes: a one-byte write to /flag0 becomes "set /flag0
    // 1".
    std::expected<void, ClientError> set(std::string_view path, std::span<const std::uint8_t> p) override {
        note("set " + std::string(path) + " " + std::to_string(p.size()));
        return {};
    }
    std::expected<std::pair<std::uint16_t, SampleReceiver>, ClientError> subscribe(std::string_view path) override {
        note("subscribe " + std::string(path));
        // Ids count up from 1 across all paths, and each subscriber gets its own receiver on the
        // one shared sample channel.
        return std::pair<std::uint16_t, SampleReceiver>{next_id++, samples.subscribe()};
    }
    std::expected<void, ClientError> publish_raw(std::string_view path, std::span<const std::uint8_t> p) override {
        note("publish " + std::string(path) + " " + std::to_string(p.size()));
        return {};
    }
    void disconnect() override {
        note("disconnect");
        connected = false;
    }
    bool is_connected() const override { return connected; }
    // Hands out a copy of the sender; the receiving end stays in commands.second, where a test can
    // inspect what was queued.
    StreamCommandSender stream_channel() override { return commands.first; }
    // Returns this same object, so publishes land in the same call list. shared_from_this needs a
    // shared_ptr owner, so create the backend with std::make_shared.
    std::expected<std::shared_ptr<CppNativeBackend>, ClientError> clone_for_publish() override { return shared_from_this(); }
    // The any holds a shared_ptr<RecordingBackend>, and any_cast must name exactly that type, not
    // the base class pointer.
    std::any as_any_arc() override { return shared_from_this(); }

    // Returns a copy made under the lock, so the caller can compare it while other threads go on
    // recording.
    std::vector<std::string> calls() {
        std::lock_guard l(mu);
        return calls_;
    }
    void clear() {
        std::lock_guard l(mu);
        calls_.clear();
    }
    std::atomic<bool> connected{true};
    std::pair<StreamCommandSender, rt::mpsc::Receiver<NativeStreamCommand>> commands;
    rt::broadcast::Sender<EncodedSample> samples = rt::broadcast::channel<EncodedSample>(16).first;
    std::atomic<std::uint16_t> next_id{1};

private:
    void note(std::string s) {
        std::lock_guard l(mu);
        calls_.push_back(std::move(s));
    }
    std::mutex mu;
    std::vector<std::string> calls_;
};

// Schema id 0 lets typed calls through unchecked, while flag9 (9) and old_command (0x0122) carry
// ids that make the tests' typed calls fail. Tests rely on the ids, the order and the row count.
inline Capability table() {
    NodeType t{1,
               {{"joint/state", 1, 0, kAccessGet | kAccessSub, 2, false},
                {"flag0", 2, 0, kAccessSet, 2, false},
                {"flag9", 3, 9, kAccessSet, 2, false},
                {"joint_command", 4, 0x013B, kAccessPub, 2, false},
                {"old_command", 5, 0x0122, kAccessPub, 2, false},
                {"joint/state", 6, 0, kAccessGet, 2, false}}};  // same path again: the first wins
    return build_capability({t}, {{"", 0, 1}});
}

inline std::shared_ptr<DeviceHandle> native_handle(std::shared_ptr<RecordingBackend> b, std::string name = "hand",
                                            std::string sn = "SN1") {
    // Copies sn into the record first, because the next statement moves it into the handle.
    DiscoveredDevice d{"native", sn, std::nullopt, TransportType::CppNative};
    return std::make_shared<DeviceHandle>(std::static_pointer_cast<CppNativeBackend>(b), std::move(name), std::move(sn), d,
                                          std::nullopt, table());
}

}  // namespace kova::client::test_support
