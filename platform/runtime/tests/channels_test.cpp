// Channel semantics: mpsc (bounded, unbounded), oneshot, broadcast, watch.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "kova/rt/rt.hpp"

using namespace kova;
using namespace std::chrono_literals;

namespace {
using Sample = std::shared_ptr<const std::vector<std::uint8_t>>;
// Eight bytes of the same value behind a shared pointer, so a test can compare buffer addresses
// and watch when the buffer is released.
Sample sample(std::uint8_t v) { return std::make_shared<const std::vector<std::uint8_t>>(8, v); }

// Script helper for broadcast: a compact text of what try_recv gives.
template <class T>
std::string drain(rt::broadcast::Receiver<T>& rx) {
    // Ends only on Empty or Closed. A lag is reported once and reading goes on with the oldest
    // item still held, so ten sends into four slots give "lag6 6 7 8 9 empty".
    std::string out;
    for (;;) {
        auto r = rx.try_recv();
        if (r) {
            out += std::to_string(*r) + " ";
            continue;
        }
        switch (r.error().kind) {
        // The continue applies to the outer for loop, since a switch has none of its own.
        case rt::broadcast::TryRecvError::Lagged: out += "lag" + std::to_string(r.error().lagged) + " "; continue;
        case rt::broadcast::TryRecvError::Closed: return out + "closed";
        case rt::broadcast::TryRecvError::Empty: return out + "empty";
        }
    }
}
}  // namespace

// --- mpsc -------------------------------------------------------------------------------------

TEST(Mpsc, BoundedTrySendFillsThenFreesSlots) {
    auto [tx, rx] = rt::mpsc::channel<int>(2);
    EXPECT_TRUE(tx.try_send(1).has_value());
    EXPECT_TRUE(tx.try_send(2).has_value());
    auto full = tx.try_send(3);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().kind, rt::mpsc::TrySendError<int>::Full);
    // A refused item comes back inside the error, so the caller can retry it without keeping a
    // copy.
    EXPECT_EQ(full.error().value, 3);
    EXPECT_EQ(rx.try_recv().value_or(-1), 1);
    EXPECT_TRUE(tx.try_send(3).has_value());
    EXPECT_EQ(rx.try_recv().value_or(-1), 2);
    EXPECT_EQ(rx.try_recv().value_or(-1), 3);
    EXPECT_EQ(rx.try_recv().error(), rt::mpsc::TryRecvError::Empty);
}

TEST(Mpsc, TryRecvManyTakesInOrderAndFreesTheSlots) {
    auto [tx, rx] = rt::mpsc::channel<int>(3);
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tx.try_send(i).has_value());
    std::vector<int> got{0};
    EXPECT_EQ(rx.try_recv_many(got, 2), 2u);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));  // appended, oldest first
    EXPECT_TRUE(tx.try_send(4).has_value());      // both slots are free again
    EXPECT_TRUE(tx.try_send(5).has_value());
    EXPECT_EQ(tx.try_send(6).error().kind, rt::mpsc::TrySendError<int>::Full);
    // The maximum is a ceiling, not a demand: asking for 10 with three queued takes three and does
    // not wait.
    EXPECT_EQ(rx.try_recv_many(got, 10), 3u);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(rx.try_recv_many(got, 10), 0u);
    EXPECT_TRUE(tx.try_send(7).has_value());
    EXPECT_EQ(rx.try_recv().value_or(-1), 7);
}

TEST(Mpsc, TrySendManyQueuesWhatFitsInOrder) {
    auto [tx, rx] = rt::mpsc::channel<int>(4);
    ASSERT_TRUE(tx.try_send(0).has_value());
    std::vector<int> vs{1, 2, 3, 4, 5};
    EXPECT_EQ(tx.try_send_many(std::span(vs)), 3u);  // room for three: the first three, in order
    EXPECT_EQ(tx.try_send(9).error().kind, rt::mpsc::TrySendError<int>::Full);
    std::vector<int> got;
    EXPECT_EQ(rx.try_recv_many(got, 10), 4u);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
    // The count returned by the first call is the offset to resume from: three of five went in, so
    // subspan(3) holds the remaining 4 and 5.
    EXPECT_EQ(tx.try_send_many(std::span(vs).subspan(3)), 2u);
    got.clear();
    rx.try_recv_many(got, 10);
    EXPECT_EQ(got, (std::vector<int>{4, 5}));
    rx.close();
    // A batch send reports a count rather than an error, so is_closed() is what tells the caller
    // that the channel has ended.
    EXPECT_EQ(tx.try_send_many(std::span(vs)), 0u);
    EXPECT_TRUE(tx.is_closed());
}

TEST(Mpsc, WaitingSendResumesInOrderWhenRoomAppears) {
    // A current-thread runtime runs its tasks in spawn order, so the senders queue in a known order.
    auto ct = rt::Runtime::current_thread("mpsc");
    // The single slot is filled with 0 before the senders start, so each of them has to wait.
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    (void)tx.try_send(0);
    // The lambda captures nothing and takes the sender by value. Parameters live in the coroutine
    // frame, whereas captures would live in the closure and have to outlast the task.
    auto sender = [](rt::mpsc::Sender<int> s, int v) -> rt::Task<bool> {
        co_return (co_await s.send(v)).has_value();
    };
    std::vector<rt::JoinHandle<bool>> hs;
    for (int i = 1; i <= 3; ++i) hs.push_back(ct.spawn(sender(tx, i)));
    ASSERT_TRUE(ct.block_on(rt::sleep(5ms)).has_value());  // runs them: all three now wait for room
    std::vector<int> got;
    // Each take frees the one slot, and the block_on that follows gives the next waiting sender
    // its turn to fill it. Without that turn the second try_recv would find the queue empty and
    // push -1.
    for (int i = 0; i < 4; ++i) {
        got.push_back(rx.try_recv().value_or(-1));
        ASSERT_TRUE(ct.block_on(rt::sleep(5ms)).has_value());  // let the next sender in
    }
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
    for (auto& h : hs) EXPECT_TRUE(ct.block_on(h.join())->value_or(false));
}

// An endpoint bound by a structured binding cannot be destroyed early, so the tests move it into a
// local of a small block, whose end drops it.
TEST(Mpsc, ClosesWhenTheLastSenderGoesAfterDraining) {
    auto [tx, rx] = rt::mpsc::unbounded_channel<int>();
    auto tx2 = tx;
    (void)tx.try_send(1);
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv().value_or(-1), 1);
    EXPECT_EQ(rx.try_recv().error(), rt::mpsc::TryRecvError::Empty);  // tx2 still there
    (void)tx2.try_send(2);
    { auto gone = std::move(tx2); }
    // The 2 was queued before the last sender went, so it is delivered first; only the following
    // receive reports the end.
    EXPECT_EQ(rx.recv_blocking(), std::optional<int>(2));
    EXPECT_EQ(rx.recv_blocking(), std::nullopt);
    EXPECT_EQ(rx.try_recv().error(), rt::mpsc::TryRecvError::Disconnected);
}

TEST(Mpsc, SendFailsWithTheValueOnceTheReceiverIsClosedOrGone) {
    // Runs the same checks for both ways a receiver can stop: closed but still held, and
    // destroyed.
    for (bool drop : {false, true}) {
        auto [tx, rx] = rt::mpsc::channel<std::string>(4);
        // Held in an optional so that reset() can destroy the receiver in the middle of the test.
        std::optional<rt::mpsc::Receiver<std::string>> keep(std::move(rx));
        (void)tx.try_send("queued");
        if (drop) keep.reset(); else keep->close();
        auto e = tx.send_blocking("late");
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error().value, "late");
        auto t = tx.try_send("later");
        ASSERT_FALSE(t.has_value());
        EXPECT_EQ(t.error().kind, rt::mpsc::TrySendError<std::string>::Closed);
        EXPECT_TRUE(tx.is_closed());
        if (!drop) {
            EXPECT_EQ(keep->recv_blocking().value_or(""), "queued");  // close keeps what was queued
        }
    }
}

TEST(Mpsc, ClosingWakesASenderWaitingForRoom) {
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    (void)tx.try_send(1);
    // The pause lets the send below start waiting for room first. If the close wins the race the
    // outcome is the same, because nothing ever takes the queued 1.
    std::thread t([&] { std::this_thread::sleep_for(10ms); rx.close(); });
    auto r = tx.send_blocking(2);
    t.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().value, 2);
}

TEST(Mpsc, PlainThreadsAndTasksShareOneChannel) {
    auto rt = rt::Runtime::multi_thread("mpsc", 2);
    auto [tx, rx] = rt::mpsc::channel<int>(8);
    constexpr int kPer = 2000;
    auto task_sender = [](rt::mpsc::Sender<int> s) -> rt::Task<void> {
        // The results are discarded here; a lost item shows up in the final sum instead.
        for (int i = 0; i < kPer; ++i) (void)co_await s.send(1);
    };
    rt.spawn_detached(task_sender(tx));
    // The thread owns a copy of the sender, which goes when the thread's function object is
    // destroyed; the task's copy goes with its coroutine frame.
    std::thread th([s = tx] {
        for (int i = 0; i < kPer; ++i) (void)s.send_blocking(2);
    });
    { auto gone = std::move(tx); }
    // The loop ends only when every sender has gone. That is why the test's own tx is dropped
    // above: left alive, it would keep recv() waiting forever and block_on would not return.
    auto consumer = [&]() -> rt::Task<long> {
        long sum = 0;
        while (auto v = co_await rx.recv()) sum += *v;
        co_return sum;
    };
    auto sum = rt.block_on(consumer());
    th.join();
    // 2000 ones from the task and 2000 twos from the thread make 6000, which is 3 * kPer.
    EXPECT_EQ(sum.value_or(0), 3L * kPer);
}

namespace {
// Counts its wakes; `probe`, when set, runs inside each wake.
struct CountingTarget final : rt::WakeTarget {
    std::atomic<int> wakes{0};
    std::function<void()> probe;
    void wake() noexcept override {
        // The probe runs before the count goes up, so a wake is counted only once its probe has
        // returned.
        if (probe) probe();
        ++wakes;
    }
};

// Wraps poll_recv_many as an awaitable so that rt::wait can drive it to completion. It is an
// aggregate with a base class, hence the leading {} in its initialisers.
struct TakeMany : rt::Awaitable {
    using Output = std::size_t;
    rt::mpsc::Receiver<int>* rx;
    std::vector<int>* out;
    std::size_t max;
    // An empty optional means still pending, while a ready 0 means the channel has ended. The two
    // must not be confused.
    std::optional<Output> poll(rt::Context& cx) { return rx->poll_recv_many(cx, *out, max); }
};
}  // namespace

TEST(Mpsc, PollRecvManyTakesWhatIsQueuedWaitsForMoreAndSeesTheEnd) {
    auto [tx, rx] = rt::mpsc::channel<int>(3);
    auto target = std::make_shared<CountingTarget>();
    // The test plays the executor: it polls by hand with a waker that only counts, so each
    // registration and each wake can be checked on its own.
    rt::Context cx(rt::Waker(target), nullptr);
    std::vector<int> got;
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tx.try_send(i).has_value());
    EXPECT_EQ(rx.poll_recv_many(cx, got, 2), std::optional<std::size_t>(2));  // up to max, oldest first
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    EXPECT_TRUE(tx.try_send(4).has_value());  // the slots taken are free again
    EXPECT_TRUE(tx.try_send(5).has_value());
    EXPECT_EQ(rx.poll_recv_many(cx, got, 10), std::optional<std::size_t>(3));
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(target->wakes.load(), 0);  // nobody was waiting

    // Nothing queued: pending, and the next item wakes the poller once.
    EXPECT_EQ(rx.poll_recv_many(cx, got, 10), std::nullopt);
    EXPECT_TRUE(tx.try_send(6).has_value());
    EXPECT_TRUE(tx.try_send(7).has_value());
    // Two sends but one wake: the first send uses up the registration, and the second finds nobody
    // waiting.
    EXPECT_EQ(target->wakes.load(), 1);
    EXPECT_EQ(rx.poll_recv_many(cx, got, 10), std::optional<std::size_t>(2));
    EXPECT_EQ(got.back(), 7);

    // The last sender going wakes a waiting poller; what was queued comes before the end.
    auto tx2 = tx;
    // The earlier wake used up the registration, so the receiver must be polled to pending again
    // before another wake can reach it.
    EXPECT_EQ(rx.poll_recv_many(cx, got, 10), std::nullopt);
    { auto gone = std::move(tx); }
    EXPECT_EQ(target->wakes.load(), 1);  // tx2 remains
    // Sending through the copy also shows that dropping the first sender left the channel open.
    ASSERT_TRUE(tx2.try_send(8).has_value());
    EXPECT_EQ(target->wakes.load(), 2);
    EXPECT_EQ(rx.poll_recv_many(cx, got, 10), std::optional<std::size_t>(1));
    EXPECT_EQ(rx.poll_recv_many(cx, got, 10), std::nullopt);
    { auto gone = std::move(tx2); }
    // One wake each for the 6, the 8 and the departure of the last sender.
    EXPECT_EQ(target->wakes.load(), 3);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(rt::wait(TakeMany{{}, &rx, &got, 10}), 0u);  // drained and no sender left

    auto [tx3, rx3] = rt::mpsc::unbounded_channel<int>();
    ASSERT_TRUE(tx3.try_send(9).has_value());
    { auto gone = std::move(tx3); }
    // The item left by the departed sender comes first, as a count of 1; the next wait returns 0
    // for the end.
    EXPECT_EQ(rt::wait(TakeMany{{}, &rx3, &got, 10}), 1u);
    EXPECT_EQ(got.back(), 9);
    EXPECT_EQ(rt::wait(TakeMany{{}, &rx3, &got, 10}), 0u);
}

TEST(Mpsc, AReceiverDroppedWhilePollingLetsGoOfItsWaker) {
    auto [tx, rx] = rt::mpsc::unbounded_channel<int>();
    auto target = std::make_shared<CountingTarget>();
    {
        // The context lives in this inner block so that its own waker is gone afterwards. Any
        // reference to target beyond the test's own is then the one the channel holds.
        rt::Context cx(rt::Waker(target), nullptr);
        std::vector<int> got;
        EXPECT_EQ(rx.poll_recv_many(cx, got, 4), std::nullopt);
    }
    EXPECT_GT(target.use_count(), 1);  // held by the channel while registered
    { auto gone = std::move(rx); }
    EXPECT_EQ(target.use_count(), 1);  // a task's waker would otherwise keep the task alive
    // With the receiver moved away and destroyed, a send is refused as Closed even though an
    // unbounded channel never lacks room.
    EXPECT_EQ(tx.try_send(1).error().kind, rt::mpsc::TrySendError<int>::Closed);
}

// A receiver woken with the channel's lock held would block on it at once.
TEST(Mpsc, SendersWakeTheReceiverAfterReleasingTheLock) {
    // Each value picks one of the sending calls: a single try, a batch, and the waiting send.
    enum Via { Try, Many, Await };
    for (Via via : {Try, Many, Await}) {
        SCOPED_TRACE(via);
        auto [tx, rx] = rt::mpsc::channel<int>(8);
        auto target = std::make_shared<CountingTarget>();
        std::atomic<bool> lock_free_in_wake{false};
        // A separate copy of the sender for the probe thread, shared so that a thread left
        // detached still has a valid object after the test moves on.
        auto probe_tx = std::make_shared<rt::mpsc::Sender<int>>(tx);
        target->probe = [&] {
            // Another thread takes the channel's lock while the wake runs; it waits if the
            // sender still holds it (and is left to finish once the sender lets go).
            auto took = std::make_shared<std::promise<void>>();
            // The promise is shared with the thread for the same reason: after a timeout this
            // frame goes while the thread may still be about to set it.
            auto done = took->get_future();
            std::thread t([probe_tx, took] {
                (void)probe_tx->is_closed();
                took->set_value();
            });
            // The time limit turns a lock held during the wake into a failed expectation. Joining
            // without a limit would deadlock, as the sender would wait for a thread that is
            // waiting for the sender's lock.
            lock_free_in_wake = done.wait_for(10s) == std::future_status::ready;
            if (lock_free_in_wake) t.join(); else t.detach();
        };
        rt::Context cx(rt::Waker(target), nullptr);
        std::vector<int> got;
        // This poll registers the waker; without it the sends would have nobody to wake and the
        // probe would never run.
        ASSERT_EQ(rx.poll_recv_many(cx, got, 4), std::nullopt);
        std::vector<int> vs{1, 2};
        switch (via) {
        case Try: ASSERT_TRUE(tx.try_send(1).has_value()); break;
        // Two items queued in one call still wake the receiver once, as the count checked below
        // requires.
        case Many: ASSERT_EQ(tx.try_send_many(std::span(vs)), 2u); break;
        // The queue is empty and has eight slots, so the blocking call returns without waiting.
        case Await: ASSERT_TRUE(tx.send_blocking(1).has_value()); break;
        }
        EXPECT_EQ(target->wakes.load(), 1);
        EXPECT_TRUE(lock_free_in_wake.load());
    }
}

// The queue keeps its slots as it wraps and grows: order and every item's lifetime survive any
// mix of sends and takes, and items still queued go with the receiver.
TEST(Mpsc, QueueKeepsOrderAcrossWrapAndGrowth) {
    // Every queued item carries a copy of this pointer, so its use count shows how many items are
    // alive. A leaked or doubly destroyed item would shift the count.
    auto token = std::make_shared<int>(0);
    {
        auto [tx, rx] = rt::mpsc::unbounded_channel<std::pair<int, std::shared_ptr<int>>>();
        // A plain deque given the same sends and takes serves as the reference for order and
        // length.
        std::deque<int> model;
        std::mt19937 rng(7);
        int next = 0;
        for (int step = 0; step < 4000; ++step) {
            // Sends and takes are both drawn from 0 to 39, so the queue length drifts up and down
            // instead of growing steadily.
            const int sends = static_cast<int>(rng() % 40), takes = static_cast<int>(rng() % 40);
            for (int i = 0; i < sends; ++i) {
                ASSERT_TRUE(tx.try_send({next, token}).has_value());
                model.push_back(next++);
            }
            std::vector<std::pair<int, std::shared_ptr<int>>> got;
            const std::size_t n = rx.try_recv_many(got, static_cast<std::size_t>(takes));
            // A take returns what was asked for or what is there, whichever is less: 30 asked with
            // 12 queued gives 12.
            ASSERT_EQ(n, std::min<std::size_t>(static_cast<std::size_t>(takes), model.size()));
            for (auto& [v, _] : got) {
                ASSERT_EQ(v, model.front()) << "step " << step;
                model.pop_front();
            }
            // The items taken hold copies of the token too, so they must be released before the
            // use count is compared.
            got.clear();
            ASSERT_EQ(rx.len(), model.size());
            // The extra one is the token variable itself: 12 items queued means a count of 13.
            ASSERT_EQ(token.use_count(), static_cast<long>(model.size()) + 1);
        }
        // At least five items are still queued when the channel goes out of scope, so the final
        // count of 1 shows that they were destroyed with it.
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.try_send({next++, token}).has_value());
    }
    EXPECT_EQ(token.use_count(), 1);
}

// --- oneshot ----------------------------------------------------------------------------------

TEST(Oneshot, Outcomes) {
    {
        auto [tx, rx] = rt::oneshot::channel<int>();
        EXPECT_EQ(rx.try_recv().error(), rt::oneshot::TryRecvError::Empty);
        EXPECT_TRUE(tx.send(5).has_value());
        EXPECT_EQ(rx.recv_blocking().value_or(-1), 5);
        // The one value has been taken, so nothing more can come: the state is Closed rather than
        // Empty.
        EXPECT_EQ(rx.try_recv().error(), rt::oneshot::TryRecvError::Closed);
    }
    {
        auto [tx, rx] = rt::oneshot::channel<int>();
        // The lambda is mutable because its body moves the captured sender out, which a const
        // closure would not allow.
        std::thread t([s = std::move(tx)]() mutable {
            std::this_thread::sleep_for(5ms);
            auto dropped = std::move(s);  // sender dropped unsent
        });
        // A receiver already waiting is released by the sender's departure, and gets no value
        // instead of hanging.
        EXPECT_FALSE(rx.recv_blocking().has_value());
        t.join();
    }
    {
        auto [tx, rx] = rt::oneshot::channel<std::string>();
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        // The error is the value itself here, whereas the mpsc send wraps it in an object with a
        // value member.
        auto r = tx.send("reply");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "reply");  // handed back
    }
}

TEST(Oneshot, SenderSeesTheReceiverClose) {
    auto rt = rt::Runtime::multi_thread("oneshot", 1);
    auto [tx, rx] = rt::oneshot::channel<int>();
    auto worker = [](rt::oneshot::Sender<int> s) -> rt::Task<std::string> {
        // Index 0 is the closed() branch. The sleep bounds the wait, so a close that goes
        // unnoticed ends as "slept" rather than as a hang.
        auto r = co_await rt::select_biased(s.closed(), rt::sleep(10s));
        co_return r.index() == 0 ? "closed" : "slept";
    };
    auto h = rt.spawn(worker(std::move(tx)));
    // Gives the worker time to start waiting, so that the close normally has to wake it.
    std::this_thread::sleep_for(5ms);
    rx.close();
    EXPECT_EQ(h.join_blocking().value_or(""), "closed");
}

// --- broadcast --------------------------------------------------------------------------------

TEST(Broadcast, CapacityIsRoundedUpToAPowerOfTwo) {
    // Pairs of capacity asked and capacity given. An exact power stays as it is, while 1025 is one
    // past 1024 and goes to the next power, 2048.
    const std::pair<std::size_t, std::size_t> cases[] = {{1, 1}, {3, 4}, {4, 4}, {16, 16}, {1000, 1024}, {1025, 2048}};
    for (auto [asked, got] : cases) {
        auto [tx, rx] = rt::broadcast::channel<int>(asked);
        EXPECT_EQ(tx.capacity(), got) << asked;
    }
    // Zero is rejected with an exception rather than rounded up to one.
    EXPECT_THROW(rt::broadcast::channel<int>(0), std::invalid_argument);
}

TEST(Broadcast, Semantics) {
    struct Case {
        const char* name;
        std::size_t cap;
        int sends;
        bool drop_sender;
        const char* expect;
    };
    // Sends carry 0, 1, 2 and so on, and only the last cap of them are held. With two slots and
    // five sends, 0 to 2 are overwritten, so the reader gets "lag3 3 4" and then the close.
    const Case cases[] = {
        {"in order", 4, 3, false, "0 1 2 empty"},
        {"full but not lagged", 4, 4, false, "0 1 2 3 empty"},
        {"lag count then oldest held", 4, 10, false, "lag6 6 7 8 9 empty"},
        {"lag by one", 4, 5, false, "lag1 1 2 3 4 empty"},
        {"capacity one", 1, 3, false, "lag2 2 empty"},
        {"closed after draining", 4, 2, true, "0 1 closed"},
        {"lagged then closed", 2, 5, true, "lag3 3 4 closed"},
        {"closed at once", 4, 0, true, "closed"},
    };
    for (const auto& c : cases) {
        auto [tx, rx] = rt::broadcast::channel<int>(c.cap);
        for (int i = 0; i < c.sends; ++i) ASSERT_TRUE(tx.send(i).has_value());
        // Dropping the sender before draining changes only the final word: what is still held is
        // read first, then "closed" takes the place of "empty".
        if (c.drop_sender) { auto gone = std::move(tx); }
        EXPECT_EQ(drain(rx), c.expect) << c.name;
    }
}

TEST(Broadcast, ReceiversSubscribeLateCountAndRefuseSendsWhenNoneIsLeft) {
    auto [tx, rx1] = rt::broadcast::channel<int>(8);
    // A successful send returns the number of receivers it was sent to. The fallback of 0 makes a
    // refused send fail the comparison.
    EXPECT_EQ(tx.send(1).value_or(0), 1u);
    auto rx2 = tx.subscribe();  // sees only what follows
    EXPECT_EQ(tx.receiver_count(), 2u);
    EXPECT_EQ(tx.send(2).value_or(0), 2u);
    EXPECT_EQ(drain(rx1), "1 2 empty");
    EXPECT_EQ(drain(rx2), "2 empty");
    // A resubscribed receiver starts after everything sent so far, so it has nothing to read,
    // whatever its source has or has not read.
    auto rx3 = rx2.resubscribe();
    EXPECT_EQ(rx3.len(), 0u);
    { auto a = std::move(rx1), b = std::move(rx2), c = std::move(rx3); }
    EXPECT_EQ(tx.receiver_count(), 0u);
    // With no receiver left the item is handed back instead of being stored, so the later
    // subscriber sees 4 and not 3.
    auto r = tx.send(3);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().value, 3);
    auto rx4 = tx.subscribe();  // a new receiver can come at any time
    EXPECT_TRUE(tx.send(4).has_value());
    EXPECT_EQ(drain(rx4), "4 empty");
}

// Full: the next send would overwrite an item some receiver has not read; reading it, or the
// receiver leaving, makes room.
TEST(Broadcast, FullWhenTheNextSendWouldOverwriteAnUnreadItem) {
    auto [tx, rx1] = rt::broadcast::channel<int>(4);
    auto rx2 = tx.subscribe();
    // Three of the four slots are taken, so one more send overwrites nothing.
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(tx.send(k).has_value());
    EXPECT_FALSE(tx.full());
    ASSERT_TRUE(tx.send(3).has_value());
    EXPECT_TRUE(tx.full());
    // The slowest receiver decides: rx1 has moved past item 0, but the slot is not free until rx2
    // has read it as well.
    ASSERT_TRUE(rx1.try_recv().has_value());
    EXPECT_TRUE(tx.full()) << "rx2 has not read the oldest yet";
    ASSERT_TRUE(rx2.try_recv().has_value());
    EXPECT_FALSE(tx.full());
    // Item 4 takes the slot of item 0, which both have read. Each receiver now has 1 to 4 unread,
    // so the channel is full again.
    ASSERT_TRUE(tx.send(4).has_value());
    EXPECT_TRUE(tx.full());
    { auto gone = std::move(rx2); }
    EXPECT_TRUE(tx.full()) << "rx1 still has four unread";
    EXPECT_EQ(drain(rx1), "1 2 3 4 empty");
    EXPECT_FALSE(tx.full());
}

TEST(Broadcast, ItemsAreSharedAndReleasedOnceEveryReceiverHasThem) {
    auto [tx, rx1] = rt::broadcast::channel<Sample>(4);
    auto rx2 = tx.subscribe();
    auto s = sample(7);
    // Watches the buffer without keeping it alive.
    std::weak_ptr<const std::vector<std::uint8_t>> w = s;
    const auto* data = s->data();
    // Moving s in leaves the test without a reference of its own, so the buffer's lifetime depends
    // on the channel and on what the receivers hand out.
    ASSERT_TRUE(tx.send(std::move(s)).has_value());
    auto a = rx1.try_recv();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ((*a)->data(), data);  // same buffer, not a copy
    // Drops the copy that rx1 received; what still keeps the buffer alive is the channel's own
    // reference.
    a->reset();
    EXPECT_FALSE(w.expired());  // rx2 has not read it yet
    { auto gone = std::move(rx2); }  // leaving counts rx2 out
    EXPECT_TRUE(w.expired());
}

// Counts wakes.
struct WakeCount final : rt::WakeTarget {
    std::atomic<int> n{0};
    void wake() noexcept override { n.fetch_add(1); }
};

// Sends with a wake batch leave waiting receivers asleep until the batch is flushed; each is then
// woken once and finds every item, in order.
TEST(Broadcast, BatchedSendsWakeEachWaitingReceiverOnceOnFlush) {
    auto [tx, rx1] = rt::broadcast::channel<int>(8);
    auto rx2 = tx.subscribe();
    auto w1 = std::make_shared<WakeCount>(), w2 = std::make_shared<WakeCount>();
    // One context for each receiver, so that the wakes can be told apart.
    rt::Context c1{rt::Waker(w1), nullptr}, c2{rt::Waker(w2), nullptr};
    auto p1 = rx1.recv();
    auto p2 = rx2.recv();
    // The first poll finds nothing and registers the waker. Both receivers must be waiting before
    // the batch starts for the counts below to mean anything.
    ASSERT_FALSE(p1.poll(c1));
    ASSERT_FALSE(p2.poll(c2));
    {
        rt::broadcast::WakeBatch batch;
        // The return value counts the receivers reached, even though none of them has been woken
        // yet.
        for (int v : {1, 2, 3}) ASSERT_EQ(tx.send(v, batch), 2u);
        EXPECT_EQ(w1->n.load() + w2->n.load(), 0);
        batch.flush();
        EXPECT_EQ(w1->n.load(), 1);
        EXPECT_EQ(w2->n.load(), 1);
        // A receiver that registers again is woken by the next batch (or when it goes).
        auto first = p1.poll(c1);
        // Two layers: the optional says that the receive is ready, and the result inside says that
        // it holds an item rather than an error.
        ASSERT_TRUE(first && *first);
        EXPECT_EQ(**first, 1);
        EXPECT_EQ(drain(rx1), "2 3 empty");
        auto again = rx1.recv();
        ASSERT_FALSE(again.poll(c1));
        // The batch can be used again after a flush. Only rx1 has registered again, so this send
        // adds a wake for w1 alone.
        ASSERT_EQ(tx.send(4, batch), 2u);
        EXPECT_EQ(w1->n.load(), 1);
    }
    EXPECT_EQ(w1->n.load(), 2);  // flushed as the batch went
    // rx2 was woken at the flush but never polled again, so all four items are still there for it.
    EXPECT_EQ(drain(rx2), "1 2 3 4 empty");
}

// A receiver woken with the channel's lock held would block on it at once: every send wakes
// after letting it go, whether one receiver waits or several, plain or batched.
TEST(Broadcast, SendersWakeWaitingReceiversAfterReleasingTheLock) {
    enum Via { Plain, Batched };
    for (Via via : {Plain, Batched}) {
        // Covers a lone waiting receiver as well as a group of three.
        for (int waiting : {1, 3}) {
            SCOPED_TRACE(std::to_string(via) + " with " + std::to_string(waiting) + " waiting");
            auto [tx, rx] = rt::broadcast::channel<int>(8);
            std::vector<rt::broadcast::Receiver<int>> rxs;
            rxs.push_back(std::move(rx));
            for (int i = 1; i < waiting; ++i) rxs.push_back(tx.subscribe());
            auto probe_tx = std::make_shared<rt::broadcast::Sender<int>>(tx);
            std::atomic<int> lock_free_in_wake{0};
            std::vector<std::shared_ptr<CountingTarget>> targets;
            std::vector<rt::broadcast::Receiver<int>::Recv> recvs;
            // Reserved up front so that push_back never relocates a receive that has already been
            // polled.
            recvs.reserve(rxs.size());
            for (auto& r : rxs) {
                auto target = std::make_shared<CountingTarget>();
                target->probe = [&] {
                    // Another thread takes the channel's lock while the wake runs; it waits if the
                    // sender still holds it (and is left to finish once the sender lets go).
                    auto took = std::make_shared<std::promise<void>>();
                    auto done = took->get_future();
                    std::thread t([probe_tx, took] {
                        (void)probe_tx->receiver_count();
                        took->set_value();
                    });
                    const bool free = done.wait_for(10s) == std::future_status::ready;
                    if (free) {
                        // Counts the wakes during which another thread could take the lock. The
                        // total must equal the number of receivers, so one bad wake among three is
                        // enough to fail the test.
                        ++lock_free_in_wake;
                        t.join();
                    } else {
                        t.detach();
                    }
                };
                targets.push_back(target);
                recvs.push_back(r.recv());
                rt::Context cx(rt::Waker(target), nullptr);
                ASSERT_FALSE(recvs.back().poll(cx));
            }
            if (via == Plain) {
                ASSERT_EQ(tx.send(7), static_cast<std::size_t>(waiting));
            } else {
                // Declared in this block so that the batch is destroyed, and with that flushed,
                // before the wake counts are checked.
                rt::broadcast::WakeBatch batch;
                ASSERT_EQ(tx.send(7, batch), static_cast<std::size_t>(waiting));
            }
            for (auto& t : targets) EXPECT_EQ(t->wakes.load(), 1);
            EXPECT_EQ(lock_free_in_wake.load(), waiting);
            // Each woken receive takes the item.
            for (std::size_t i = 0; i < recvs.size(); ++i) {
                // The same Recv object is polled again with its own target, as an executor would
                // do after the wake.
                rt::Context cx(rt::Waker(targets[i]), nullptr);
                auto got = recvs[i].poll(cx);
                ASSERT_TRUE(got && *got);
                EXPECT_EQ(**got, 7);
            }
        }
    }
}

TEST(Broadcast, TasksReceiveEverySampleAcrossThreads) {
    auto rt = rt::Runtime::multi_thread("bcast", 4);
    auto [tx, rx0] = rt::broadcast::channel<int>(1024);
    constexpr int kN = 5000;
    // The receiver is moved into the coroutine frame, so it lives exactly as long as the reader
    // task.
    auto reader = [](rt::broadcast::Receiver<int> rx) -> rt::Task<std::string> {
        long sum = 0, lagged = 0, count = 0;
        for (;;) {
            auto r = co_await rx.recv();
            if (r) { sum += *r; ++count; continue; }
            // A lag carries the number of items skipped. Adding it keeps count + lagged equal to
            // the number sent, and reading then goes on.
            if (r.error().is_lagged()) { lagged += r.error().lagged; continue; }
            break;
        }
        // Without a lag the text is "5000 12497500", the count and the sum of 0 to 4999. With one
        // it is "5000 lagged", since the sum would then depend on timing.
        co_return std::to_string(count + lagged) + (lagged == 0 ? " " + std::to_string(sum) : std::string(" lagged"));
    };
    std::vector<rt::JoinHandle<std::string>> hs;
    // All four subscribe before the first send, so each has to account for every item.
    for (int i = 0; i < 4; ++i) hs.push_back(rt.spawn(reader(tx.subscribe())));
    { auto gone = std::move(rx0); }
    for (int i = 0; i < kN; ++i) {
        (void)tx.send(i);
        // Pauses after every 512 sends, half the capacity, to let the readers catch up. A slow
        // reader may still lag, which the accounting allows for.
        if (i % 512 == 511) std::this_thread::sleep_for(1ms);  // keep within capacity mostly
    }
    { auto gone = std::move(tx); }
    // The readers stop at the close, so the sender has to be gone before they are joined.
    for (auto& h : hs) {
        auto r = h.join_blocking();
        ASSERT_TRUE(r.has_value());
        // Every item is either delivered or counted as lagged; nothing vanishes.
        EXPECT_EQ(r->substr(0, r->find(' ')), std::to_string(kN));
    }
}

// A receiver that only polls (try_recv on a thread of its own, as a Python recv() loop does) sees
// every item in order, then the close once the last sender has gone, never an early close or a
// gap, whatever the sender's pace.
TEST(Broadcast, APollingReceiverSeesEveryItemThenTheClose) {
    constexpr int kN = 20000;
    // The capacity asked for covers all the items and is rounded up to 32768, so nothing can be
    // overwritten and any lag is an error.
    auto [tx, rx] = rt::broadcast::channel<int>(kN);
    std::string got;
    std::thread reader([&rx = rx, &got] {
        int next = 0;
        for (;;) {
            auto r = rx.try_recv();
            if (r) {
                if (*r != next) got += "item " + std::to_string(*r) + " at " + std::to_string(next) + "; ";
                // Follows the item actually received, so one gap is recorded once instead of at
                // every later item.
                next = *r + 1;
                continue;
            }
            // Spins without waiting, so try_recv meets the channel at many different moments of
            // the sends and of the close.
            if (r.error().kind == rt::broadcast::TryRecvError::Empty) continue;
            got += r.error().kind == rt::broadcast::TryRecvError::Closed ? "closed after " + std::to_string(next)
                                                                         : std::string("lagged");
            return;
        }
    });
    for (int i = 0; i < kN; ++i) {
        (void)tx.send(i);
        if (i % 1000 == 999) std::this_thread::yield();
    }
    { auto gone = std::move(tx); }
    // The reader thread writes got, so it may be read only after the join.
    reader.join();
    EXPECT_EQ(got, "closed after " + std::to_string(kN));
}

// --- watch ------------------------------------------------------------------------------------

TEST(Watch, LatestValueAndChangeNotification) {
    auto [tx, rx] = rt::watch::channel<int>(0);
    // The fallback is the opposite of what is expected, so an error result fails the check as
    // well.
    EXPECT_EQ(rx.has_changed().value_or(true), false);  // the initial value counts as seen
    EXPECT_TRUE(tx.send(1).has_value());
    EXPECT_TRUE(tx.send(2).has_value());
    EXPECT_TRUE(rx.has_changed().value_or(false));
    EXPECT_TRUE(rt::wait(rx.changed()).has_value());  // several sends, one change
    // changed() has already marked this value as seen, so the next wait finds nothing new.
    EXPECT_EQ(rx.borrow(), 2);
    EXPECT_FALSE(rt::wait_for(rx.changed(), 5ms).has_value());  // nothing new
    auto rx2 = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    // Returns the value it replaced, which is the 2 sent earlier.
    EXPECT_EQ(tx.send_replace(3), 2);
    // Reads the value and marks it as seen for rx2 only; rx still has the 3 to be told about after
    // the sender goes.
    EXPECT_EQ(rx2.borrow_and_update(), 3);
    EXPECT_EQ(rx2.has_changed().value_or(true), false);
    { auto gone = std::move(tx); }
    EXPECT_TRUE(rt::wait(rx.changed()).has_value());   // the last value is still reported
    EXPECT_FALSE(rt::wait(rx.changed()).has_value());  // then: sender gone
}

TEST(Watch, SendWithoutReceiversHandsTheValueBack) {
    auto [tx, rx] = rt::watch::channel<std::string>("a");
    { auto gone = std::move(rx); }
    auto r = tx.send("b");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "b");
    // The old value returned is "a", so the refused send did not store "b". Unlike send, this call
    // stores the new value even with no receiver.
    EXPECT_EQ(tx.send_replace("c"), "a");
    EXPECT_EQ(tx.borrow(), "c");
}

TEST(Watch, WakesAWaitingTask) {
    auto rt = rt::Runtime::multi_thread("watch", 1);
    auto [tx, rx] = rt::watch::channel<int>(0);
    auto body = [](rt::watch::Receiver<int> r) -> rt::Task<int> {
        // Fast sends may merge into one change, so the loop tests for 3 or more instead of
        // counting changes. If the task starts only after all three sends, it still sees a change
        // and finds 3.
        while ((co_await r.changed()).has_value()) {
            if (r.borrow() >= 3) co_return r.borrow();
        }
        // Reached only if the sender goes before 3 is seen. Here tx outlives the join, so -1 would
        // mean a lost update.
        co_return -1;
    };
    auto h = rt.spawn(body(std::move(rx)));
    for (int i = 1; i <= 3; ++i) {
        std::this_thread::sleep_for(2ms);
        tx.send_replace(i);
    }
    EXPECT_EQ(h.join_blocking().value_or(0), 3);
}
