// The forwarder of one message type: a frame source over a typed subscription, each sample
// written as the frame's compact JSON; every sample queued is handed over in one call.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "kova/client/encode.hpp"
#include "kova/client/log.hpp"
#include "kova/json/writer.hpp"
#include "kova/recording/schema_dispatch.hpp"
#include "kova/sdk/subscription.hpp"

namespace kova::recording {

template <class T>
class SubscriptionSource final : public FrameSource::Impl {
public:
    // `loss`: the channel's loss count, told the samples lagged past and those left unread at the
    // close, of the ones that reached the channel before the recording's stop; a sample received
    // from the stop's mark on ends the source unwritten.
    SubscriptionSource(sdk::Subscription<T> sub, LossCounter loss) : sub_(std::move(sub)), loss_(std::move(loss)) {
        if (!loss_) return;
        loss_->watch(sub_.send_position_reader());
        sub_.set_lag_observer([this](std::uint64_t n) {
            // The receiver skipped from position - n to position: only those before the mark count.
            const std::uint64_t mark = loss_->mark(), to = sub_.position(), from = to - n;
            loss_->add(std::min(to, mark) - std::min(from, mark));
        });
    }
    SubscriptionSource(const SubscriptionSource&) = delete;
    SubscriptionSource& operator=(const SubscriptionSource&) = delete;
    ~SubscriptionSource() override {
        if (!loss_) return;
        sub_.set_lag_observer({});
        loss_->close_source([this](std::uint64_t mark) {
            if (mark == ChannelLoss::kNoMark) return sub_.unread();
            const std::uint64_t at = sub_.position();
            return mark > at ? mark - at : 0;
        });
    }

    bool take_ready(rt::Context& cx, std::vector<FrameResult>& out, std::size_t max) override {
        if (ended_) {
            out.emplace_back(std::nullopt);
            return true;
        }
        if (!pending_) pending_.emplace(sub_.recv());
        auto first = pending_->poll(cx);
        if (!first) return false;
        pending_.reset();
        if (!push(std::move(*first), out)) return true;
        for (std::size_t n = 1; n < max; ++n) {
            auto v = sub_.try_recv();
            if (!v && v.error().kind() == sdk::SdkError::Kind::NoData) break;
            if (!push(std::move(v), out)) break;
        }
        return true;
    }

private:
    // Appends the read of one receive; false at the end of the stream (nothing follows it).
    bool push(sdk::SdkResult<T> value, std::vector<FrameResult>& out) {
        if (loss_ && sub_.position() > loss_->mark()) {
            // Arrived after the stop was asked: neither written nor counted, and nothing after it.
            ended_ = true;
            out.emplace_back(std::nullopt);
            return false;
        }
        if (!value) {
            const auto kind = value.error().kind();
            if (kind == sdk::SdkError::Kind::Disconnected || kind == sdk::SdkError::Kind::StreamClosed) {
                out.emplace_back(std::nullopt);
                return false;
            }
            std::string text = value.error().to_string();
            client::log(client::LogLevel::Warn, kSchemaDispatchLog, "Subscription recv error schema_id={} error={}",
                        client::schema_id_of<T>(), text);
            out.emplace_back(std::unexpected(RecordingError::encode(std::move(text))));
            return true;
        }
        // The writer appends to a text, reused from sample to sample; the frame owns its bytes.
        text_.clear();
        json::write_value(text_, *value);
        out.emplace_back(FrameBytes(text_.begin(), text_.end()));
        return true;
    }

    sdk::Subscription<T> sub_;
    LossCounter loss_;
    std::optional<typename sdk::Subscription<T>::Recv> pending_;  // after sub_: dropped first
    std::string text_;
    bool ended_ = false;
};

template <class T>
FrameSource make_frame_source(sdk::Subscription<T> sub, LossCounter loss = {}) {
    return FrameSource(std::make_unique<SubscriptionSource<T>>(std::move(sub), std::move(loss)));
}

}  // namespace kova::recording
