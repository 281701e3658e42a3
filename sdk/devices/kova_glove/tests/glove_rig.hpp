// A glove handler started the way the hub starts it: an input channel the test feeds, a parameter
// store, dependency values, and the output receiver polled with a deadline.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kova/core/postcard.hpp"
#include "kova/glove/shared.hpp"
#include "kova/sdk/glove_handlers.hpp"
#include "kova/sdk/subscription_hub.hpp"

namespace kova_test {

namespace sdk = kova::sdk;
namespace rt = kova::rt;

// Goes through std::string so the bytes take the postcard string form, a length followed by the
// text: "left" becomes 4 and then its four letters.
inline std::vector<std::uint8_t> pc_string(std::string_view s) {
    return kova::core::postcard_to_vec(std::string(s));
}

// dep_params with the given hand side ("" leaves it out).
inline kova::sdk::DepParams side_params(std::string_view side) {
    kova::sdk::DepParams p;
    if (!side.empty()) p["hand_side"] = pc_string(side);
    return p;
}

// Encodes the value into an immutable buffer behind a shared pointer, the form in which the hub's
// channels carry samples.
template <class T>
sdk::EncodedSample sample_of(const T& v) {
    return std::make_shared<const std::vector<std::uint8_t>>(kova::core::postcard_to_vec(v));
}

struct HandlerRig {
    sdk::SampleSender input;
    sdk::ParamStorePtr store;
    std::optional<sdk::SampleReceiver> output;

    // With no store given, the rig makes one for GLOVE-1 with an empty user name. Tests pass their
    // own store to pick the serial number or user, or to let several rigs share one.
    explicit HandlerRig(sdk::ParamStorePtr s = nullptr, std::size_t input_capacity = 1024)
        : HandlerRig(rt::broadcast::channel<sdk::EncodedSample>(input_capacity), std::move(s)) {}

    // Call it once per rig: the receiver made with the channel is moved into the factory, and a
    // second call would dereference an empty optional. A factory error is returned and leaves
    // output unset, so next() must not follow it.
    sdk::SdkResult<void> start(const sdk::HandlerFactory& factory, kova::sdk::DepParams deps) {
        auto rx = factory(std::move(*task_input), store, std::move(deps), sdk::hub_runtime_handle());
        // The moved-from receiver is dropped, so the task alone holds the input and
        // receiver_count() tells whether it lives.
        task_input.reset();
        if (!rx) return std::unexpected(rx.error());
        output.emplace(std::move(*rx));
        return {};
    }

    // A failed assertion here returns from send() and marks the test failed, but the calling test
    // carries on.
    template <class T>
    void send(const T& v) {
        ASSERT_TRUE(input.send(sample_of(v)).has_value());
    }
    // Sends bytes as they are, for samples that must not decode, and ignores the result.
    void send_raw(std::vector<std::uint8_t> bytes) {
        (void)input.send(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
    }

    // The next output, decoded, or none after the timeout.
    template <class T>
    std::optional<T> next(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto r = output->try_recv();
            if (r) {
                auto v = kova::core::decode_postcard<T>(std::span<const std::uint8_t>(**r));
                EXPECT_TRUE(v.has_value());
                if (!v) return std::nullopt;
                return *v;
            }
            // Closed ends the wait early. Any other error is polled again, so a test that expects
            // silence waits out the whole timeout.
            if (r.error().kind == rt::broadcast::TryRecvError::Closed) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return std::nullopt;
    }

    // Waits until the task has given up its input (it ended).
    bool task_ended(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (input.receiver_count() == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

private:
    HandlerRig(std::pair<sdk::SampleSender, sdk::SampleReceiver> ch, sdk::ParamStorePtr s)
        : input(std::move(ch.first)),
          store(s ? std::move(s) : sdk::param_store_new("GLOVE-1", sdk::kDeviceTypeGlove, std::string(), {})),
          task_input(std::move(ch.second)) {}
    // Keeps the channel's receiving end until start() hands it over.
    std::optional<sdk::SampleReceiver> task_input;
};

}  // namespace kova_test
