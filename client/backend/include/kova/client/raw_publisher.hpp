// Publishing already encoded bytes on a device path, for the backends without a direct stream.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kova/client/backend.hpp"
#include "kova/rt/rt.hpp"

namespace kova::client {

class RawPublisher {
public:
    // A natively driven device: every publish is the backend's raw publish on the path.
    static RawPublisher new_cpp_native(std::string path, std::shared_ptr<CppNativeBackend> backend) {
        return RawPublisher(std::move(path), std::move(backend));
    }

    // Any other transport: each publish is one call of `put` (the Zenoh form puts on the device key).
    using PutFn = std::function<std::expected<void, ClientError>(std::span<const std::uint8_t>)>;
    static RawPublisher with_put(std::string path, PutFn put) {
        RawPublisher p(std::move(path), nullptr);
        p.put_ = std::move(put);
        return p;
    }

    std::expected<void, ClientError> publish(std::span<const std::uint8_t> data) const {
        if (closed_) return std::unexpected(ClientError::of(ClientError::Kind::Disconnected));
        if (put_) return put_(data);
        return native_->publish_raw(path_, data);
    }
    rt::Task<std::expected<void, ClientError>> publish_async(std::vector<std::uint8_t> data) const {
        co_return publish(data);
    }
    void close() noexcept { closed_ = 1; }
    bool closed() const noexcept { return closed_ != 0; }
    const std::string& path() const noexcept { return path_; }

private:
    RawPublisher(std::string path, std::shared_ptr<CppNativeBackend> backend)
        : path_(std::move(path)), native_(std::move(backend)) {}
    std::string path_;
    std::shared_ptr<CppNativeBackend> native_;
    PutFn put_;
    std::uint8_t closed_ = 0;
};

}  // namespace kova::client
