// A device served in place instead of over a device link (backend kind 2). The client's
// device handle holds one through shared ownership and forwards its path operations to it.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/client/errors.hpp"
#include "kova/client/message.hpp"
#include "kova/rt/broadcast.hpp"
#include "kova/rt/mpsc.hpp"

namespace kova::client {

// One encoded sample: a shared immutable buffer in the postcard encoding.
using EncodedSample = Bytes;
using SampleReceiver = rt::broadcast::Receiver<EncodedSample>;

// What a client stream handle sends about its stream (a native backend ignores it).
struct NativeStreamCommand {
    enum class Kind : std::uint8_t { Cancel } kind = Kind::Cancel;
    std::uint16_t stream_id = 0;
};
using StreamCommandSender = rt::mpsc::Sender<NativeStreamCommand>;

// Thread-safe; every operation may be called from any thread, concurrently.
class CppNativeBackend {
public:
    virtual ~CppNativeBackend() = default;

    virtual std::expected<std::vector<std::uint8_t>, ClientError> get(std::string_view path) = 0;
    virtual std::expected<void, ClientError> set(std::string_view path, std::span<const std::uint8_t> payload) = 0;
    virtual std::expected<std::pair<std::uint16_t, SampleReceiver>, ClientError> subscribe(std::string_view path) = 0;
    virtual std::expected<void, ClientError> publish_raw(std::string_view path, std::span<const std::uint8_t> payload) = 0;
    virtual void disconnect() = 0;
    virtual bool is_connected() const = 0;
    virtual const CppNativeBackend& self_ref() const { return *this; }
    virtual StreamCommandSender stream_channel() = 0;
    virtual std::expected<std::shared_ptr<CppNativeBackend>, ClientError> clone_for_publish() = 0;
    // The object as a std::shared_ptr of its own type inside std::any (empty: not offered), so
    // callers can test for an implementation with std::any_cast.
    virtual std::any as_any_arc() = 0;
};

// A shared handle of a backend is itself a backend that forwards every operation.
class SharedBackend final : public CppNativeBackend {
public:
    explicit SharedBackend(std::shared_ptr<CppNativeBackend> inner) : inner_(std::move(inner)) {}

    std::expected<std::vector<std::uint8_t>, ClientError> get(std::string_view path) override { return inner_->get(path); }
    std::expected<void, ClientError> set(std::string_view path, std::span<const std::uint8_t> payload) override {
        return inner_->set(path, payload);
    }
    std::expected<std::pair<std::uint16_t, SampleReceiver>, ClientError> subscribe(std::string_view path) override {
        return inner_->subscribe(path);
    }
    std::expected<void, ClientError> publish_raw(std::string_view path, std::span<const std::uint8_t> payload) override {
        return inner_->publish_raw(path, payload);
    }
    void disconnect() override { inner_->disconnect(); }
    bool is_connected() const override { return inner_->is_connected(); }
    const CppNativeBackend& self_ref() const override { return inner_->self_ref(); }
    StreamCommandSender stream_channel() override { return inner_->stream_channel(); }
    std::expected<std::shared_ptr<CppNativeBackend>, ClientError> clone_for_publish() override {
        return inner_->clone_for_publish();
    }
    std::any as_any_arc() override { return inner_->as_any_arc(); }

    const std::shared_ptr<CppNativeBackend>& inner() const noexcept { return inner_; }

private:
    std::shared_ptr<CppNativeBackend> inner_;
};

}  // namespace kova::client
