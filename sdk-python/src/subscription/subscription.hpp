// The Python Subscription: one subscribed stream whose samples are taken on request, with recv()
// (never waits), recv_async() (an awaitable of the caller's loop) and close().
#pragma once

#include <Python.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kit/kit.hpp"
#include "kova/client/device_handle.hpp"
#include "kova/rt/sync.hpp"
#include "kova/sdk/subscription.hpp"
#include "subscription/bridge.hpp"

namespace kova::pymod {

// One received sample or failure, made off the interpreter lock. `to_py` runs under it.
struct Received {
    virtual ~Received() = default;
    virtual PyObject* to_py() = 0;  // new reference; throws pyk::PyErr / LazyErr
};
struct RecvOutcome {
    std::unique_ptr<Received> value;  // set: a sample
    std::string error;                // set when no value: the KovaException's message
    bool empty = false;               // nothing queued (recv() only)
};

// The stream behind the subscription's lock.
class SlotBase {
public:
    virtual ~SlotBase() = default;
    virtual RecvOutcome try_recv() = 0;
    // Starts or continues one receive; nullopt: not yet. abandon_recv drops an unfinished one.
    virtual std::optional<RecvOutcome> poll_recv(rt::Context& cx) = 0;
    virtual void abandon_recv() = 0;
    virtual void close() = 0;
};

// A sample taken off the stream for one awaitable, held in order until a receive delivers it: the
// awaitable it was taken for, or, once that one is cancelled, the next receive, provided nothing
// newer has been handed out meanwhile (else it is dropped: it would come after a newer sample).
// While it is on its way to a live awaitable, no other awaited receive takes a sample: one could
// complete first, and this one, refused by a future cancelled meanwhile, would then be dropped.
struct Held {
    std::mutex conv;                  // one conversion at a time
    std::unique_ptr<Received> value;  // until converted
    PyRef py;                         // the converted sample
    PyRef exc;                        // or the exception its conversion raised
    // Under SubState::kept_mu.
    rt::CancellationToken owner;  // the awaitable that may deliver it
    // Fired once it is no longer on its way to `owner`: delivered, refused, or `owner` cancelled.
    std::optional<rt::CancellationToken> resolved;
    std::uint64_t gen = 0;        // bumped when another receive takes it over
    std::uint64_t index = 0;      // its place among the samples taken off the stream
    bool free = false;            // its owner was found done: any receive may take it
};

// A receive that waits holding the slot without a task of its own.
struct Waiting {
    virtual ~Waiting() = default;
    // Under the interpreter lock: ends the receive when its loop is closed (nobody can take its
    // outcome any more), letting the slot go. False when it still waits for a live loop.
    virtual bool end_if_orphaned() = 0;
    // Under the lock: `fut` was cancelled; the receive ends if it is the one that awaits it.
    virtual void cancelled(PyObject* fut) = 0;
};

// The receive state shared by the Python object and its pending awaitables.
struct SubState {
    explicit SubState(std::unique_ptr<SlotBase> s) : slot(std::move(s)) {}
    rt::Mutex<std::unique_ptr<SlotBase>> slot;
    std::mutex kept_mu;
    std::deque<std::shared_ptr<Held>> held;  // in order of taking; served before the stream
    std::uint64_t taken = 0;                 // samples taken off the stream so far
    std::uint64_t handed = 0;                // the place of the newest sample handed out
    std::weak_ptr<Waiting> waiting;          // under the interpreter lock
    PyRef watch;                             // tells `waiting` of its future's cancellation (made on first use)

    // The slot, when free or held only by a receive whose loop is closed. Under the interpreter lock.
    std::optional<rt::Mutex<std::unique_ptr<SlotBase>>::Guard> try_lock_slot();

    // Queues a freshly taken sample for `owner`; returns its generation.
    std::uint64_t hold(const std::shared_ptr<Held>& h, const rt::CancellationToken& owner);
    // Whether a sample taken for a receive is still on its way to that receive's live future.
    bool in_flight();
    // Counts a sample taken off the stream (handed out at once unless `handed_now` is false: then
    // handed_out tells when); returns its place.
    std::uint64_t took_one(bool handed_now = true);
    void handed_out(std::uint64_t index);
    // A sample taken at `index` whose future refused it (converted: the value, or with !ok the
    // exception its conversion raised): the next receive takes it, unless a newer one was handed out.
    void refused(PyRef value, bool ok, std::uint64_t index);
    // The oldest held sample whose owner is gone and that is newer than any handed out, now owned
    // by `owner` (generation in `gen`). None while an older one is on its way to a live receive:
    // `ahead` then fires once it no longer is, and until then no awaited receive takes another
    // sample. Held samples older than one handed out are dropped.
    std::shared_ptr<Held> take_over(const rt::CancellationToken& owner, std::uint64_t& gen,
                                    std::optional<rt::CancellationToken>& ahead);
    // As take_over, the sample removed (a synchronous receive).
    std::shared_ptr<Held> take_free();
    // Forgets every held sample (close: nothing is handed out after it).
    void drop_held();
    // Where an awaitable's attempt to deliver `h` ended.
    void settled(const std::shared_ptr<Held>& h, std::uint64_t gen, bool delivered);
};

// The held sample as a new reference, or null with its exception set. Under the interpreter lock.
PyObject* held_to_py(Held& h);

struct PySubscription {
    std::string dtype;
    std::string path;
    std::string device;
    std::shared_ptr<SubState> state;
    std::uint16_t stream_id = 0;
    std::uint16_t schema_id = 0;
};

template <class T>
class TypedSlot final : public SlotBase {
public:
    using Make = PyObject* (*)(T&&);
    TypedSlot(sdk::Subscription<T> s, Make make) : sub_(std::move(s)), make_(make) {}
    RecvOutcome try_recv() override { return outcome(sub_.try_recv()); }
    std::optional<RecvOutcome> poll_recv(rt::Context& cx) override {
        if (!inflight_) inflight_.emplace(sub_.recv());
        auto r = inflight_->poll(cx);
        if (!r) return std::nullopt;
        inflight_.reset();
        return outcome(std::move(*r));
    }
    void abandon_recv() override { inflight_.reset(); }
    void close() override { sub_.close(); }
    sdk::Subscription<T>& typed() { return sub_; }

private:
    struct Value final : Received {
        Value(T v, Make m) : v(std::move(v)), make(m) {}
        T v;
        Make make;
        PyObject* to_py() override { return make(std::move(v)); }
    };
    RecvOutcome outcome(sdk::SdkResult<T>&& r) {
        RecvOutcome o;
        if (r) {
            o.value = std::make_unique<Value>(std::move(*r), make_);
        } else if (r.error().kind() == sdk::SdkError::Kind::NoData) {
            o.empty = true;
        } else {
            o.error = r.error().to_string();
        }
        return o;
    }
    sdk::Subscription<T> sub_;
    Make make_;
    std::optional<typename sdk::Subscription<T>::Recv> inflight_;
};

// A JSON-encoded resource, received raw and parsed under the interpreter lock.
class JsonSlot final : public SlotBase {
public:
    explicit JsonSlot(client::RawStream s) : stream_(std::move(s)) {}
    RecvOutcome try_recv() override;
    std::optional<RecvOutcome> poll_recv(rt::Context& cx) override;
    void abandon_recv() override { inflight_.reset(); }
    void close() override {}

private:
    client::RawStream stream_;
    std::optional<client::StreamRecvPoll> inflight_;
};

// A new Python Subscription over the slot.
PyObject* new_subscription(std::unique_ptr<SlotBase> slot, std::string dtype, std::string path, std::string device,
                           std::uint16_t stream_id, std::uint16_t schema_id);

}  // namespace kova::pymod

namespace kova::pyk {
KOVA_PY_SESSION_CLASS(pymod::PySubscription, "Subscription",
              "Generic subscription handle Python binding\n\nUsed to receive data streams from the device.", nullptr)
template <>
void define<pymod::PySubscription>(ClassDef<pymod::PySubscription>& c);
}  // namespace kova::pyk
