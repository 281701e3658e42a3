// Random operations from 8 threads (plain threads and tasks) on shared primitives, checking
// invariants that a race would break. Run under ThreadSanitizer and AddressSanitizer by the
// sanitizer job.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "kova/testing/cpu.hpp"
#include "kova/rt/rt.hpp"

using namespace kova;
using namespace std::chrono_literals;

namespace {

constexpr int kThreads = 8;
constexpr int kOpsTotal = 100000;

struct Item {
    int source;
    int seq;
};
using Shared = std::shared_ptr<const Item>;

struct Counters {
    std::atomic<long> mpsc_sent{0}, mpsc_received{0};
    std::atomic<int> sem_in_use{0}, sem_max{0};
    std::atomic<int> frames_made{0}, frames_gone{0};
    std::atomic<long> bcast_order_errors{0}, bcast_delivered{0};
    std::atomic<long> mutex_value_errors{0};
};

struct FrameCount {
    Counters* c;
    explicit FrameCount(Counters* x) : c(x) { c->frames_made.fetch_add(1); }
    ~FrameCount() { c->frames_gone.fetch_add(1); }
};

// Checks per-source ordering of what one broadcast receiver gets.
struct OrderCheck {
    std::map<int, int> last;
    void see(const Item& it, Counters& c) {
        auto [pos, fresh] = last.emplace(it.source, it.seq);
        if (!fresh) {
            if (it.seq <= pos->second) c.bcast_order_errors.fetch_add(1);
            pos->second = it.seq;
        }
        c.bcast_delivered.fetch_add(1);
    }
};

rt::Task<void> waiting_task(rt::oneshot::Receiver<int> rx, rt::CancellationToken tok, Counters* c) {
    FrameCount fc(c);
    auto r = co_await rt::select(rx.recv(), tok.cancelled(), rt::sleep(std::chrono::microseconds(200)));
    (void)r;
    co_await rt::yield_now();
}

rt::Task<void> broadcast_reader(rt::broadcast::Receiver<Shared> rx, Counters* c) {
    OrderCheck oc;
    for (;;) {
        auto r = co_await rx.recv();
        if (r) oc.see(**r, *c);
        else if (r.error().is_closed()) co_return;
    }
}

}  // namespace

TEST(Stress, RandomOperationsFromEightThreads) {
    auto rt = rt::Runtime::multi_thread("stress", 4);
    Counters c;
    auto [btx, brx0] = rt::broadcast::channel<Shared>(16);
    auto [mtx, mrx] = rt::mpsc::channel<long>(4);
    rt::Semaphore sem(3);
    rt::Mutex<long> amutex(0);
    rt::PoisonMutex<long> pmutex(0);
    auto [wtx, wrx] = rt::watch::channel<int>(0);
    rt::CancellationToken root;

    // One task drains the mpsc channel; a few tasks read the broadcast channel.
    auto consumer = [](rt::mpsc::Receiver<long> rx, Counters* c) -> rt::Task<void> {
        while (auto v = co_await rx.recv()) c->mpsc_received.fetch_add(*v);
    };
    auto consumer_h = rt.spawn(consumer(std::move(mrx), &c));
    std::vector<rt::JoinHandle<void>> readers;
    for (int i = 0; i < 3; ++i) readers.push_back(rt.spawn(broadcast_reader(btx.subscribe(), &c)));
    { auto gone = std::move(brx0); }
    rt::watch::Sender<int> wsender(std::move(wtx));

    std::vector<std::thread> threads;
    {  // the lambda holds sender copies: it must be gone before the channels can close
    auto worker = [&, btx = btx, mtx = mtx](int id) mutable {
        std::mt19937 rng(1234 + id);
        auto pick = [&](int n) { return static_cast<int>(rng() % n); };
        std::vector<rt::broadcast::Receiver<Shared>> my_rx;
        std::vector<OrderCheck> my_oc;
        std::vector<rt::JoinHandle<void>> tasks;
        auto wrx_mine = wrx;
        int seq = 0;
        for (int op = 0; op < kOpsTotal / kThreads; ++op) {
            switch (pick(12)) {
            case 0:
            case 1: {  // broadcast send
                (void)btx.send(std::make_shared<const Item>(Item{id, seq++}));
                break;
            }
            case 2: {  // broadcast subscribe / drop / receive
                int a = pick(3);
                if (a == 0 && my_rx.size() < 4) {
                    my_rx.push_back(btx.subscribe());
                    my_oc.emplace_back();
                } else if (a == 1 && !my_rx.empty()) {
                    my_rx.pop_back();
                    my_oc.pop_back();
                } else {
                    for (std::size_t i = 0; i < my_rx.size(); ++i) {
                        for (int k = 0; k < 8; ++k) {
                            auto r = my_rx[i].try_recv();
                            if (r) my_oc[i].see(**r, c);
                            else if (r.error().kind != rt::broadcast::TryRecvError::Lagged) break;
                        }
                    }
                }
                break;
            }
            case 3: {  // mpsc: try, blocking with timeout, or blocking
                long v = 1 + pick(5);
                int how = pick(3);
                bool sent = false;
                if (how == 0) sent = mtx.try_send(v).has_value();
                else if (how == 1) {
                    auto r = rt::wait_for(mtx.send(v), std::chrono::microseconds(50));
                    sent = r && r->has_value();
                } else sent = mtx.send_blocking(v).has_value();
                if (sent) c.mpsc_sent.fetch_add(v);
                break;
            }
            case 4: {  // semaphore with a timeout
                auto p = rt::wait_for(sem.acquire(1 + pick(2)), std::chrono::microseconds(100));
                if (p && p->has_value()) {
                    int now = c.sem_in_use.fetch_add(static_cast<int>((*p)->count())) + static_cast<int>((*p)->count());
                    int m = c.sem_max.load();
                    while (now > m && !c.sem_max.compare_exchange_weak(m, now)) {}
                    std::this_thread::yield();
                    c.sem_in_use.fetch_sub(static_cast<int>((*p)->count()));
                }
                break;
            }
            case 5: {  // async mutex from a plain thread
                auto g = amutex.lock_blocking();
                long before = *g;
                *g = before + 1;
                if (*g != before + 1) c.mutex_value_errors.fetch_add(1);
                break;
            }
            case 6: {  // poisoning mutex, sometimes unwinding
                try {
                    auto g = pmutex.lock();
                    if (g) { ++**g; if (pick(50) == 0) throw std::runtime_error("x"); }
                } catch (const std::runtime_error&) {
                }
                pmutex.clear_poison();
                break;
            }
            case 7:
            case 8: {  // spawn a waiting task; sometimes abort it, sometimes answer it
                auto [otx, orx] = rt::oneshot::channel<int>();
                auto tok = root.child_token();
                auto h = rt.spawn(waiting_task(std::move(orx), tok, &c));
                switch (pick(4)) {
                case 0: h.abort(); break;
                case 1: (void)otx.send(1); break;
                case 2: tok.cancel(); break;
                default: break;  // sender dropped
                }
                tasks.push_back(std::move(h));
                if (tasks.size() > 16) {
                    (void)tasks.front().join_blocking();
                    tasks.erase(tasks.begin());
                }
                break;
            }
            case 9: {  // watch
                if (pick(2) == 0) wsender.send_replace(op);
                else (void)rt::wait_for(wrx_mine.changed(), std::chrono::microseconds(20));
                break;
            }
            case 10: {  // block_on from a plain thread, including a task that spawns
                auto body = [](Counters* c) -> rt::Task<int> {
                    FrameCount fc(c);
                    auto h = rt::spawn([](Counters* c) -> rt::Task<int> { FrameCount f(c); co_return 1; }(c));
                    auto r = co_await h.join();
                    co_return r.value_or(0);
                };
                auto r = rt.block_on(body(&c));
                if (!r || *r != 1) c.mutex_value_errors.fetch_add(1);
                break;
            }
            default: {  // async mutex from a task, joined with a timeout
                auto body = [](rt::Mutex<long>* m) -> rt::Task<void> {
                    auto g = co_await m->lock();
                    co_await rt::yield_now();
                    ++*g;
                };
                auto h = rt.spawn(body(&amutex));
                (void)h.join_blocking();
                break;
            }
            }
        }
        for (auto& t : tasks) (void)t.join_blocking();
    };

    for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, i);
    }
    for (auto& t : threads) t.join();

    { auto gone = std::move(mtx); }
    { auto gone = std::move(btx); }
    ASSERT_TRUE(consumer_h.join_blocking().has_value());
    for (auto& r : readers) ASSERT_TRUE(r.join_blocking().has_value());
    rt.shutdown();

    EXPECT_EQ(c.mpsc_received.load(), c.mpsc_sent.load());
    EXPECT_LE(c.sem_max.load(), 3);
    EXPECT_EQ(sem.available_permits(), 3u);
    EXPECT_EQ(c.bcast_order_errors.load(), 0);
    EXPECT_GT(c.bcast_delivered.load(), 0);
    EXPECT_EQ(c.mutex_value_errors.load(), 0);
    EXPECT_EQ(c.frames_made.load(), c.frames_gone.load());
    EXPECT_GT(c.frames_made.load(), 0);
}

TEST(Stress, AbortRacesWithWakeups) {
    // Tasks woken by a busy channel while being aborted from other threads.
    auto rt = rt::Runtime::multi_thread("stress", 4);
    Counters c;
    auto [tx, rx] = rt::broadcast::channel<int>(8);
    std::atomic<bool> stop{false};
    std::thread pump([&, tx = tx] {
        int i = 0;
        while (!stop) (void)tx.send(i++);
    });
    auto body = [](rt::broadcast::Receiver<int> r, Counters* c) -> rt::Task<void> {
        FrameCount fc(c);
        for (;;) (void)co_await r.recv();
    };
    std::vector<std::thread> aborters;
    for (int t = 0; t < 4; ++t) {
        aborters.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                auto h = rt.spawn(body(tx.subscribe(), &c));
                if (i % 2) std::this_thread::yield();
                h.abort();
                auto r = h.join_blocking();
                if (r.has_value() || !r.error().is_aborted()) c.mutex_value_errors.fetch_add(1);
            }
        });
    }
    for (auto& t : aborters) t.join();
    stop = true;
    pump.join();
    EXPECT_EQ(c.mutex_value_errors.load(), 0);
    EXPECT_EQ(c.frames_made.load(), c.frames_gone.load());
}

// A thread outside the runtime wakes a task just as the runtime shuts down: a wake that passed its
// check before the shutdown and queued its task after the shutdown's last run of the queue left
// the task, and through it the runtime (its Asio context, its services), alive for good. A device
// session's runtime went that way when a stream handle on another runtime posted its cancel
// during the session's close. The waker runs at idle priority on the core of the runtime's
// worker, so it is often preempted in the middle of a wake; the window is still narrow: 6 to 16
// of 2500 to 3000 rounds kept their runtime before the mend.
TEST(Stress, WakesFromOutsideRacingShutdownLeaveNoRuntimeBehind) {
    const kova::testing::PinnedToOneCore pin;
    ASSERT_TRUE(pin.ok());  // the threads started below inherit it
    const int rounds = std::getenv("KOVA_WAKE_SHUTDOWN_ROUNDS") ? std::atoi(std::getenv("KOVA_WAKE_SHUTDOWN_ROUNDS")) : 3000;
    const auto until = std::chrono::steady_clock::now() + 3s;
    std::mt19937 rng(7);
    int done = 0, kept = 0;
    for (; done < rounds && std::chrono::steady_clock::now() < until; ++done) {
        std::weak_ptr<rt::Scheduler> scheduler;
        {
            auto [tx, rx] = rt::mpsc::unbounded_channel<int>();
            std::atomic<bool> stop{false};
            std::thread waker;
            {
                auto r = rt::Runtime::multi_thread("wake-shutdown", 1);
                scheduler = r.handle().scheduler();
                r.spawn_detached([](rt::mpsc::Receiver<int> rx) -> rt::Task<void> {
                    while (co_await rx.recv()) {
                    }
                }(std::move(rx)));
                waker = std::thread([&stop, tx = tx] {
                    sched_param p{};
                    (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &p);
                    while (!stop.load(std::memory_order_relaxed)) (void)tx.try_send(1);
                });
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1000));
            }  // shut down while the waker wakes
            stop = true;
            waker.join();
        }
        kept += !scheduler.expired();
    }
    EXPECT_EQ(kept, 0) << "runtimes kept alive after their shutdown, of " << done;
}
