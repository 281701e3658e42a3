// The Python handles' shared state under concurrent use, in an embedded interpreter: the
// subscription's recv, recv_async, close and cancellation racing. Built for the thread-sanitizer
// tree as well; every wait is bounded.
#include <Python.h>
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "callback/callback.hpp"
#include "kova/json/payload.hpp"
#include "kova/rt/broadcast.hpp"
#include "kova/rt/mpsc.hpp"
#include "publisher/publisher.hpp"
#include "subscription/subscription.hpp"

namespace py = pybind11;

namespace kova::pymod {
namespace {

// A stream fed by a plain thread: integers in order, then "Stream closed" once closed.
class FeedSlot final : public SlotBase {
public:
    explicit FeedSlot(rt::mpsc::Receiver<long> rx) : rx_(std::move(rx)) {}
    RecvOutcome try_recv() override {
        if (closed_) return closed();
        auto r = rx_.try_recv();
        if (r) return sample(*r);
        RecvOutcome o;
        if (r.error() == rt::mpsc::TryRecvError::Empty) o.empty = true;
        else o.error = "Disconnected";
        return o;
    }
    std::optional<RecvOutcome> poll_recv(rt::Context& cx) override {
        if (closed_) return closed();
        if (!inflight_) inflight_.emplace(rx_.recv());
        auto r = inflight_->poll(cx);
        if (!r) return std::nullopt;
        inflight_.reset();
        if (!*r) {
            RecvOutcome o;
            o.error = "Disconnected";
            return o;
        }
        return sample(**r);
    }
    void abandon_recv() override { inflight_.reset(); }
    void close() override {
        inflight_.reset();
        closed_ = true;  // under the subscription's lock, as every call here
    }

private:
    struct Value final : Received {
        explicit Value(long v) : v(v) {}
        long v;
        PyObject* to_py() override { return PyLong_FromLong(v); }
    };
    static RecvOutcome sample(long v) {
        RecvOutcome o;
        o.value = std::make_unique<Value>(v);
        return o;
    }
    static RecvOutcome closed() {
        RecvOutcome o;
        o.error = "Stream closed";
        return o;
    }
    rt::mpsc::Receiver<long> rx_;
    std::optional<rt::mpsc::Receiver<long>::Recv> inflight_;
    bool closed_ = false;
};

// What the publishers of the test handed to their transport, in order.
struct Sent {
    std::mutex mu;
    std::vector<long> values;
    bool closed = false;
    long after_close = 0;  // publishes that reached the transport after close
    void record(const std::vector<std::uint8_t>& b) {
        long v = 0;
        std::memcpy(&v, b.data(), sizeof v);
        std::lock_guard l(mu);
        values.push_back(v);
        if (closed) ++after_close;
    }
};

// A direct stream whose transport is a record.
class RecordKind final : public StreamKind {
public:
    explicit RecordKind(std::shared_ptr<Sent> sent) : sent_(std::move(sent)) {}
    Payload prepare(PyObject* value) const override {
        const long v = PyLong_AsLong(value);
        if (v == -1 && PyErr_Occurred()) throw pyk::PyErr{};
        std::vector<std::uint8_t> b(sizeof v);
        std::memcpy(b.data(), &v, sizeof v);
        return b;
    }
    std::expected<void, client::ClientError> publish(std::vector<std::uint8_t> bytes) const override {
        sent_->record(bytes);
        return {};
    }
    rt::Task<std::expected<void, client::ClientError>> publish_async(std::vector<std::uint8_t> bytes) const override {
        auto sent = sent_;
        auto yield = rt::yield_now();  // let other sends and close() interleave
        co_await std::move(yield);
        sent->record(bytes);
        co_return std::expected<void, client::ClientError>{};
    }
    std::expected<void, client::ClientError> close() override {
        std::lock_guard l(sent_->mu);
        sent_->closed = true;
        return {};
    }
    bool direct() const override { return true; }

private:
    std::shared_ptr<Sent> sent_;
};

// The feeding threads of the running test.
struct Feeds {
    std::mutex mu;
    std::vector<rt::mpsc::Sender<long>> senders;
    std::vector<sdk::SampleSender> samples;  // of the callback subscriptions
    std::vector<std::thread> threads;
    std::shared_ptr<Sent> sent = std::make_shared<Sent>();
};
Feeds& feeds() {
    static auto* f = new Feeds;
    return *f;
}

PYBIND11_EMBEDDED_MODULE(_kova_stress, m) {
    // A Subscription whose feed is number `feed` of the test.
    m.def("subscription", [] {
        auto [tx, rx] = rt::mpsc::channel<long>(1 << 16);
        {
            std::lock_guard l(feeds().mu);
            feeds().senders.push_back(std::move(tx));
        }
        PyObject* s = new_subscription(std::make_unique<FeedSlot>(std::move(rx)), "i64", "stress", "sim", 1, 0);
        if (!s) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(s);
    });
    // Sends 0..n-1 on the last subscription's feed from a thread of its own.
    m.def("produce", [](long n) {
        std::lock_guard l(feeds().mu);
        auto tx = feeds().senders.back();
        feeds().threads.emplace_back([tx = std::move(tx), n] {
            for (long i = 0; i < n; ++i) {
                (void)tx.try_send(i);
                if (i % 16 == 0) std::this_thread::yield();
            }
        });
    });
    // The same, one every `period_us` microseconds.
    m.def("produce_paced", [](long n, long period_us) {
        std::lock_guard l(feeds().mu);
        auto tx = feeds().senders.back();
        feeds().threads.emplace_back([tx = std::move(tx), n, period_us] {
            auto next = std::chrono::steady_clock::now();
            for (long i = 0; i < n; ++i) {
                (void)tx.try_send(i);
                next += std::chrono::microseconds(period_us);
                std::this_thread::sleep_until(next);
            }
        });
    });
    m.def("publisher", [] {
        std::shared_ptr<Sent> sent;
        {
            std::lock_guard l(feeds().mu);
            sent = feeds().sent = std::make_shared<Sent>();
        }
        PyObject* p = new_publisher(std::make_unique<RecordKind>(sent), "i64", 7, sdk::Device{});  // no device behind it
        if (!p) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(p);
    });
    // The last publisher's transport: the values in the order sent, and how many came after close.
    m.def("sent", [] {
        std::lock_guard l(feeds().sent->mu);
        return py::make_tuple(py::cast(feeds().sent->values), feeds().sent->after_close);
    });
    // A CallbackSubscription over a JSON-encoded u64 feed.
    m.def("callback_subscription", [](py::object callback, py::object on_error) {
        auto [tx, rx] = rt::broadcast::channel<sdk::EncodedSample>(1 << 12);
        {
            std::lock_guard l(feeds().mu);
            feeds().samples.push_back(std::move(tx));
        }
        sdk::Subscription<std::uint64_t> sub("stress/topic", "stress-device", std::move(rx), 3, json::kEncodingJson, {});
        PyObject* c = spawn_callback_subscription<std::uint64_t>(
            std::move(sub), "u64", callback.ptr(), on_error.ptr(),
            [](std::uint64_t&& v) { return PyLong_FromUnsignedLongLong(v); });
        if (!c) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(c);
    });
    // Sends 0..n-1 to every callback subscription from a thread of its own; `end` then drops the
    // feeds, which the subscriptions see as a disconnect.
    m.def("feed_callbacks", [](long n, bool end) {
        std::lock_guard l(feeds().mu);
        std::vector<sdk::SampleSender> txs;
        if (end) txs.swap(feeds().samples);
        else txs = feeds().samples;
        feeds().threads.emplace_back([txs = std::move(txs), n] {
            for (long i = 0; i < n; ++i) {
                const std::string text = std::to_string(i);
                auto b = std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
                for (const auto& tx : txs) (void)tx.send(b);
                if (i % 8 == 0) std::this_thread::yield();
            }
        });
    });
    m.def("cleanup", [] { return py::reinterpret_steal<py::object>(kCleanupDef.ml_meth(nullptr, nullptr)); });
    m.def("join", [] {
        py::gil_scoped_release nogil;
        std::vector<std::thread> ts;
        {
            std::lock_guard l(feeds().mu);
            ts.swap(feeds().threads);
        }
        for (auto& t : ts) t.join();
    });
}

// One interpreter for the process; the test body runs with the interpreter lock held.
void run_python(const char* source) {
    static bool started = [] {
        // As a Python process does at start-up (an isolated embedding does not): a loop closing
        // while another thread wakes it writes into a closed socket pair, an error and no signal.
        std::signal(SIGPIPE, SIG_IGN);
        PyConfig config;
        PyConfig_InitIsolatedConfig(&config);
        PyConfig_SetBytesString(&config, &config.home, KOVA_PYTHON_HOME);
        PyStatus st = Py_InitializeFromConfig(&config);
        PyConfig_Clear(&config);
        if (PyStatus_Exception(st)) return false;
        PyEval_SaveThread();
        return true;
    }();
    ASSERT_TRUE(started);
    py::gil_scoped_acquire gil;
    try {
        py::dict scope;
        scope["__builtins__"] = py::module_::import("builtins");
        py::exec(source, scope);
        ASSERT_TRUE(scope.contains("failures"));
        EXPECT_EQ(scope["failures"].cast<std::vector<std::string>>(), std::vector<std::string>{});
        // The script's functions hold the scope: collect it, so that the handles it made are
        // released (a callback subscription left open lets its thread go then).
        scope.clear();
        py::module_::import("gc").attr("collect")();
    } catch (const py::error_already_set& e) {
        FAIL() << e.what();
    }
}

// recv() on another thread, recv_async under short time-outs and futures cancelled right after
// they are made: no sample arrives twice or after a newer one on the same reader. A sample taken
// for a cancelled receive goes to the next receive while it is still the newest taken, and is
// dropped once recv() has taken a newer one: the few such losses are all the reader may miss.
TEST(SubscriptionSlotStress, RecvRecvAsyncAndCancellationNeitherRepeatNorReorder) {
    run_python(R"py(
import asyncio, threading, time
import _kova_stress as ks

N = 3000
failures = []
got = []
got_sync = []
got_async = []
last = threading.Event()  # the last sample came
sub = ks.subscription()
stop = threading.Event()

def sync_reader():
    while not stop.is_set():
        try:
            v = sub.recv()
        except Exception as e:
            if 'busy' not in str(e):
                failures.append('recv: ' + repr(e))
            time.sleep(0)
            continue
        if v is None:
            time.sleep(0)
        else:
            got.append(v)
            got_sync.append(v)
            if v == N - 1:
                last.set()

async def main():
    reader = threading.Thread(target=sync_reader)
    reader.start()
    ks.produce(N)
    deadline = time.monotonic() + 60
    i = 0
    try:
        while not last.is_set() and time.monotonic() < deadline:
            i += 1
            if i % 3 == 0:
                # Spinning with the interpreter lock held lets the receive take a sample that
                # cannot be handed over before the cancel.
                f = sub.recv_async()
                end = time.perf_counter() + (0.0005 if i % 2 else 0)
                while time.perf_counter() < end:
                    pass
                if i % 2 == 0:
                    await asyncio.sleep(0)
                if f.cancel():
                    continue
                v = f.result()
            else:
                try:
                    v = await asyncio.wait_for(sub.recv_async(), 0.001)
                except asyncio.TimeoutError:
                    continue
            got.append(v)
            got_async.append(v)
            if v == N - 1:
                last.set()
    finally:
        stop.set()
        reader.join()
        ks.join()

asyncio.run(main())
missing = sorted(set(range(N)) - set(got))
if len(got) != len(set(got)) or len(missing) > N // 20 or (N - 1) not in got:
    failures.append(f'{len(got)} received, {len(missing)} missing (first {missing[:5]}), '
                    f'{len(got) - len(set(got))} duplicated')
for name, seq in (('recv', got_sync), ('recv_async', got_async)):
    if any(b <= a for a, b in zip(seq, seq[1:])):
        failures.append(f'{name} received a sample after a newer one')
)py");
}

// close() racing pending receives (some cancelled): each pending receive ends with a sample or
// "Stream closed", no sample twice, and once closed and drained of kept samples every receive
// says so.
TEST(SubscriptionSlotStress, CloseRacingPendingReceives) {
    run_python(R"py(
import asyncio, threading, time
import _kova_stress as ks

failures = []

async def round_(r):
    sub = ks.subscription()
    pending = [sub.recv_async() for _ in range(24)]
    closed = threading.Event()
    def closer():
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                sub.close()
                closed.set()
                return
            except Exception as e:
                if 'busy' not in str(e):
                    failures.append('close: ' + repr(e))
                    return
                time.sleep(0)
    t = threading.Thread(target=closer)
    t.start()
    ks.produce(48)  # enough for every receive left pending: close waits for the lock
    for f in pending[r % 3::3]:
        f.cancel()
    done, late = await asyncio.wait(pending, timeout=30)
    if late:
        failures.append(f'round {r}: {len(late)} receives never ended')
    await asyncio.get_running_loop().run_in_executor(None, t.join)
    ks.join()
    values = []
    for f in done:
        if f.cancelled():
            continue
        e = f.exception()
        if e is None:
            values.append(f.result())
        elif str(e) != 'Stream closed':
            failures.append(f'round {r}: {e!r}')
    if not closed.is_set():
        failures.append(f'round {r}: close never got the subscription')
        return
    # Samples taken for cancelled receives are still handed out, then every receive says closed.
    for use_async in (False, True):
        for _ in range(64):
            try:
                v = await asyncio.wait_for(sub.recv_async(), 10) if use_async else sub.recv()
            except Exception as e:
                if str(e) != 'Stream closed':
                    failures.append(f'round {r}: after close {e!r}')
                break
            values.append(v)
        else:
            failures.append(f'round {r}: receives after close never end')
    if len(values) != len(set(values)) or not set(values) <= set(range(48)):
        failures.append(f'round {r}: received {sorted(values)}')

async def main():
    for r in range(40):
        await round_(r)

asyncio.run(main())
)py");
}

// Readers sharing one subscription on each loop kind, each receive of all but one limited to about
// the feed's period, by a time-out, wait_for or the cancel of its task: receives are cancelled with
// a sample on its way to them, and while another receive's sample is. Every sample reaches exactly
// one reader, each reader's in order, and what is left for recv() afterwards is newer.
TEST(SubscriptionSlotStress, ReadersUnderTimeOutsShareEverySample) {
    run_python(R"py(
import asyncio, time
import _kova_stress as ks

N = 1500
failures = []

class NoReaderLoop(asyncio.SelectorEventLoop):
    def add_reader(self, *args):
        raise NotImplementedError

async def reader(sub, how, got, last, until):
    async def one():
        return await sub.recv_async()
    while not last.is_set() and time.monotonic() < until:
        try:
            if how == 'plain':
                got.append(await asyncio.wait_for(sub.recv_async(), 1))
            elif how == 'timeout':
                async with asyncio.timeout(0.0002):
                    got.append(await sub.recv_async())
            elif how == 'wait_for':
                got.append(await asyncio.wait_for(sub.recv_async(), 0.0002))
            else:
                task = asyncio.ensure_future(one())
                await asyncio.sleep(0.0002)
                task.cancel()
                got.append(await task)
        except (TimeoutError, asyncio.CancelledError):
            pass
        if got and got[-1] == N - 1:
            last.set()

async def main(kind):
    sub = ks.subscription()
    ks.produce_paced(N, 200)
    readers = {how: [] for how in ('plain', 'timeout', 'wait_for', 'task')}
    last, until = asyncio.Event(), time.monotonic() + 60
    await asyncio.gather(*[reader(sub, how, got, last, until) for how, got in readers.items()])
    await asyncio.get_running_loop().run_in_executor(None, ks.join)
    await asyncio.sleep(0.05)  # the receives cancelled last let the stream go
    rest = []
    while (v := sub.recv()) is not None:
        rest.append(v)
    taken = [v for got in readers.values() for v in got]
    if sorted(taken + rest) != list(range(N)):
        missing = sorted(set(range(N)) - set(taken + rest))
        failures.append(f'{kind}: {len(taken) + len(rest)} received, missing {missing[:10]}')
    for how, got in readers.items():
        if any(b <= a for a, b in zip(got, got[1:])):
            failures.append(f'{kind}: {how} received a sample after a newer one')
    if rest and taken and min(rest) < max(taken):
        failures.append(f'{kind}: recv() received {min(rest)} after {max(taken)}')

for kind in ('watches descriptors', 'cannot watch descriptors'):
    loop = asyncio.new_event_loop() if kind == 'watches descriptors' else NoReaderLoop()
    loop.run_until_complete(main(kind))
    loop.close()
)py");
}

// send_async from the loop (some cancelled right away), send from another thread and close racing
// them: queued sends reach the transport in call order, none after close, and once closed every
// send fails with "Device disconnected".
TEST(PublisherStress, SendQueueAndCloseRacing) {
    run_python(R"py(
import asyncio, threading, time
import _kova_stress as ks

failures = []

async def round_(r):
    pub = ks.publisher()
    stop = threading.Event()
    synced = []
    closed = threading.Event()
    def sync_user():
        k = 1_000_000
        while not stop.is_set():
            try:
                pub.send(k)
                synced.append(k)
                k += 1
            except Exception as e:
                if str(e) == 'Device disconnected' and closed.is_set():
                    pass
                elif 'busy' not in str(e):
                    failures.append(f'round {r}: send {e!r}')
            if r % 2 and k % 40 == 0 and not closed.is_set():
                try:
                    pub.close()
                    closed.set()
                except Exception as e:
                    if 'busy' not in str(e):
                        failures.append(f'round {r}: close {e!r}')
            time.sleep(0)
    t = threading.Thread(target=sync_user)
    t.start()
    futs = []
    for i in range(600):
        try:
            f = pub.send_async(i)
        except Exception as e:
            if 'busy' not in str(e):
                failures.append(f'round {r}: send_async {e!r}')
            await asyncio.sleep(0)
            continue
        futs.append((i, f))
        if i % 7 == 0:
            f.cancel()
        if i % 25 == 0:
            await asyncio.sleep(0)
    if futs:
        _, late = await asyncio.wait([f for _, f in futs], timeout=60)
        if late:
            failures.append(f'round {r}: {len(late)} sends never ended')
    # Odd rounds close from the other thread: let it get there, however fast the sends went.
    deadline = time.monotonic() + 10
    while r % 2 and not closed.is_set() and t.is_alive() and time.monotonic() < deadline:
        await asyncio.sleep(0.001)
    stop.set()
    await asyncio.get_running_loop().run_in_executor(None, t.join)
    sent, after_close = ks.sent()
    queued = [v for v in sent if v < 1_000_000]
    if queued != sorted(queued):
        failures.append(f'round {r}: queued sends out of call order')
    if len(sent) != len(set(sent)):
        failures.append(f'round {r}: a value sent twice')
    if after_close:
        failures.append(f'round {r}: {after_close} sends after close')
    acked = {i for i, f in futs if f.done() and not f.cancelled() and f.exception() is None}
    if not acked <= set(queued) or not set(synced) <= set(sent):
        failures.append(f'round {r}: a send reported done was never sent')
    for i, f in futs:
        if f.done() and not f.cancelled() and f.exception() is not None:
            if str(f.exception()) != 'Device disconnected' or not closed.is_set():
                failures.append(f'round {r}: send_async {f.exception()!r}')
    if closed.is_set():
        closes.append(r)
        for call in (pub.send, None):
            try:
                if call:
                    call(1)
                else:
                    await asyncio.wait_for(pub.send_async(1), 10)
                failures.append(f'round {r}: send after close succeeded')
            except Exception as e:
                if str(e) != 'Device disconnected':
                    failures.append(f'round {r}: after close {e!r}')

closes = []

async def main():
    for r in range(20):
        await round_(r)
    if not closes:
        failures.append('close never got the publisher')

asyncio.run(main())
)py");
}

// Callback subscriptions started and closed from other threads, from inside their own callback
// and by leaving a with block, while samples are being delivered: after close returns the
// callback is never called again, and the ones left open see the feed's end once.
TEST(CallbackStress, StartAndCloseWhileDelivering) {
    run_python(R"py(
import threading, time
import _kova_stress as ks

failures = []

for r in range(10):
    subs, closed_at, errors = [], {}, {}
    def make(k):
        calls = [0]
        def cb(v):
            calls[0] += 1
            if k in closed_at:
                failures.append(f'round {r}: callback {k} called after close')
            if k == 0 and calls[0] == 5:
                subs[0].close()  # from inside: returns without joining its own thread
        def on_error(text):
            errors.setdefault(k, []).append(text)
        return cb, on_error, calls
    made = [make(k) for k in range(6)]
    for cb, on_error, _ in made:
        subs.append(ks.callback_subscription(cb, on_error))
    ks.feed_callbacks(3000, False)
    def closer(k):
        time.sleep(0.001 * k)
        if k == 4:
            with subs[k]:
                pass
        else:
            subs[k].close()
        closed_at[k] = made[k][2][0]
    threads = [threading.Thread(target=closer, args=(k,)) for k in (2, 3, 4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    ks.join()
    ks.feed_callbacks(10, True)
    ks.join()
    deadline = time.monotonic() + 30
    while (subs[1].is_active or subs[5].is_active) and time.monotonic() < deadline:
        time.sleep(0.005)
    for k in (1, 5):
        if subs[k].is_active or errors.get(k) != ['Device disconnected'] or subs[k].error_count != 1:
            failures.append(f'round {r}: sub {k} active={subs[k].is_active} errors={errors.get(k)}')
    for k in (2, 3, 4):
        if subs[k].is_active:
            failures.append(f'round {r}: sub {k} still active after close')
    for s in subs:
        s.close()
)py");
}

// Exit clean-up while four callbacks are mid-delivery: once it returns no callback runs again, and
// what the threads still hold is left alone. Leaves the process's callback gate closed, so it
// comes last.
TEST(CallbackStress, ExitCleanupMidDelivery) {
    run_python(R"py(
import threading, time
import _kova_stress as ks

failures = []
done = threading.Event()
busy = []

def cb(v):
    if done.is_set():
        failures.append('callback after clean-up')
    busy.append(sum(range(200)))

subs = [ks.callback_subscription(cb, None) for _ in range(4)]
ks.feed_callbacks(50000, False)
deadline = time.monotonic() + 30
while len(busy) < 100 and time.monotonic() < deadline:
    time.sleep(0.001)
if len(busy) < 100:
    failures.append('callbacks never ran')
ks.cleanup()
done.set()
time.sleep(0.2)
ks.feed_callbacks(1, True)
ks.join()
if any(s.is_active for s in subs):
    failures.append('a subscription stayed active')
)py");
}

}  // namespace
}  // namespace kova::pymod
