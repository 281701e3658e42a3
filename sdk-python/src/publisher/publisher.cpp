/*
 * Implements the Python Publisher: a value is converted to bytes by the stream's StreamKind, then
 * either sent in a blocking call or queued for a background drain task that completes an
 * awaitable. Both ways share one PublisherStream, whose mutex guards the queue and the two flags
 * that keep blocking calls and queued sends apart. Conversion comes before transport, so a value
 * of the wrong type raises in the caller even for an awaitable send. Errors from a failed send
 * pass through send_failure, which reports a vanished device as disconnected.
 */
#include "publisher/publisher.hpp"

#include <chrono>
#include <shared_mutex>

#include "device/convert.hpp"
#include "kova/rt/time.hpp"
#include "kit/convert.hpp"
#include "module/errors.hpp"
#include "module/module.hpp"

namespace kova::pymod {

namespace {

constexpr const char* kPublisherBusy = "Publisher is busy (concurrent access)";

std::string error_text(client::ClientError e) {
    return sdk::device_detail::map_client_error(std::move(e), "").to_string();
}

// Being noreturn lets a lambda that must yield a PyObject* end in this call without a return
// statement.
[[noreturn]] void raise_client(client::ClientError e) { throw kova_exception_from_string(error_text(std::move(e))); }

}  // namespace

rt::Duration request_timeout(const sdk::Device& d) {
    // Starts from the default of ClientConnectOptions; it is replaced only when the handle is
    // direct and has a session.
    std::uint64_t ms = client::ClientConnectOptions{}.timeout_ms;
    if (auto* direct = d.handle->direct()) {
        // The shared lock keeps the session pointer from being replaced between the null test and
        // the read of its options.
        std::shared_lock l(direct->lock);
        if (direct->session) ms = direct->session->options().timeout_ms;
    }
    return std::chrono::milliseconds(ms);
}

namespace {

// The JSON publisher: any value with a JSON form, sent as its text on a raw publisher.
class JsonKind final : public StreamKind {
public:
    JsonKind(client::RawPublisher raw, JsonEncoder encode) : raw_(std::move(raw)), encode_(std::move(encode)) {}
    // With an encoder the value passes the typed checks of its row first; without one, its JSON
    // text is copied into bytes as it stands.
    Payload prepare(PyObject* value) const override {
        if (encode_) return encode_(value);
        const std::string text = py_to_json_bytes(value);
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }
    std::expected<void, client::ClientError> publish(std::vector<std::uint8_t> bytes) const override {
        return raw_.publish(bytes);
    }
    rt::Task<std::expected<void, client::ClientError>> publish_async(std::vector<std::uint8_t> bytes) const override {
        return raw_.publish_async(std::move(bytes));
    }
    std::expected<void, client::ClientError> close() override {
        raw_.close();
        return {};
    }
    // Because this is false, the closed flag does not lead to closed_refusal here: a send after
    // close() still reaches raw_, which decides the outcome.
    bool direct() const override { return false; }

private:
    client::RawPublisher raw_;
    JsonEncoder encode_;
};

// A direct stream that close() has handed back: its id may already belong to another stream.
std::expected<void, client::ClientError> closed_refusal() {
    return std::unexpected(client::ClientError::of(client::ClientError::Kind::Disconnected));
}

// Gives a new reference to None on success; on failure guarded turns the thrown exception into a
// Python error and returns null.
PyObject* settle_value(std::expected<void, client::ClientError> r) {
    if (r) return Py_NewRef(Py_None);
    return pyk::guarded<PyObject*>(nullptr, [&]() -> PyObject* { raise_client(std::move(r.error())); });
}

// Hands the queued sends to the transport in call order; ends when the queue is empty.
rt::Task<void> drain(std::shared_ptr<PublisherStream> st) {
    for (;;) {
        PublisherStream::Job job;
        bool refuse;
        {
            // The lock covers only taking a job. It is released before the co_await below, so
            // callers can go on queueing while a send is in flight.
            std::lock_guard l(st->mu);
            if (st->queue.empty()) {
                // Cleared under the same lock as the empty test: a concurrent send_async either
                // queues before the test and is served here, or sees false and starts a new drain.
                st->draining = false;
                co_return;
            }
            job = std::move(st->queue.front());
            st->queue.pop_front();
            refuse = st->closed && st->kind->direct();
        }
        if (job.future.cancel.is_cancelled()) continue;  // cancelled while queued: nothing sent
        std::expected<void, client::ClientError> r;
        // An encoding failure travels through the queue as a job, so it reaches its awaitable in
        // call order and without touching the transport.
        if (!job.payload) r = std::unexpected(std::move(job.payload.error()));
        else if (refuse) r = closed_refusal();
        else {
            auto op = st->kind->publish_async(std::move(*job.payload));
            r = co_await std::move(op);
            if (!r) r = std::unexpected(send_failure(st->device, std::move(r.error())));
        }
        // The completion callback may run after this loop pass has ended, so it shares ownership
        // of the result instead of referring to a local.
        auto out = std::make_shared<std::expected<void, client::ClientError>>(std::move(r));
        // The stream is free before the awaitable completes: the code it wakes may close or send at
        // once. Completions are posted under the lock, so they keep the order of the sends.
        std::lock_guard l(st->mu);
        // With A and B queued, A completes with B still waiting and the loop goes on; after B the
        // queue is empty, so draining is cleared before B's completion is posted.
        const bool last = st->queue.empty();
        if (last) st->draining = false;
        settle(std::move(job.future), [out] { return settle_value(std::move(*out)); });
        // Must leave here rather than loop: once the lock is released, a new send may start its
        // own drain, and two would then serve one queue.
        if (last) co_return;
    }
}

// Holds the stream for a blocking call; "busy" while awaitable sends are queued or in flight.
class SyncHold {
public:
    // The mutex is held only to test and set the flag, not for the whole call. When this throws,
    // the destructor does not run, so the flag of the call already in progress stays set.
    explicit SyncHold(PublisherStream& st) : st_(st) {
        std::lock_guard l(st_.mu);
        if (st_.draining || st_.sync_busy) throw kova_exception_from_str(kPublisherBusy);
        st_.sync_busy = true;
    }
    ~SyncHold() {
        std::lock_guard l(st_.mu);
        st_.sync_busy = false;
    }
    // A copy would clear the flag while the first holder still needs it.
    SyncHold(const SyncHold&) = delete;
    SyncHold& operator=(const SyncHold&) = delete;

private:
    PublisherStream& st_;
};

constexpr pyk::Param kDataParams[] = {{"data"}};

// Returns a copy of the shared pointer, so the reference to the Python object ends here while the
// stream stays alive for the call.
std::shared_ptr<PublisherStream> stream_of(PyObject* self) {
    pyk::SharedRef<PyPublisher> ref(self);
    return ref->stream;
}

PyObject* pub_send(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"send", kDataParams}, args, n, kw, a);
        auto st = stream_of(self);
        // Declared after st, so it is destroyed first and still finds the stream alive. It is
        // taken before prepare, so Python code run by the conversion that sends on this publisher
        // gets the busy error.
        SyncHold hold(*st);
        Payload payload = st->kind->prepare(a[0]);
        if (!payload) raise_client(std::move(payload.error()));
        // closed is read without the mutex: only pub_close writes it, under its own SyncHold,
        // which cannot coexist with this one.
        auto r = (st->closed && st->kind->direct()) ? closed_refusal() : st->kind->publish(std::move(*payload));
        if (!r) raise_client(send_failure(st->device, std::move(r.error())));
        return Py_NewRef(Py_None);
    });
}

PyObject* pub_send_async(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"send_async", kDataParams}, args, n, kw, a);
        auto st = stream_of(self);
        // Runs before the mutex is taken, because conversion may run Python code that sends on
        // this publisher and would lock it again.
        Payload payload = st->kind->prepare(a[0]);  // a bad value is reported before anything else
        PendingFuture fut = new_pending_future();
        // The caller's reference is taken now, since fut is moved into the queue below.
        PyObject* future = Py_NewRef(fut.future.get());
        bool start;
        {
            std::lock_guard l(st->mu);
            // a value's conversion inside a blocking call may run Python code that sends
            if (st->sync_busy) throw kova_exception_from_str(kPublisherBusy);
            st->queue.push_back({std::move(payload), std::move(fut)});
            // Of three sends in a row, the first finds draining false and starts the task; while
            // it runs, the other two only add their jobs.
            start = !st->draining;
            st->draining = true;
        }
        // The task holds its own shared pointer, so queued sends are still processed if the
        // Publisher is collected meanwhile.
        if (start) module_runtime().spawn_detached(drain(st));
        return future;
    });
}

PyObject* pub_close(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        auto st = stream_of(self);
        SyncHold hold(*st);
        // A second close does nothing and returns None.
        if (st->closed) return Py_NewRef(Py_None);
        auto r = st->kind->close();
        if (!r) throw kova_exception_from_str("Device disconnected");
        // Set only after the kind has closed without error, so a failed close can be tried again.
        st->closed = true;
        return Py_NewRef(Py_None);
    });
}

// For a JSON publisher on path a/b this gives Publisher(stream_id=0, dtype='json(a/b)').
std::string pub_repr(const PyPublisher& p) {
    return "Publisher(stream_id=" + std::to_string(p.stream_id) + ", dtype='" + p.dtype + "')";
}
PyObject* get_dtype(const PyPublisher& p) { return pyk::to_py(p.dtype); }
PyObject* get_stream_id(const PyPublisher& p) { return pyk::to_py(p.stream_id); }

}  // namespace

client::ClientError send_failure(const std::weak_ptr<client::DeviceHandle>& device, client::ClientError e) {
    const auto h = device.lock();
    if (!h || !client::device_is_connected(*h)) return client::ClientError::of(client::ClientError::Kind::Disconnected);
    return e;
}

PyObject* new_publisher(std::unique_ptr<StreamKind> kind, std::string dtype, std::uint16_t stream_id,
                        const sdk::Device& d) {
    auto st = std::make_shared<PublisherStream>();
    st->kind = std::move(kind);
    // Stored as a weak pointer, so this field does not keep the device handle alive; send_failure
    // treats an expired one as disconnected.
    st->device = d.handle;
    return pyk::wrap(PyPublisher{std::move(dtype), stream_id, std::move(st)});
}

PyObject* new_json_publisher(client::RawPublisher raw, std::string_view path, const sdk::Device& d, JsonEncoder encode) {
    return new_publisher(std::make_unique<JsonKind>(std::move(raw), std::move(encode)), "json(" + std::string(path) + ")", 0, d);
}

}  // namespace kova::pymod

namespace kova::pyk {
KOVA_PY_CLASS_HOME(pymod::PyPublisher)
template <>
void define<pymod::PyPublisher>(ClassDef<pymod::PyPublisher>& c) {
    using P = pymod::PyPublisher;
    // With these flags CPython passes an argument array, the positional count and a tuple of
    // keyword names, whose values follow the positional ones in the array; this must match the
    // parameters of pub_send and pub_send_async.
    constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
    c.methods = {
        {"send", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&pymod::pub_send)), kFast,
         "send($self, data)\n--\n\nSend data (synchronous)\n\nConsidered successful once transport sends the data, "
         "does not wait for response."},
        {"send_async", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&pymod::pub_send_async)), kFast,
         "send_async($self, data)\n--\n\nSend data (asynchronous)\n\nData is serialized before sending, large data is "
         "automatically chunked. Supports Python async/await syntax."},
        {"close", &pymod::pub_close, METH_NOARGS,
         "close($self)\n--\n\nClose publisher and release device-side resources\n\nAfter closing, subsequent send "
         "calls will fail.\nIf not called, resources are released when the object is garbage collected."},
    };
    c.properties = {computed<P, &pymod::get_dtype>("dtype", "Data type name"),
                    computed<P, &pymod::get_stream_id>("stream_id", "Stream identifier")};
    c.repr = &pymod::pub_repr;
}
}  // namespace kova::pyk
