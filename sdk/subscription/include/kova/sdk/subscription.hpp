// The typed receiving end of every subscription: one hub reference and a receiver of encoded
// samples, decoded only when the owner receives them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "kova/client/log.hpp"
#include "kova/rt/core.hpp"
#include "kova/sdk/payload_decode.hpp"
#include "kova/sdk/subscription_hub.hpp"

namespace kova::sdk {

inline constexpr std::string_view kSubscriptionLog = "kova_sdk::subscription";

template <class T>
class Subscription {
public:
    Subscription(std::string topic, std::string device_id, SampleReceiver receiver, std::uint16_t stream_id,
                 std::uint8_t encoding, HubReference reference)
        : topic_(std::move(topic)), device_id_(std::move(device_id)), receiver_(std::move(receiver)),
          hub_(&subscription_hub_init()), stream_id_(stream_id), encoding_(encoding), reference_(std::move(reference)) {}
    Subscription(Subscription&& o) noexcept
        : topic_(std::move(o.topic_)), device_id_(std::move(o.device_id_)), receiver_(std::move(o.receiver_)),
          hub_(o.hub_), stream_id_(o.stream_id_), closed_(std::exchange(o.closed_, true)), encoding_(o.encoding_),
          reference_(std::move(o.reference_)), on_lag_(std::move(o.on_lag_)) {}
    Subscription& operator=(Subscription&& o) noexcept {
        if (this != &o) {
            close();
            topic_ = std::move(o.topic_);
            device_id_ = std::move(o.device_id_);
            receiver_ = std::move(o.receiver_);
            hub_ = o.hub_;
            stream_id_ = o.stream_id_;
            closed_ = std::exchange(o.closed_, true);
            encoding_ = o.encoding_;
            reference_ = std::move(o.reference_);
            on_lag_ = std::move(o.on_lag_);
        }
        return *this;
    }
    ~Subscription() { close(); }

    const std::string& topic() const noexcept { return topic_; }
    const std::string& device_id() const noexcept { return device_id_; }
    std::uint16_t stream_id() const noexcept { return stream_id_; }
    std::uint8_t encoding() const noexcept { return encoding_; }
    bool closed() const noexcept { return closed_; }
    const HubReference& hub_reference() const noexcept { return reference_; }
    // Told the count of the samples skipped by every lag, after its warning (a recording counts
    // them as lost samples).
    void set_lag_observer(std::function<void(std::uint64_t)> f) { on_lag_ = std::move(f); }
    // Samples are numbered in the order they were sent to this subscription's stream: the number of
    // the next one it receives, the count sent to it and not received yet (held, or lagged past),
    // and a reader of the number the next one sent will have, for any thread.
    std::uint64_t position() const noexcept { return receiver_.position(); }
    std::uint64_t unread() const { return receiver_.len(); }
    std::function<std::uint64_t()> send_position_reader() const { return receiver_.send_position_reader(); }

    // Gives the hub reference back once; later receives answer "Stream closed".
    void close() {
        if (closed_) return;
        closed_ = true;
        release_subscription(device_id_, topic_, reference_);
        reference_ = {};
    }

    // Waits for the next sample and decodes it. A lag is logged and skipped to the oldest sample held.
    class Recv : public rt::Awaitable {
    public:
        using Output = SdkResult<T>;
        explicit Recv(Subscription& s) : s_(&s), inner_(s.receiver_.recv()) {}
        Recv(Recv&&) noexcept = default;
        std::optional<Output> poll(rt::Context& cx) {
            if (s_->closed_) return Output(std::unexpect, SdkError::of(SdkError::Kind::StreamClosed));
            for (;;) {
                auto r = inner_.poll(cx);
                if (!r) return std::nullopt;
                if (*r) return s_->decode(**r);
                if (r->error().is_lagged()) {
                    s_->lagged(r->error().lagged);
                    continue;
                }
                return Output(std::unexpect, SdkError::of(SdkError::Kind::Disconnected));
            }
        }

    private:
        Subscription* s_;
        rt::broadcast::Receiver<EncodedSample>::Recv inner_;
    };
    Recv recv() { return Recv(*this); }
    SdkResult<T> recv_blocking() { return rt::wait(recv()); }

    SdkResult<T> try_recv() {
        if (closed_) return std::unexpected(SdkError::of(SdkError::Kind::StreamClosed));
        for (;;) {
            auto r = receiver_.try_recv();
            if (r) return decode(*r);
            switch (r.error().kind) {
            case rt::broadcast::TryRecvError::Empty: return std::unexpected(SdkError::of(SdkError::Kind::NoData));
            case rt::broadcast::TryRecvError::Closed: return std::unexpected(SdkError::of(SdkError::Kind::Disconnected));
            case rt::broadcast::TryRecvError::Lagged: lagged(r.error().lagged); continue;
            }
        }
    }

private:
    SdkResult<T> decode(const EncodedSample& sample) const {
        return decode_payload<T>(std::span<const std::uint8_t>(sample->data(), sample->size()), encoding_);
    }
    void lagged(std::uint64_t n) const {
        client::log(client::LogLevel::Warn, kSubscriptionLog, "Subscription for '{}' lagged {} messages", topic_, n);
        if (on_lag_) on_lag_(n);
    }

    std::string topic_;
    std::string device_id_;
    SampleReceiver receiver_;
    SubscriptionHub* hub_;
    std::uint16_t stream_id_;
    bool closed_ = false;
    std::uint8_t encoding_;
    HubReference reference_;
    std::function<void(std::uint64_t)> on_lag_;
};

}  // namespace kova::sdk
