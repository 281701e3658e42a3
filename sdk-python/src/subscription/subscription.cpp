#include "subscription/subscription.hpp"

#include <algorithm>

#include "device/convert.hpp"
#include "kit/convert.hpp"
#include "kova/rt/select.hpp"
#include "module/errors.hpp"
#include "module/module.hpp"

namespace kova::pymod {

namespace {

constexpr const char* kSubscriptionBusy = "Subscription is busy (concurrent access)";

struct JsonValue final : Received {
    explicit JsonValue(client::EncodedSample s) : sample(std::move(s)) {}
    client::EncodedSample sample;
    PyObject* to_py() override {
        const auto& b = *sample;
        return json_bytes_to_py(std::span<const std::uint8_t>(b.data(), b.size()));
    }
};

// One receive of the slot as a pollable; a receive dropped unfinished gives nothing up.
class SlotRecv : public rt::Awaitable {
public:
    using Output = RecvOutcome;
    explicit SlotRecv(SlotBase* s) : s_(s) {}
    SlotRecv(SlotRecv&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    ~SlotRecv() {
        if (s_) s_->abandon_recv();
    }
    std::optional<RecvOutcome> poll(rt::Context& cx) {
        auto r = s_->poll_recv(cx);
        if (r) s_ = nullptr;
        return r;
    }

private:
    SlotBase* s_;
};

PyObject* outcome_to_py(RecvOutcome&& o) {
    if (o.value) return o.value->to_py();
    if (o.empty) return Py_NewRef(Py_None);
    throw kova_exception_from_string(std::move(o.error));
}

using SlotGuard = rt::Mutex<std::unique_ptr<SlotBase>>::Guard;
using SettleFn = void (*)(PendingFuture&&, MakeResult, Settled);

// Hands a held sample to its awaitable, the slot already let go.
void settle_held(const std::shared_ptr<SubState>& st, PendingFuture&& fut, std::shared_ptr<Held> held,
                 std::uint64_t gen, SettleFn settle_fn) {
    std::weak_ptr<SubState> w = st;
    settle_fn(std::move(fut), [held] { return held_to_py(*held); },
              [w, held, gen](bool delivered) {
                  if (auto s = w.lock()) s->settled(held, gen, delivered);
              });
}

// Hands a receive's outcome to its awaitable (`settle_fn`: settle off the interpreter lock,
// settle_now under it). The slot's guard goes before anything touches the interpreter; a sample
// is held first, so a later receive finds it in its place if this awaitable turns out cancelled.
void deliver(const std::shared_ptr<SubState>& st, PendingFuture&& fut, std::optional<SlotGuard>& guard,
             RecvOutcome&& got, SettleFn settle_fn) {
    if (!got.value) {
        guard.reset();
        auto out = std::make_shared<RecvOutcome>(std::move(got));
        settle_fn(std::move(fut), [out]() -> PyObject* {
            return pyk::guarded<PyObject*>(nullptr, [out] { return outcome_to_py(std::move(*out)); });
        }, {});
        return;
    }
    auto held = std::make_shared<Held>();
    held->value = std::move(got.value);
    const std::uint64_t gen = st->hold(held, fut.cancel);
    guard.reset();
    settle_held(st, std::move(fut), std::move(held), gen, settle_fn);
}

// A receive's place in the queue for the slot, taken when the receive is made: receives that wait
// for the slot get it in the order they were made, whichever of the runtime's threads starts their
// tasks first. (Out of order, a later receive could take an older sample than an earlier one.)
struct QueuedLock {
    explicit QueuedLock(rt::Mutex<std::unique_ptr<SlotBase>>& m) : lock(m.lock()) {}
    rt::Mutex<std::unique_ptr<SlotBase>>::Lock lock;  // never moved once polled
    std::optional<SlotGuard> got;                      // the slot, when it was free at once
};

class QueuedLockPoll : public rt::Awaitable {
public:
    using Output = SlotGuard;
    explicit QueuedLockPoll(std::shared_ptr<QueuedLock> q) : q_(std::move(q)) {}
    std::optional<SlotGuard> poll(rt::Context& cx) {
        if (q_->got) return std::exchange(q_->got, std::nullopt);
        return q_->lock.poll(cx);
    }

private:
    std::shared_ptr<QueuedLock> q_;
};

// Queues for the slot now, on the caller's thread.
std::shared_ptr<QueuedLock> queue_for_slot(SubState& st) {
    auto q = std::make_shared<QueuedLock>(st.slot);
    rt::Context cx(rt::Waker(), nullptr);  // the task polls again when it starts
    if (auto g = q->lock.poll(cx)) q->got.emplace(std::move(*g));
    return q;
}

rt::Task<void> receive_task(std::shared_ptr<SubState> st, PendingFuture fut, std::shared_ptr<QueuedLock> q) {
    auto cancel = fut.cancel;
    auto first = co_await rt::select_biased(cancel.cancelled(), QueuedLockPoll(q));
    q.reset();  // cancelled: the place in the queue (or the slot) goes now
    if (first.index() == 0) co_return;  // cancelled before the lock: nothing taken
    std::optional<SlotGuard> guard(std::move(std::get<1>(first)));
    for (;;) {
        std::uint64_t gen = 0;
        std::optional<rt::CancellationToken> ahead;
        if (auto held = st->take_over(cancel, gen, ahead)) {
            guard.reset();
            settle_held(st, std::move(fut), std::move(held), gen, &settle);
            co_return;
        }
        // An earlier receive's sample is on its way: this one goes on once that one has arrived, or
        // takes it over when its receive turns out cancelled.
        if (!ahead) break;
        auto w = co_await rt::select_biased(cancel.cancelled(), ahead->cancelled());
        if (w.index() == 0) co_return;
    }
    auto second = co_await rt::select_biased(cancel.cancelled(), SlotRecv((*guard)->get()));
    if (second.index() == 0) co_return;
    deliver(st, std::move(fut), guard, std::move(std::get<1>(second)), &settle);
}

// A receive that waits without a task: the stream and the cancel signal wake it straight onto its
// loop's thread (through the loop's bell), which takes the sample and sets the future: one hop.
// A loop without a bell is served by the completer thread, which hands the sample to the loop.
// Holds the slot from its start to its end, like the task it replaces. Every step runs under the
// interpreter lock.
class WakeRecv final : public Waiting {
public:
    static void start(std::shared_ptr<SubState> st, PendingFuture fut, SlotGuard guard, std::shared_ptr<LoopBell> bell) {
        auto r = std::shared_ptr<WakeRecv>(new WakeRecv(std::move(st), std::move(fut), std::move(guard)));
        r->self_ = r;  // alive until it ends; the wake-ups hold it weakly
        r->on_loop_ = bell != nullptr;
        r->target_ = std::make_shared<Target>(r, std::move(bell));
        r->recv_.emplace(r->guard_.value()->get());
        // On a loop with a bell the subscription's watch ends the receive when its future is
        // cancelled; elsewhere the future's token wakes it to end.
        if (!r->on_loop_) r->cancelled_.emplace(r->fut_.cancel.cancelled());
        r->st_->waiting = r;
        r->step();
    }

    bool end_if_orphaned() override {
        if (!self_ || !loop_closed(fut_.loop.get())) return false;
        end();
        return true;
    }

    void cancelled(PyObject* fut) override {
        if (self_ && fut_.future.get() == fut) end();  // the stream is free again for the next receive
    }

private:
    // Wakes the receive on its loop's thread when the loop has a bell, else on the completer.
    struct Target final : rt::WakeTarget {
        Target(std::weak_ptr<WakeRecv> w, std::shared_ptr<LoopBell> b) : r(std::move(w)), bell(std::move(b)) {}
        std::weak_ptr<WakeRecv> r;
        std::shared_ptr<LoopBell> bell;
        void wake() noexcept override {
            auto job = [w = r] {
                if (auto s = w.lock()) s->step();
            };
            if (bell) bell->ring(std::move(job));
            else run_with_gil(std::move(job));
        }
    };

    WakeRecv(std::shared_ptr<SubState> st, PendingFuture fut, SlotGuard guard)
        : st_(std::move(st)), fut_(std::move(fut)), guard_(std::move(guard)) {}

    void step() {
        if (!self_) return;  // ended; a late wake-up
        rt::Context cx(rt::Waker(target_), nullptr);
        if (cancelled_ && cancelled_->poll(cx)) {
            end();  // cancelled before a sample was taken: nothing to hand on
            return;
        }
        auto got = recv_->poll(cx);
        if (!got) return;
        auto keep = std::move(self_);
        recv_.reset();
        cancelled_.reset();
        if (on_loop_ && got->value) {
            hand_over(std::move(got->value));
            return;
        }
        deliver(st_, std::move(fut_), guard_, std::move(*got), on_loop_ ? &settle_on_loop : &settle_now);
    }

    // A sample for a loop future, on its loop's thread: converted and set here. Its future cannot
    // have been cancelled unseen, so the sample is held only in the rare case it is refused.
    void hand_over(std::unique_ptr<Received> value) {
        const std::uint64_t index = st_->took_one(false);
        guard_.reset();  // before anything touches the interpreter
        PyObject* v = pyk::guarded<PyObject*>(nullptr, [&] { return value->to_py(); });
        const bool ok = v != nullptr;
        if (!ok) {
            PyObject* exc = take_pending_exception();
            v = exc ? exc : Py_NewRef(PyExc_RuntimeError);
        }
        PendingFuture fut = std::move(fut_);
        if (!settle_value_on_loop(fut, ok, v)) {
            st_->refused(PyRef::steal(v), ok, index);
            return;
        }
        st_->handed_out(index);
        Py_DECREF(v);
    }

    void end() {
        auto keep = std::move(self_);
        recv_.reset();  // gives up the unfinished receive while the slot is still held
        cancelled_.reset();
        guard_.reset();
    }

    std::shared_ptr<SubState> st_;
    PendingFuture fut_;
    std::optional<SlotGuard> guard_;
    std::optional<SlotRecv> recv_;
    std::optional<rt::CancellationToken::Cancelled> cancelled_;
    std::shared_ptr<Target> target_;
    std::shared_ptr<WakeRecv> self_;
    bool on_loop_ = false;  // steps run on the future's loop thread; the subscription's watch ends it if cancelled
};

PyObject* sub_recv(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<PySubscription> ref(self);
        auto guard = ref->state->try_lock_slot();
        if (!guard) throw kova_exception_from_str(kSubscriptionBusy);
        if (auto held = ref->state->take_free()) {
            PyObject* v = held_to_py(*held);
            if (!v) throw pyk::PyErr{};
            return v;
        }
        RecvOutcome o = (**guard)->try_recv();
        if (o.value) ref->state->took_one();
        return outcome_to_py(std::move(o));
    });
}

// What is queued for a receive, taken now: a held sample whose awaitable is gone, else the
// stream's next item. When nothing is queued the slot stays held in `guard`. Nothing (and no
// guard) when another receive holds the stream: that one goes first. Under the interpreter lock.
std::optional<PyObject*> take_queued(SubState& st, std::optional<SlotGuard>& guard) {
    guard = st.try_lock_slot();
    if (!guard) return std::nullopt;
    if (st.in_flight()) {
        // An earlier receive's sample is still on its way to its future: this one waits its turn
        // behind it, so it cannot complete first with a newer sample.
        guard.reset();
        return std::nullopt;
    }
    if (auto held = st.take_free()) {
        guard.reset();
        return held_to_py(*held);
    }
    RecvOutcome o = (**guard)->try_recv();
    if (o.empty) return std::nullopt;
    if (o.value) st.took_one();
    guard.reset();
    return pyk::guarded<PyObject*>(nullptr, [&] { return outcome_to_py(std::move(o)); });
}

// The subscription's watch of its loop futures: a cancelled one ends the receive waiting on it.
PyObject* cancel_watch(const std::shared_ptr<SubState>& st) {
    if (!st->watch.get()) {
        constexpr const char* kName = "kova.subwatch";
        auto* w = new std::weak_ptr<SubState>(st);
        PyObject* cap = PyCapsule_New(w, kName, [](PyObject* c) {
            delete static_cast<std::weak_ptr<SubState>*>(PyCapsule_GetPointer(c, kName));
        });
        if (!cap) {
            delete w;
            pyk::throw_pending();
        }
        CancelHook hook = [](PyObject* watch, PyObject* fut) {
            auto* w = static_cast<std::weak_ptr<SubState>*>(PyCapsule_GetPointer(watch, kName));
            if (!w) return;
            if (auto s = w->lock()) {
                if (auto r = s->waiting.lock()) r->cancelled(fut);
            }
        };
        PyCapsule_SetContext(cap, reinterpret_cast<void*>(hook));
        st->watch = PyRef::steal(cap);
    }
    return st->watch.get();
}

PyObject* sub_recv_async(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        std::shared_ptr<SubState> st;
        {
            pyk::SharedRef<PySubscription> ref(self);
            st = ref->state;
        }
        PyRef loop = running_loop();
        // A queued sample completes the future here: no task, no hop, no wake-up of the loop, so
        // a burst is handed over as fast as the caller awaits.
        std::optional<SlotGuard> guard;
        if (auto queued = take_queued(*st, guard)) return done_future(loop.get(), *queued);
        // A cancelled future is seen at once: a sample taken for it meanwhile is then free for the
        // very next receive, which a cancellation seen a turn later would let take a newer one.
        if (guard) {
            auto bell = LoopBell::of(loop.get());
            PendingFuture fut = bell ? new_loop_future(std::move(loop), cancel_watch(st)) : new_loop_future(std::move(loop));
            PyObject* future = Py_NewRef(fut.future.get());
            WakeRecv::start(std::move(st), std::move(fut), std::move(*guard), std::move(bell));
            return future;
        }
        PendingFuture fut = new_loop_future(std::move(loop));
        PyObject* future = Py_NewRef(fut.future.get());
        auto place = queue_for_slot(*st);
        module_runtime().spawn_detached(receive_task(std::move(st), std::move(fut), std::move(place)));
        return future;
    });
}

PyObject* sub_close(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<PySubscription> ref(self);
        auto guard = ref->state->try_lock_slot();
        if (!guard) throw kova_exception_from_str(kSubscriptionBusy);
        (**guard)->close();
        ref->state->drop_held();
        return Py_NewRef(Py_None);
    });
}

std::string sub_repr(const PySubscription& s) {
    return "Subscription(stream_id=" + std::to_string(s.stream_id) + ", dtype='" + s.dtype + "')";
}

PyObject* get_dtype(const PySubscription& s) { return pyk::to_py(s.dtype); }
PyObject* get_stream_id(const PySubscription& s) { return pyk::to_py(s.stream_id); }

}  // namespace

std::optional<SlotGuard> SubState::try_lock_slot() {
    auto guard = slot.try_lock();
    if (guard) return guard;
    auto w = waiting.lock();
    if (!w || !w->end_if_orphaned()) return guard;
    return slot.try_lock();
}

std::uint64_t SubState::hold(const std::shared_ptr<Held>& h, const rt::CancellationToken& owner) {
    std::lock_guard l(kept_mu);
    h->owner = owner;
    h->resolved = owner.child_token();
    h->index = ++taken;
    held.push_back(h);
    return h->gen;
}

static bool on_its_way(const Held& h) { return !h.free && !h.owner.is_cancelled(); }

bool SubState::in_flight() {
    std::lock_guard l(kept_mu);
    return std::any_of(held.begin(), held.end(), [](const auto& h) { return on_its_way(*h); });
}

std::uint64_t SubState::took_one(bool handed_now) {
    std::lock_guard l(kept_mu);
    ++taken;
    if (handed_now) handed = taken;
    return taken;
}

void SubState::handed_out(std::uint64_t index) {
    std::lock_guard l(kept_mu);
    handed = std::max(handed, index);
}

void SubState::refused(PyRef value, bool ok, std::uint64_t index) {
    std::lock_guard l(kept_mu);
    if (index <= handed) return;  // a newer sample was handed out: handing this one on would break order
    auto h = std::make_shared<Held>();
    (ok ? h->py : h->exc) = std::move(value);
    h->index = index;
    h->free = true;
    held.push_back(std::move(h));
}

// The oldest held sample a receive may take instead of the stream, or end(): also while an older
// one is still on its way (then `blocking`), which goes first. A sample whose owner is gone and
// that is older than one already handed out is dropped: handing it on would break order. (Newer
// samples merely taken for receives since cancelled do not count: they are held too.) Under kept_mu.
static std::deque<std::shared_ptr<Held>>::iterator next_free(std::deque<std::shared_ptr<Held>>& held,
                                                             std::uint64_t handed, Held** blocking = nullptr) {
    for (auto it = held.begin(); it != held.end();) {
        auto& h = **it;
        if (on_its_way(h)) {
            if (blocking) *blocking = &h;
            return held.end();
        } else if (h.index > handed) {
            return it;
        } else {
            ++h.gen;  // a pending delivery no longer counts
            it = held.erase(it);
        }
    }
    return held.end();
}

std::shared_ptr<Held> SubState::take_over(const rt::CancellationToken& owner, std::uint64_t& gen,
                                          std::optional<rt::CancellationToken>& ahead) {
    std::lock_guard l(kept_mu);
    Held* blocking = nullptr;
    auto it = next_free(held, handed, &blocking);
    if (blocking) ahead = blocking->resolved;
    if (it == held.end()) return nullptr;
    auto& h = *it;
    h->owner = owner;
    h->resolved = owner.child_token();
    h->free = false;
    gen = ++h->gen;
    return h;
}

std::shared_ptr<Held> SubState::take_free() {
    std::lock_guard l(kept_mu);
    auto it = next_free(held, handed);
    if (it == held.end()) return nullptr;
    auto h = std::move(*it);
    ++h->gen;  // its old owner's outcome no longer counts
    handed = std::max(handed, h->index);
    held.erase(it);
    return h;
}

void SubState::drop_held() {
    std::deque<std::shared_ptr<Held>> gone;
    {
        std::lock_guard l(kept_mu);
        for (auto& h : held) {
            ++h->gen;  // a pending delivery no longer counts either
            if (h->resolved) h->resolved->cancel();
        }
        gone.swap(held);
    }
}

void SubState::settled(const std::shared_ptr<Held>& h, std::uint64_t gen, bool delivered) {
    std::lock_guard l(kept_mu);
    if (h->gen != gen) return;  // taken over meanwhile
    if (h->resolved) h->resolved->cancel();  // the receive behind it may go on
    if (delivered) {
        handed = std::max(handed, h->index);
    } else if (h->index > handed) {
        h->free = true;
        return;
    }
    // Delivered, or refused after a newer sample was handed out: handing it on would break order.
    for (auto it = held.begin(); it != held.end(); ++it) {
        if (*it == h) {
            held.erase(it);
            return;
        }
    }
}

PyObject* held_to_py(Held& h) {
    // Two receives may convert one sample (its cancelled owner's and the one taking it over);
    // conversion can run Python code, so the wait for the other gives up the interpreter lock.
    std::unique_lock l(h.conv, std::try_to_lock);
    if (!l.owns_lock()) {
        Py_BEGIN_ALLOW_THREADS
        l.lock();
        Py_END_ALLOW_THREADS
    }
    if (!h.py.get() && !h.exc.get()) {
        auto value = std::move(h.value);
        PyObject* v = pyk::guarded<PyObject*>(nullptr, [&] { return value->to_py(); });
        if (v) {
            h.py = PyRef::steal(v);
        } else {
            PyObject* exc = take_pending_exception();
            h.exc = PyRef::steal(exc ? exc : Py_NewRef(PyExc_RuntimeError));
        }
    }
    if (h.py.get()) return Py_NewRef(h.py.get());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(h.exc.get())), h.exc.get());
    return nullptr;
}

RecvOutcome JsonSlot::try_recv() {
    RecvOutcome o;
    auto r = stream_.receiver().try_recv();
    if (r) {
        o.value = std::make_unique<JsonValue>(std::move(*r));
        return o;
    }
    switch (r.error().kind) {
    case rt::broadcast::TryRecvError::Empty: o.empty = true; break;
    case rt::broadcast::TryRecvError::Closed: o.error = "Disconnected"; break;
    case rt::broadcast::TryRecvError::Lagged:
        client::log(client::LogLevel::Warn, client::kStreamLog, "Stream receiver lagged by {} messages", r.error().lagged);
        o.error = client::ClientError::lagged(r.error().lagged).to_string();
        break;
    }
    return o;
}

std::optional<RecvOutcome> JsonSlot::poll_recv(rt::Context& cx) {
    if (!inflight_) inflight_.emplace(client::stream_recv_poll(stream_));
    auto r = inflight_->poll(cx);
    if (!r) return std::nullopt;
    inflight_.reset();
    RecvOutcome o;
    if (*r) o.value = std::make_unique<JsonValue>(std::move(**r));
    else o.error = r->error().to_string();
    return o;
}

PyObject* new_subscription(std::unique_ptr<SlotBase> slot, std::string dtype, std::string path, std::string device,
                           std::uint16_t stream_id, std::uint16_t schema_id) {
    return pyk::wrap(PySubscription{std::move(dtype), std::move(path), std::move(device),
                                    std::make_shared<SubState>(std::move(slot)), stream_id, schema_id});
}

}  // namespace kova::pymod

namespace kova::pyk {
KOVA_PY_CLASS_HOME(pymod::PySubscription)
template <>
void define<pymod::PySubscription>(ClassDef<pymod::PySubscription>& c) {
    using S = pymod::PySubscription;
    c.methods = {
        {"recv", &pymod::sub_recv, METH_NOARGS, "recv($self)\n--\n\nReceive data (synchronous)"},
        {"recv_async", &pymod::sub_recv_async, METH_NOARGS, "recv_async($self)\n--\n\nReceive data (asynchronous)"},
        {"close", &pymod::sub_close, METH_NOARGS,
         "close($self)\n--\n\nClose the subscription stream\n\nReleases device-side resources. After closing, "
         "subsequent recv calls will return an error.\nIf this method is not called, resources are released "
         "automatically when the object is garbage collected."},
    };
    c.properties = {computed<S, &pymod::get_dtype>("dtype", "Data type name"),
                    computed<S, &pymod::get_stream_id>("stream_id", "Stream identifier")};
    c.repr = &pymod::sub_repr;
    c.str = &pymod::sub_repr;
}
}  // namespace kova::pyk
