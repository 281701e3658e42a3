/*
 * Backs the Python recording classes: a recorder collects channels from subscription objects,
 * start() turns a copy of them into a running engine, and the returned handle pauses, resumes,
 * stops and opens streams. The awaitable methods take what they need from the Python object, then
 * run as tasks on the module's runtime and settle a future. The handle and its tasks share the
 * engine slot, which holds the engine until a stop takes it and then that stop's outcome until one
 * caller receives it. A process-wide list of unfinished recordings lets the exit hook finish their
 * files.
 */
#include "recording/recording.hpp"

#include <cstdio>
#include <unordered_map>

#include "kit/convert.hpp"
#include "kova/client/log.hpp"
#include "kova/recording/schema_dispatch.hpp"
#include "kova/rt/select.hpp"
#include "kova/sdk/device.hpp"
#include "kova/sdk/manager.hpp"
#include "module/errors.hpp"
#include "module/module.hpp"
#include "recording/awaitable.hpp"
#include "subscription/subscription.hpp"

namespace kova::pymod {

namespace rec = kova::recording;

namespace {

constexpr std::string_view kRecordingLog = "_kova_sdk::recording";

// Guards `g_resolvers`. It is held just to copy or extend the list, not while a resolver runs.
std::mutex g_resolvers_mu;
std::vector<RecordSourceResolver> g_resolvers;

// A PySubscription is read directly. Any other object is offered to the resolvers in the order
// they were added, and the first one to return a source wins; nullopt makes record() raise a cast
// error.
std::optional<RecordSource> record_source_of(PyObject* obj) {
    if (pyk::is_instance<PySubscription>(obj)) {
        pyk::SharedRef<PySubscription> sub(obj);
        return RecordSource{(*sub).path, (*sub).device, (*sub).schema_id};
    }
    // Resolvers run on a copy, without the mutex: if one let go of the interpreter lock, another
    // thread could take that lock and then block on the mutex, and neither would go on.
    std::vector<RecordSourceResolver> rs;
    {
        std::lock_guard l(g_resolvers_mu);
        rs = g_resolvers;
    }
    for (auto r : rs)
        if (auto s = r(obj)) return s;
    return std::nullopt;
}

// Every recording started in this process whose file is not finished yet, for the exit path: by
// its handle while the handle lives, and by the encoder's `finished` signal, so that a recording
// whose handle was dropped (which its encoder is finishing) is waited for too. A forked child has
// a list of its own: its exit finishes its own recordings, never the parent's.
struct Running {
    struct Entry {
        // Weak, so that this list does not keep the engine alive once the handle and its tasks
        // have let go of it.
        std::weak_ptr<EngineSlot> slot;
        rt::CancellationToken finished;
    };
    std::mutex mu;
    std::vector<Entry> entries;
};
Running& running() {
    // Allocated and not freed, so the list can still be used while static objects are being
    // destroyed at exit.
    static auto* r = new pyk::PerProcess<Running>();
    return r->get([] { return new Running; });
}

void remember(const std::shared_ptr<EngineSlot>& slot, const rt::CancellationToken& finished) {
    auto& r = running();
    std::lock_guard l(r.mu);
    // Finished recordings are cleared out on each start, so a process that records many files one
    // after another does not grow the list without end.
    std::erase_if(r.entries, [](const Running::Entry& e) { return e.finished.is_cancelled(); });
    r.entries.push_back({slot, finished});
}

// For example, fixed(2.37, 1) gives "2.4". The text is bounded by the buffer, so a huge value is
// cut at 63 characters rather than written past the end.
std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// The outcome of a failed operation. Python is touched only when the returned function is called,
// so a task can build it without the interpreter lock.
MakeResult raise_kova(std::string message) {
    return [message = std::move(message)]() -> PyObject* {
        PyObject* t = kova_exception_type();
        if (!t) return nullptr;
        set_error(t, message);
        // kova_exception_type() hands over a reference, which is given back here; the pending
        // exception holds its own.
        Py_DECREF(t);
        return nullptr;
    };
}
// Just the pointer is kept, so `message` must outlive the settling of the future. The stream
// methods pass string literals down to here.
MakeResult raise_stop(const char* message) {
    return [message]() -> PyObject* { return set_error(PyExc_StopAsyncIteration, message); };
}
template <class T>
MakeResult wrap_later(T value) {
    // The held value is copied into the Python object, not moved out, so T must be copyable. A
    // copied RecordingHandle still shares its engine and alert slots through their pointers.
    return [value = std::move(value)]() -> PyObject* {
        return pyk::guarded<PyObject*>(nullptr, [&] { return pyk::wrap<T>(T(value)); });
    };
}
MakeResult none_later() {
    return []() -> PyObject* { return Py_NewRef(Py_None); };
}

// The devices connected now, by serial number: the SDK manager's table (brought into line with
// its connections first), then any other device the subscription hub holds a connection of
// (devices made in-process).
std::unordered_map<std::string, sdk::Device> connected_devices() {
    std::unordered_map<std::string, sdk::Device> out;
    // emplace keeps the entry already present, so the first device with a given serial number
    // wins.
    for (auto& [name, d] : sdk::connected_devices_snapshot()) out.emplace(d.sn, std::move(d));
    auto& hub = sdk::subscription_hub_init();
    auto entries = hub.device_entries.read();
    for (const auto& [sn, e] : *entries) {
        // Entries without a device are skipped, and a serial number known to both tables keeps the
        // manager's device.
        if (e.device && !out.contains(sn)) out.emplace(sn, sdk::Device{sn, e.device, e.param_store, nullptr});
    }
    return out;
}

// ---- TopicRecorder -----------------------------------------------------------------

constexpr pyk::Param kRecorderParams[] = {{"compression", false}, {"chunk_size", false}};

// Both arguments are optional: without `compression` the recorder uses lz4, and an omitted or None
// `chunk_size` leaves the field at its default.
PyObject* new_topic_recorder(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[2];
        pyk::bind(pyk::Signature{"TopicRecorder.__new__", kRecorderParams}, args, kwargs, a);
        std::string compression = a[0] ? pyk::arg<std::string>(a[0], "compression") : std::string("lz4");
        TopicRecorder r;
        if (a[1] && a[1] != Py_None) r.chunk_size = pyk::arg<std::uint64_t>(a[1], "chunk_size");
        // Lowers ASCII letters only, so "LZ4" and "Zstd" are accepted whatever the locale. The
        // error below shows the lowered name: "GZIP" is reported as 'gzip'.
        for (char& ch : compression)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (compression == "lz4") r.compression = rec::Compression::Lz4;
        else if (compression == "zstd") r.compression = rec::Compression::Zstd;
        else if (compression == "none") r.compression = rec::Compression::None;
        else pyk::raise(PyExc_ValueError, "Invalid compression: '" + compression + "'. Allowed: lz4, zstd, none");
        return pyk::wrap(std::move(r));
    });
}

constexpr pyk::Param kRecordParams[] = {{"sub"}};

// Adds one channel to the recorder's list; nothing is subscribed until start(). The source is
// resolved before the recorder is borrowed, so a resolver that runs Python code does not meet a
// recorder already borrowed. The checks come before the first change, so a refused channel leaves
// the recorder as it was.
PyObject* recorder_record(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"TopicRecorder.record", kRecordParams}, args, nargs, kwnames, a);
        auto src = record_source_of(a[0]);
        if (!src) {
            // The cast error is thrown and caught at once so that rethrow_for_argument() can
            // report it against the argument `sub`.
            try {
                pyk::raise_cast(a[0], "Subscription");
            } catch (const pyk::PyErr&) {
                pyk::rethrow_for_argument("sub");
            }
        }
        rec::ChannelSpec spec;
        spec.path = src->path;
        spec.schema_id = src->schema_id;
        // An empty serial number marks a global channel, whose topic is the bare path. For device
        // "SN1" and path "imu" the topic is "SN1/imu", which lets two devices record the same path
        // without a clash.
        if (src->device_sn.empty()) {
            spec.topic = src->path;
            spec.scope = rec::ChannelScope::Global;
        } else {
            spec.topic = src->device_sn + "/" + src->path;
            spec.device_sn = src->device_sn;
            spec.scope = rec::ChannelScope::Device;
        }
        pyk::ExclusiveRef<TopicRecorder> r(self);
        // Two subscriptions to one path of one device give the same topic, and the second is
        // refused. `devices`, in contrast, lists each serial number once, however many channels
        // its device has.
        for (const auto& c : (*r).channels)
            if (c.topic == spec.topic) throw kova_exception_from_string("duplicate channel: " + spec.topic);
        if (spec.device_sn && std::find((*r).devices.begin(), (*r).devices.end(), *spec.device_sn) == (*r).devices.end())
            (*r).devices.push_back(*spec.device_sn);
        (*r).channels.push_back(std::move(spec));
        return Py_NewRef(Py_None);
    });
}

// Checks the channels, finds the connected devices and starts the engine; a step that fails
// returns a function that raises its error. The arguments are taken by value because the coroutine
// runs on after the call that created it has returned.
rt::Task<MakeResult> start_body(TopicRecorder copy, std::string path) {
    rec::RecordingConfig config;
    config.chunk_size = copy.chunk_size;
    config.compression = copy.compression;
    for (auto& c : copy.channels) {
        if (c.scope == rec::ChannelScope::Device && !c.device_sn)
            co_return raise_kova(rec::RecordingError::invalid_config(
                                     client::format("channel '{}' has Device scope but no device_sn", c.topic))
                                     .text());
        for (const auto& e : config.channels)
            if (e.topic == c.topic) co_return raise_kova(rec::RecordingError::duplicate_channel(c.topic).text());
        // Moved last, as the checks above still read the topic. Each channel is compared only with
        // those already accepted.
        config.channels.push_back(std::move(c));
    }
    // Devices are looked up at start rather than at record(), so one that has gone in between is
    // reported by its serial number, and the same recorder can be started again once it is back.
    auto connected = connected_devices();
    auto devices = std::make_shared<std::unordered_map<std::string, sdk::Device>>();
    for (const auto& sn : copy.devices) {
        auto it = connected.find(sn);
        if (it == connected.end()) {
            client::log(client::LogLevel::Error, kRecordingLog, "Recording: device SN '{}' not found in connected devices",
                        sn);
            co_return raise_kova("device with SN '" + sn + "' is not connected");
        }
        devices->emplace(sn, it->second);
    }
    rec::SubscriptionFactories factories;
    factories.global = [](std::uint16_t id, std::string_view p, const rec::LossCounter& lost) {
        return rec::create_global_recording_subscription(id, p, lost);
    };
    // The lambda shares ownership of the device map, which therefore lives as long as any copy of
    // the factory does. A serial number outside the map gives an error result instead of a read
    // through the end iterator.
    factories.device = [devices](std::string_view sn, std::uint16_t id, std::string_view p,
                                 const rec::LossCounter& lost) -> rec::Result<rec::FrameSource> {
        auto it = devices->find(std::string(sn));
        if (it == devices->end())
            return std::unexpected(rec::RecordingError::invalid_config(client::format("device '{}' not found", sn)));
        return rec::create_device_recording_subscription(it->second, id, p, lost);
    };
    auto started = rec::start_recording(module_runtime().handle(), path, config, copy.devices, factories);
    if (!started) co_return raise_kova(started.error().text());
    // These members are copied out before `*started` is moved into the engine slot, after which
    // they could no longer be relied on.
    auto metrics = started->metrics;
    auto status = started->status;
    auto alerts = std::make_shared<AlertSenderSlot>();
    alerts->tx.emplace(started->alerts);
    const rt::CancellationToken finished = started->finished;
    auto losses = started->losses;
    auto engine = std::make_shared<EngineSlot>(std::move(*started));
    // Listed before the handle reaches Python: if the awaitable is cancelled and the handle is
    // never delivered, the exit path still waits for the file through `finished`.
    remember(engine, finished);
    co_return wrap_later(
        RecordingHandle{std::move(engine), std::move(metrics), std::move(status), std::move(alerts), std::move(losses)});
}

constexpr pyk::Param kStartParams[] = {{"output_path"}};

// Works on a copy of the recorder, so a later record() or a second start() for the next file does
// not affect the recording being started here.
PyObject* recorder_start(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"TopicRecorder.start", kStartParams}, args, nargs, kwnames, a);
        std::string path = pyk::path_arg(a[0], "output_path");
        TopicRecorder copy;
        {
            pyk::SharedRef<TopicRecorder> r(self);
            // Raised by the call itself, before there is an awaitable. A missing device or an
            // engine that fails to start is raised from the awaitable instead.
            if ((*r).channels.empty()) throw kova_exception_from_str("no channels registered. Call record() first.");
            copy = *r;
        }
        // The captures are moved out when the lambda is called, so the operation can be run just
        // once. start_body() then owns them, and the lambda itself need not stay alive.
        return spawn_awaitable([copy = std::move(copy), path = std::move(path)]() mutable {
            return start_body(std::move(copy), std::move(path));
        });
    });
}

std::string recorder_repr(const TopicRecorder& r) {
    return "TopicRecorder(channels=" + std::to_string(r.channels.size()) +
           ", compression=" + std::string(rec::compression_text(r.compression)) + ")";
}

// ---- RecordingHandle ------------------------------------------------------------------

rt::Task<void> run_stop(rec::RecordingEngineHandle h, std::shared_ptr<StopOutcome> out) {
    // No cancellation is watched here, so the stop runs on whatever becomes of the futures waiting
    // for it.
    auto r = co_await rec::stop_recording(std::move(h));
    {
        std::lock_guard l(out->mu);
        out->result.emplace(std::move(r));
    }
    // Signalled after the result is stored, so whoever wakes on `done` finds `result` filled. The
    // token serves as a one-time event.
    out->done.cancel();
}

// A recording that ended on a failed write (a full disk) raises its error, with the summary of
// what the file holds as the exception's `summary`.
MakeResult stop_result(const rec::Result<rec::RecordingSummary>& r) {
    // Three cases: a stop that failed has no summary and raises its error, a summary without
    // `ended_by` is returned as the value, and one with it is raised as an exception carrying the
    // summary.
    if (!r) return raise_kova(r.error().text());
    if (!r->ended_by) return wrap_later(*r);
    return [summary = *r]() -> PyObject* {
        PyObject* t = kova_exception_type();
        if (!t) return nullptr;
        PyObject* exc = nullptr;
        // Each step below runs only if the one before it gave an object. After a failure the
        // function returns null without setting the recording's own exception.
        PyObject* msg = pyk::guarded<PyObject*>(nullptr, [&] { return pyk::display_text_to_py(summary.ended_by->text()); });
        if (msg) exc = PyObject_CallOneArg(t, msg);
        Py_XDECREF(msg);
        PyObject* value = exc ? pyk::guarded<PyObject*>(nullptr, [&] {
            return pyk::wrap<rec::RecordingSummary>(rec::RecordingSummary(summary));
        })
                              : nullptr;
        // The summary is attached before the exception is set as pending, so the exception Python
        // catches already has it.
        if (value && PyObject_SetAttrString(exc, "summary", value) == 0) PyErr_SetObject(t, exc);
        Py_XDECREF(value);
        Py_XDECREF(exc);
        Py_DECREF(t);
        return nullptr;
    };
}

// The stop runs as a task of its own, so cancelling the awaitable (asyncio.wait_for, Ctrl-C) does
// not lose the summary: the outcome waits in the slot for a later stop() to deliver it.
rt::Task<void> stop_task(std::shared_ptr<EngineSlot> slot, std::shared_ptr<AlertSenderSlot> alerts,
                         PendingFuture fut) {
    // This token has two uses: it ends the waits below, and stored as `owner` it tells other
    // stop() calls whether this one still wants the outcome.
    const rt::CancellationToken me = fut.cancel;
    std::shared_ptr<StopOutcome> out;
    std::shared_ptr<StopOutcome> earlier;
    // Which hold on the outcome this call has: 0 if it created the outcome, or the newly raised
    // count if it took the outcome over. The settle callback compares it with the current count.
    std::uint64_t gen = 0;
    {
        // Taken even when the awaitable is cancelled first: the stop was asked at the call (the
        // channels take nothing more), so the recording is finished, its file closed and its name
        // freed whenever the cancel comes; only its outcome is left to the next stop().
        auto g = co_await slot->lock();
        if (g->engine) {
            out = std::make_shared<StopOutcome>();
            out->owner = me;
            // Published under the same lock that takes the engine, so a later stop() sees either
            // the engine or this outcome. Both are absent when the exit path took the engine; the
            // call then ends with the already-stopped error.
            g->stop = out;
            {
                // Without the handle's sender an alert stream ends once its alerts are read.
                std::lock_guard l(alerts->mu);
                alerts->tx.reset();
            }
            module_runtime().spawn_detached(run_stop(std::move(*g->engine), out));
            // Moving out of an optional leaves it engaged, so it is emptied by hand. The other
            // handle methods and the repr tell a stopped recording by this being empty.
            g->engine.reset();
        } else {
            earlier = g->stop;
        }
    }
    // Another stop() has the outcome: it is ours only once that one's awaitable lets it go
    // (cancelled, or its loop gone); once delivered, the recording is already stopped.
    while (earlier) {
        // Copied under the mutex and awaited without it. A take-over replaces both tokens, so each
        // round waits on the owner it has just seen; a token cancelled before the wait begins ends
        // that wait at once, and no change is missed.
        rt::CancellationToken owner, settled;
        {
            std::lock_guard l(earlier->mu);
            // Leaves `out` null, which leads to the already-stopped error below.
            if (earlier->delivered) break;
            if (earlier->free || earlier->owner.is_cancelled()) {
                out = earlier;
                out->owner = me;
                out->free = false;
                // A new token is needed because the old one may have been cancelled by the refused
                // hand-over. Waiters seeing that one would wake at once, over and over, while the
                // new owner is still busy.
                out->settled = rt::CancellationToken();
                gen = ++out->gen;
                break;
            }
            owner = earlier->owner;
            settled = earlier->settled;
        }
        auto ev = co_await rt::select_biased(me.cancelled(), owner.cancelled(), settled.cancelled());
        // Cancelled before taking anything over, so the outcome stays with its present owner.
        if (ev.index() == 0) co_return;
    }
    if (!out) {
        settle(std::move(fut), raise_kova("recording already stopped"));
        co_return;
    }
    auto ev = co_await rt::select_biased(me.cancelled(), out->done.cancelled());
    if (ev.index() == 0) co_return;  // the outcome stays for the next stop()
    MakeResult make;
    {
        std::lock_guard l(out->mu);
        // The result is copied, not moved, so it is still in the slot for another stop() if this
        // future refuses it.
        make = stop_result(*out->result);
    }
    // The callback learns whether the future took the outcome. Either way, cancelling `settled`
    // wakes the stop() calls waiting in the loop above, which then find the outcome delivered or
    // free.
    settle(std::move(fut), std::move(make), [out, gen](bool delivered) {
        std::lock_guard l(out->mu);
        // For example, this call holds 0, its awaitable is cancelled, and a second stop() raises
        // the count to 1. A late callback from here must then leave the new owner's flags and
        // token alone.
        if (out->gen != gen) return;  // taken over meanwhile
        if (delivered) out->delivered = true;
        else out->free = true;
        out->settled.cancel();
    });
}

// The slot's lock is held until the command is sent, so a stop() running at the same time cannot
// take the engine away in the middle. An engine that is present but no longer accepts commands
// gives the not-recording error.
rt::Task<MakeResult> control_body(std::shared_ptr<EngineSlot> slot, rec::EncoderCommand::Kind kind) {
    auto g = co_await slot->lock();
    if (!g->engine) co_return raise_kova("recording already stopped");
    auto sent = co_await g->engine->control.send(rec::EncoderCommand{kind, std::nullopt});
    if (!sent) co_return raise_kova(rec::RecordingError::not_recording().text());
    co_return none_later();
}

// Runs launch(engine slot, alert sender slot, channel loss counts), which returns the awaitable
// of a handle method.
template <class F>
PyObject* handle_call(PyObject* self, F launch) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        std::shared_ptr<EngineSlot> engine;
        std::shared_ptr<AlertSenderSlot> alerts;
        std::vector<rec::LossCounter> losses;
        {
            // The borrow ends before `launch` runs. The shared pointers keep the slots alive for
            // the task even if the Python handle is dropped meanwhile.
            pyk::SharedRef<RecordingHandle> r(self);
            engine = (*r).engine;
            alerts = (*r).alerts;
            losses = (*r).losses;
        }
        return launch(std::move(engine), std::move(alerts), losses);
    });
}

PyObject* handle_stop(PyObject* self, PyObject*) {
    return handle_call(self, [](std::shared_ptr<EngineSlot> e, std::shared_ptr<AlertSenderSlot> a,
                                const std::vector<rec::LossCounter>& losses) {
        // Made first because it throws when no event loop is running. If mark_stop() came before
        // it, such a call would close the channels without any stop being started.
        PendingFuture fut = new_pending_future();
        PyObject* future = Py_NewRef(fut.future.get());
        // What reaches the channels from this call on is neither written nor counted, however
        // long the stop's task then waits for a worker.
        rec::mark_stop(losses);
        module_runtime().spawn_detached(stop_task(std::move(e), std::move(a), std::move(fut)));
        return future;
    });
}
PyObject* handle_pause(PyObject* self, PyObject*) {
    return handle_call(self, [](std::shared_ptr<EngineSlot> e, std::shared_ptr<AlertSenderSlot>, const auto&) {
        // The lambda holds the engine slot itself, so the command does not depend on the Python
        // handle staying alive.
        return spawn_awaitable([e] { return control_body(e, rec::EncoderCommand::Kind::Pause); });
    });
}
PyObject* handle_resume(PyObject* self, PyObject*) {
    return handle_call(self, [](std::shared_ptr<EngineSlot> e, std::shared_ptr<AlertSenderSlot>, const auto&) {
        return spawn_awaitable([e] { return control_body(e, rec::EncoderCommand::Kind::Resume); });
    });
}

// Each subscription gets a slot of its own, so a value one stream refused is not handed to
// another. The mutex makes overlapping __anext__ calls on one stream take turns. V comes first so
// that callers name it and Rx is deduced.
template <class V, class Rx>
SharedStreamSlot<Rx, V> new_slot(Rx rx) {
    return std::make_shared<rt::Mutex<StreamSlot<Rx, V>>>(StreamSlot<Rx, V>{std::move(rx), std::nullopt});
}

PyObject* handle_subscribe_status(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<RecordingHandle> r(self);
        // The handle's receiver is copied and not read itself, so it can start any number of
        // streams, also after a stop.
        StatusStream s{new_slot<rec::RecordingStatus>((*r).status)};
        return pyk::wrap(std::move(s));
    });
}
PyObject* handle_subscribe_metrics(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<RecordingHandle> r(self);
        MetricsStream s{new_slot<rec::QualityMetrics>((*r).metrics)};
        return pyk::wrap(std::move(s));
    });
}
PyObject* handle_subscribe_alerts(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<RecordingHandle> r(self);
        std::optional<rt::broadcast::Receiver<rec::RecordingAlert>> rx;
        {
            std::lock_guard l((*r).alerts->mu);
            // stop_task() resets the sender under the same mutex, so it cannot vanish between this
            // test and the subscribe.
            if ((*r).alerts->tx) rx.emplace((*r).alerts->tx->subscribe());
        }
        // Keeping just the receiver drops the new channel's sender at the end of the statement. A
        // stream opened after a stop therefore ends at its first read instead of raising an error
        // from this call.
        if (!rx) rx.emplace(rt::broadcast::channel<rec::RecordingAlert>(64).second);  // already closed
        AlertStream s{new_slot<rec::RecordingAlert>(std::move(*rx))};
        return pyk::wrap(std::move(s));
    });
}

std::string handle_repr(const RecordingHandle& h) {
    // Does not wait for the lock, as a repr must not block. While a task holds it the state reads
    // "active", even if that task is a stop; a recording that ended on a failed write also reads
    // "active" until its engine is taken.
    auto g = h.engine->try_lock();
    const bool stopped = g && !(*g)->engine;
    return std::string("RecordingHandle(state='") + (stopped ? "stopped" : "active") + "')";
}

// ---- streams -------------------------------------------------------------------------

// The next value of a status or metrics stream (its slot held by the caller): the latest, if this
// stream has not yet seen it; nullopt once the channel is closed and nothing unseen is left.
template <class V>
rt::Task<std::optional<V>> next_value(StreamSlot<rt::watch::Receiver<V>, V>& s) {
    // `kept` is a value an earlier __anext__ took from the channel but its future refused. It is
    // given out now unless something newer has been published.
    if (s.kept) {
        auto newer = s.rx.has_changed();
        if (!newer || !*newer) co_return std::exchange(s.kept, std::nullopt);
        s.kept.reset();  // published since: the newer one is the latest
    }
    // False means the channel is closed, which stream_next() turns into StopAsyncIteration.
    if (!co_await s.rx.changed()) co_return std::nullopt;
    co_return s.rx.borrow();
}

// The next alert; nullopt once the channel is closed.
rt::Task<std::optional<rec::RecordingAlert>> next_value(
    StreamSlot<rt::broadcast::Receiver<rec::RecordingAlert>, rec::RecordingAlert>& s) {
    // Unlike a status, an alert is not replaced by a later one, so a refused alert is given out
    // first with no look at the channel. This keeps the alerts in order.
    if (s.kept) co_return std::exchange(s.kept, std::nullopt);
    for (;;) {
        auto r = co_await s.rx.recv();
        if (r) co_return std::move(*r);
        // Falling behind does not end the stream: the count of lost alerts is logged and the next
        // recv() goes on. Any other error is taken as the end.
        if (r.error().is_lagged()) {
            client::log(client::LogLevel::Warn, kRecordingLog, "Alert stream lagged, skipped {} alerts", r.error().lagged);
            continue;
        }
        co_return std::nullopt;
    }
}

// One __anext__: its future is a loop future, so a value set on it is taken where it is set (no
// time-out can fire in between) and a cancellation is seen at once. The slot stays held until the
// future has taken the value or refused it; a refused value goes back to the slot.
template <class Rx, class V>
struct HeldSlot {
    // Declared first, so it outlives the guard: the stream and this task may be gone before the
    // hand-over ends, and the guard only points at the slot's lock.
    SharedStreamSlot<Rx, V> slot;
    typename rt::Mutex<StreamSlot<Rx, V>>::Guard guard;
};

template <class Rx, class V>
rt::Task<void> stream_next(SharedStreamSlot<Rx, V> slot, PendingFuture fut, const char* closed) {
    auto cancel = fut.cancel;
    // The lock may be held by an earlier __anext__ still waiting for its value, so this wait must
    // be cancellable too.
    auto locked = co_await rt::select_biased(cancel.cancelled(), slot->lock());
    if (locked.index() == 0) co_return;
    // Shared so that the settle callback can hold the lock after this task ends. The next
    // __anext__ gets its turn only once the callback is gone, and so sees a value that was put
    // back.
    auto g = std::make_shared<HeldSlot<Rx, V>>(slot, std::move(std::get<1>(locked)));
    // With the value listed first, one already taken from the channel wins over a cancellation. It
    // then goes through settle(), whose callback puts it back if the future refuses it.
    auto got = co_await rt::select_biased(next_value(*g->guard), cancel.cancelled());
    if (got.index() == 1) co_return;  // cancelled while waiting: nothing taken
    auto& v = std::get<0>(got);
    if (!v) {
        settle(std::move(fut), raise_stop(closed));
        co_return;
    }
    // Two copies of the value are made: one for the Python object, and one that waits in the
    // callback in case it has to go back to the slot.
    settle(std::move(fut), wrap_later(*v), [g, value = *v](bool delivered) mutable {
        if (!delivered) g->guard->kept = std::move(value);
    });
}

// The member pointer selects the stream's slot, and Rx and V are deduced from it, so the three
// stream classes share one body.
template <class S, class Rx, class V>
PyObject* stream_anext(PyObject* self, SharedStreamSlot<Rx, V> S::*slot, const char* closed) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        // The borrow ends with this statement. The copied pointer keeps the slot alive for the
        // task even if the Python stream is dropped.
        auto s = pyk::SharedRef<S>(self).operator*().*slot;
        PendingFuture fut = new_loop_future(running_loop());
        PyObject* out = Py_NewRef(fut.future.get());
        module_runtime().spawn_detached(stream_next(std::move(s), std::move(fut), closed));
        return out;
    });
}

PyObject* status_anext(PyObject* self) { return stream_anext(self, &StatusStream::slot, "status stream closed"); }
PyObject* metrics_anext(PyObject* self) { return stream_anext(self, &MetricsStream::slot, "metrics stream closed"); }
PyObject* alert_anext(PyObject* self) { return stream_anext(self, &AlertStream::slot, "alert stream closed"); }

// ---- value classes -----------------------------------------------------------------------

PyObject* status_state(const rec::RecordingStatus& s) {
    // Any state but Paused reads "recording", also when `error` is set, so Python code has to
    // check `error` to notice a recording that has ended on a failure.
    return pyk::to_py(std::string(s.state == rec::RecordingState::Paused ? "paused" : "recording"));
}
PyObject* status_error(const rec::RecordingStatus& s) {
    if (!s.error) return Py_NewRef(Py_None);
    // The text can name the output file, whose path need not be valid UTF-8, hence the display
    // conversion.
    return pyk::display_text_to_py(s.error->text());
}

// For example, a paused recording with 120 frames and 4.04 seconds gives
// "RecordingStatus(state='paused', frames=120, duration=4.0s)".
std::string status_repr(const rec::RecordingStatus& s) {
    return std::string("RecordingStatus(state='") + (s.state == rec::RecordingState::Paused ? "paused" : "recording") +
           "', frames=" + std::to_string(s.frame_count) + ", duration=" + fixed(s.duration_s, 1) + "s)";
}
// For example, 0.0125, 85.24 and 1.5 give "QualityMetrics(drop_rate=0.0125, jitter_us=85.2,
// sync_offset_ms=1.50)".
std::string metrics_repr(const rec::QualityMetrics& m) {
    return "QualityMetrics(drop_rate=" + fixed(m.frame_drop_rate, 4) + ", jitter_us=" + fixed(m.frame_jitter_us, 1) +
           ", sync_offset_ms=" + fixed(m.sync_offset_ms, 2) + ")";
}
// Rates are printed as stored, not as percentages: a drop rate of 0.05 reads "0.0500".
std::string quality_repr(const rec::QualitySummary& q) {
    return "QualitySummary(total_frames=" + std::to_string(q.total_frames) + ", dropped=" +
           std::to_string(q.dropped_frames) + ", drop_rate=" + fixed(q.frame_drop_rate, 4) +
           ", sync_rate=" + fixed(q.sync_rate, 4) + ")";
}
// A disk-full alert names the file, whose bytes need not be UTF-8.
PyObject* alert_message(const rec::RecordingAlert& a) { return pyk::display_text_to_py(a.message); }

// Leaves out the message, which may hold bytes that are not UTF-8; alert_message() is where those
// are converted.
std::string alert_repr(const rec::RecordingAlert& a) {
    return "RecordingAlert(metric='" + a.metric + "', value=" + fixed(a.current_value, 4) +
           ", threshold=" + fixed(a.threshold, 4) + ")";
}
// The drop rate comes from the nested quality summary, the other numbers from the summary itself.
std::string summary_repr(const rec::RecordingSummary& s) {
    return "RecordingSummary(total_frames=" + std::to_string(s.total_frames) + ", file_size=" +
           std::to_string(s.file_size) + ", duration_s=" + fixed(s.duration_s, 1) +
           ", drop_rate=" + fixed(s.quality.frame_drop_rate, 4) + ")";
}

PyObject* exit_hook(PyObject*, PyObject*) {
    stop_running_recordings();
    Py_RETURN_NONE;
}
// CPython function objects keep a pointer to their PyMethodDef, not a copy, so this must outlive
// the registered hook and cannot be a local.
PyMethodDef exit_hook_def{"_stop_running_recordings", &exit_hook, METH_NOARGS,
                          "Stops the recordings still running (run at interpreter exit)."};

// Wraps the token's wait in a task, which is what block_on() is given. It ends at once if the
// token is already cancelled.
rt::Task<void> wait_done(rt::CancellationToken t) { co_await t.cancelled(); }

}  // namespace

// Adding a resolver twice has no effect, so repeated set-up does not lengthen the list. The order
// of first adding is the order in which record_source_of() tries them.
void add_record_source_resolver(RecordSourceResolver r) {
    std::lock_guard l(g_resolvers_mu);
    if (std::find(g_resolvers.begin(), g_resolvers.end(), r) == g_resolvers.end()) g_resolvers.push_back(r);
}

// Works in two passes: engines still in their slots are stopped one after another, then every
// listed recording is waited for until its file is finished. The caller must hold the interpreter
// lock, which is released for the waits, and must not be a runtime task, since it blocks.
void stop_running_recordings() {
    std::vector<Running::Entry> entries;
    {
        auto& r = running();
        std::lock_guard l(r.mu);
        // Taken out whole and worked on without the mutex, so a second call does not wait for the
        // same recordings again.
        entries.swap(r.entries);
    }
    std::erase_if(entries, [](const Running::Entry& e) { return e.finished.is_cancelled(); });
    if (entries.empty()) return;
    // Tasks still settling futures may need the interpreter lock to go on; holding it while
    // waiting for them could hang the exit.
    Py_BEGIN_ALLOW_THREADS
    for (auto& e : entries) {
        std::optional<rec::RecordingEngineHandle> h;
        if (auto slot = e.slot.lock()) {
            auto g = slot->lock_blocking();
            // Taken under the slot's lock, so either this or a stop() gets the engine, not both.
            // If the stop() was first, `h` stays empty and only the wait on `finished` applies.
            h = std::exchange(g->engine, std::nullopt);
        }
        // Runs with the slot's lock already released. The result is dropped, as no caller is left
        // to receive it.
        if (h) (void)module_runtime().block_on(rec::stop_recording(std::move(*h)));
    }
    // A stop under way, or an encoder finishing the file of a dropped handle, ends before the
    // process goes.
    for (auto& e : entries) (void)module_runtime().block_on(wait_done(e.finished));
    Py_END_ALLOW_THREADS
}

void register_recording_exit_hook(PyObject* module) {
    // The exit path stops what is still running before the interpreter (and the runtimes) go.
    pyk::register_exit_hook(module, exit_hook_def);
}

}  // namespace kova::pymod

namespace kova::pyk {

using pymod::rec::ChannelHealth;
using pymod::rec::QualityMetrics;
using pymod::rec::QualitySummary;
using pymod::rec::RecordingAlert;
using pymod::rec::RecordingStatus;
using pymod::rec::RecordingSummary;

KOVA_PY_CLASS_HOME(pymod::TopicRecorder)
template <>
void define<pymod::TopicRecorder>(ClassDef<pymod::TopicRecorder>& c) {
    // The one class here that sets a constructor; the handle and the streams are created by wrap()
    // in the functions above.
    c.ctor = &pymod::new_topic_recorder;
    c.repr = &pymod::recorder_repr;
    // These functions take four parameters where PyCFunction has two, hence the cast by way of a
    // plain function pointer. The METH flags tell CPython the real form, so flags and parameters
    // must change together.
    c.methods = {
        {"record", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&pymod::recorder_record)),
         METH_FASTCALL | METH_KEYWORDS,
         "record($self, sub)\n--\n\nRegister a subscription channel for recording\n\n"
         "Extracts topic, schema_id, and device_sn from the Subscription metadata\n"
         "to build the MCAP channel configuration.\n\n"
         "Args:\n    sub: Subscription object from device.xxx().subscribe() or manager.xxx().subscribe()"},
        {"start", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&pymod::recorder_start)),
         METH_FASTCALL | METH_KEYWORDS,
         "start($self, output_path)\n--\n\nStart recording to an MCAP file\n\n"
         "Creates the MCAP file and begins recording all registered channels.\n"
         "Can be called multiple times for episode quick-switch.\n\n"
         "Args:\n    output_path: Output MCAP file path\n\n"
         "Returns:\n    RecordingHandle: Recording control handle"},
    };
}

KOVA_PY_CLASS_HOME(pymod::RecordingHandle)
template <>
void define<pymod::RecordingHandle>(ClassDef<pymod::RecordingHandle>& c) {
    c.repr = &pymod::handle_repr;
    // CPython reads the part of each text before "--" as the method's `__text_signature__`, so it
    // must begin with the method's name and follow its real parameters.
    c.methods = {
        {"pause", &pymod::handle_pause, METH_NOARGS, "pause($self)\n--\n\nPause the recording"},
        {"resume", &pymod::handle_resume, METH_NOARGS, "resume($self)\n--\n\nResume a paused recording"},
        {"stop", &pymod::handle_stop, METH_NOARGS, "stop($self)\n--\n\nStop recording and return the recording summary"},
        {"subscribe_metrics", &pymod::handle_subscribe_metrics, METH_NOARGS,
         "subscribe_metrics($self)\n--\n\nSubscribe to real-time quality metrics stream"},
        {"subscribe_status", &pymod::handle_subscribe_status, METH_NOARGS,
         "subscribe_status($self)\n--\n\nSubscribe to recording status stream"},
        {"subscribe_alerts", &pymod::handle_subscribe_alerts, METH_NOARGS,
         "subscribe_alerts($self)\n--\n\nSubscribe to recording alert stream"},
    };
}

KOVA_PY_CLASS_HOME(pymod::StatusStream)
template <>
void define<pymod::StatusStream>(ClassDef<pymod::StatusStream>& c) {
    c.anext = &pymod::status_anext;
    // A fixed text: reading the slot would need its lock, which an __anext__ waiting for a value
    // holds.
    c.repr = [](const pymod::StatusStream&) { return std::string("StatusStream()"); };
}
KOVA_PY_CLASS_HOME(pymod::MetricsStream)
template <>
void define<pymod::MetricsStream>(ClassDef<pymod::MetricsStream>& c) {
    c.anext = &pymod::metrics_anext;
    c.repr = [](const pymod::MetricsStream&) { return std::string("MetricsStream()"); };
}
KOVA_PY_CLASS_HOME(pymod::AlertStream)
template <>
void define<pymod::AlertStream>(ClassDef<pymod::AlertStream>& c) {
    c.anext = &pymod::alert_anext;
    c.repr = [](const pymod::AlertStream&) { return std::string("AlertStream()"); };
}
KOVA_PY_CLASS_HOME(pymod::ChannelStatus)
template <>
void define<pymod::ChannelStatus>(ClassDef<pymod::ChannelStatus>& c) {
    c.properties = {readonly<&pymod::ChannelStatus::is_online>("is_online")};
}

KOVA_PY_CLASS_HOME(RecordingSummary)
template <>
void define<RecordingSummary>(ClassDef<RecordingSummary>& c) {
    // The template argument is the C++ member and the quoted text the name Python sees, so
    // renaming the member leaves the Python attribute unchanged.
    c.properties = {readonly<&RecordingSummary::total_frames>("total_frames", "Total frames written"),
                    readonly<&RecordingSummary::file_size>("file_size", "MCAP file size in bytes"),
                    readonly<&RecordingSummary::duration_s>("duration_s", "Recording duration in seconds"),
                    readonly<&RecordingSummary::quality>("quality", "Quality metrics summary")};
    c.repr = &pymod::summary_repr;
}
KOVA_PY_CLASS_HOME(QualitySummary)
template <>
void define<QualitySummary>(ClassDef<QualitySummary>& c) {
    c.properties = {readonly<&QualitySummary::total_frames>("total_frames"),
                    readonly<&QualitySummary::dropped_frames>("dropped_frames"),
                    readonly<&QualitySummary::frame_drop_rate>("frame_drop_rate"),
                    readonly<&QualitySummary::avg_sync_offset_ms>("avg_sync_offset_ms"),
                    readonly<&QualitySummary::max_sync_offset_ms>("max_sync_offset_ms"),
                    readonly<&QualitySummary::sync_rate>("sync_rate"),
                    readonly<&QualitySummary::spc_alert_count>("spc_alert_count"),
                    readonly<&QualitySummary::duration_s>("duration_s")};
    c.repr = &pymod::quality_repr;
}
KOVA_PY_CLASS_HOME(QualityMetrics)
template <>
void define<QualityMetrics>(ClassDef<QualityMetrics>& c) {
    c.properties = {readonly<&QualityMetrics::frame_drop_rate>("frame_drop_rate"),
                    readonly<&QualityMetrics::frame_jitter_us>("frame_jitter_us"),
                    readonly<&QualityMetrics::sync_offset_ms>("sync_offset_ms"),
                    readonly<&QualityMetrics::sync_rate>("sync_rate"),
                    readonly<&QualityMetrics::timestamp_ns>("timestamp_ns"),
                    readonly<&QualityMetrics::channels>("channels")};
    c.repr = &pymod::metrics_repr;
}
KOVA_PY_CLASS_HOME(ChannelHealth)
template <>
void define<ChannelHealth>(ClassDef<ChannelHealth>& c) {
    c.properties = {readonly<&ChannelHealth::channel_name>("channel_name"),
                    readonly<&ChannelHealth::channel_id>("channel_id"),
                    readonly<&ChannelHealth::actual_hz>("actual_hz"),
                    readonly<&ChannelHealth::drop_rate>("drop_rate"),
                    readonly<&ChannelHealth::last_frame_age_ms>("last_frame_age_ms"),
                    readonly<&ChannelHealth::jitter_us>("jitter_us"),
                    readonly<&ChannelHealth::is_online>("is_online"),
                    readonly<&ChannelHealth::last_downtime_ms>("last_downtime_ms")};
}
KOVA_PY_CLASS_HOME(RecordingStatus)
template <>
void define<RecordingStatus>(ClassDef<RecordingStatus>& c) {
    // `state` and `error` are computed because their stored form differs from what Python gets: an
    // enum becomes text, and an absent error becomes None.
    c.properties = {computed<RecordingStatus, &pymod::status_state>(
                        "state", "Current state: \"recording\" or \"paused\""),
                    readonly<&RecordingStatus::frame_count>("frame_count"),
                    readonly<&RecordingStatus::duration_s>("duration_s"),
                    computed<RecordingStatus, &pymod::status_error>(
                        "error", "Why the recording stopped taking frames (e.g. \"disk full: <path>\"), or None")};
    c.repr = &pymod::status_repr;
}
KOVA_PY_CLASS_HOME(RecordingAlert)
template <>
void define<RecordingAlert>(ClassDef<RecordingAlert>& c) {
    // `message` is computed rather than read directly so that it passes through the conversion for
    // text that may not be UTF-8.
    c.properties = {readonly<&RecordingAlert::metric>("metric"),
                    readonly<&RecordingAlert::current_value>("current_value"),
                    readonly<&RecordingAlert::threshold>("threshold"),
                    computed<RecordingAlert, &pymod::alert_message>("message", "")};
    c.repr = &pymod::alert_repr;
}

}  // namespace kova::pyk
