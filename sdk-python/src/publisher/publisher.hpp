// Publisher: the Python handle of one outgoing stream of a device topic, and the write-side path
// API (typed SET and PUBLISH by schema identifier).
#pragma once

#include <Python.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/kit.hpp"
#include "kova/client/errors.hpp"
#include "kova/client/raw_publisher.hpp"
#include "kova/rt/rt.hpp"
#include "kova/rt/time.hpp"
#include "kova/sdk/device.hpp"
#include "module/module.hpp"
#include "module/errors.hpp"
#include "subscription/bridge.hpp"

namespace kova::pymod {

using Payload = std::expected<std::vector<std::uint8_t>, client::ClientError>;

// The stream of one publishable kind (16 primitives, 32 message types, JSON): converts a Python
// value into its payload and hands payloads to the transport.
class StreamKind {
public:
    virtual ~StreamKind() = default;
    // Under the interpreter lock: the value converted and encoded. A value of the wrong Python
    // type throws; an encoding failure comes back as the payload's error.
    virtual Payload prepare(PyObject* value) const = 0;
    virtual std::expected<void, client::ClientError> publish(std::vector<std::uint8_t> bytes) const = 0;
    virtual rt::Task<std::expected<void, client::ClientError>> publish_async(std::vector<std::uint8_t> bytes) const = 0;
    virtual std::expected<void, client::ClientError> close() = 0;
    virtual bool direct() const = 0;
};

// The state a Publisher shares with its pending sends. Awaitable sends queue in call order and
// one drain task hands them to the transport one after another; the blocking calls refuse to run
// beside it.
struct PublisherStream {
    struct Job {
        Payload payload;
        PendingFuture future;
    };
    std::unique_ptr<StreamKind> kind;
    std::mutex mu;
    std::deque<Job> queue;
    bool draining = false;  // a drain task runs
    bool sync_busy = false;  // a blocking call holds the stream
    bool closed = false;
    std::weak_ptr<client::DeviceHandle> device;  // what a failed send asks whether it is still there
};

struct PyPublisher {
    std::string dtype;
    std::uint16_t stream_id = 0;
    std::shared_ptr<PublisherStream> stream;
};

// The request time-out of the device's connection (the default for links without a session).
rt::Duration request_timeout(const sdk::Device& d);

// Sends one encoded value on a typed stream with the interpreter lock held: a direct stream's send
// costs the caller at most the request time-out when the link stalls.
template <class T>
std::expected<void, client::ClientError> publish_blocking(const client::TypedPublisher<T>& p,
                                                          std::vector<std::uint8_t> bytes, rt::Duration timeout) {
    if (p.is_raw() || rt::current_kind() == rt::RuntimeKind::CurrentThread) return p.publish_bytes(std::move(bytes));
    auto r = module_runtime().block_on(rt::timeout(timeout, p.publish_bytes_async(std::move(bytes))));
    if (!r) return std::unexpected(client::ClientError::of(client::ClientError::Kind::CurrentThreadRuntimeNotSupported));
    if (!*r) return std::unexpected(client::ClientError::of(client::ClientError::Kind::OperationTimeout));
    return std::move(**r);
}

// A send that failed on a device that is gone: its streams left with the session, so the error
// is that the device is disconnected, not which stream was missing.
client::ClientError send_failure(const std::weak_ptr<client::DeviceHandle>& device, client::ClientError e);

PyObject* new_publisher(std::unique_ptr<StreamKind> kind, std::string dtype, std::uint16_t stream_id,
                        const sdk::Device& d);

// The write-side dispatch: 32 message rows, then the 16 primitive rows; anything else is
// refused with "Unsupported schema_id: 0x{:04X} for SET|PUBLISH on path: {}".
void set_by_schema_id(const sdk::Device& d, std::string_view path, std::uint16_t schema_id, PyObject* value);
PyObject* publish_by_schema_id(const sdk::Device& d, std::string_view path, std::uint16_t schema_id);
// The row a value for a resource is written as: its declared type, or on the second-generation
// hand the type of what the resource carries where it declares none (a hand's resource with a
// type that has no row keeps it, to be refused). nullopt for a resource of no row: a JSON one
// takes any value with a JSON form there, any other is refused.
std::optional<std::uint16_t> write_row(const sdk::Device& d, std::uint16_t schema_id, std::string_view path);
// The JSON bytes of a value sent on a JSON stream whose resource has a row: the typed value and
// its checks first, as on every other encoding. Empty for any other resource.
using JsonEncoder = std::function<std::vector<std::uint8_t>(PyObject*)>;
JsonEncoder json_row_encoder(const sdk::Device& d, std::string_view path, std::uint16_t schema_id);
// A typed member's write of a hand resource (a joint's effort limit): in the row the generic
// SET takes there, with its conversion and checks; a TypeError names `arg`, and a device failure
// is the member's RuntimeError "sdk error: ...".
void write_hand_member(const sdk::Device& d, std::string_view path, PyObject* value, const char* arg);
// A Publisher of dtype "json(<path>)" on a raw publisher; without an encoder any value with a JSON
// form is sent as its text.
PyObject* new_json_publisher(client::RawPublisher raw, std::string_view path, const sdk::Device& d,
                             JsonEncoder encode = {});

}  // namespace kova::pymod

namespace kova::pyk {
KOVA_PY_SESSION_CLASS(pymod::PyPublisher, "Publisher", "Publisher handle\n\nUsed to send data streams to the device.", nullptr)
template <>
void define<pymod::PyPublisher>(ClassDef<pymod::PyPublisher>& c);
}  // namespace kova::pyk
