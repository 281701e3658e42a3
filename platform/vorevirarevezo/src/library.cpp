// The stand-in library: protocol handler, latch, glove and log, all over the simulated bus.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

#include "vorevirarevezo/sim.hpp"
#include "vorevirarevezo/vorevirarevezo.hpp"

namespace vedozuvicpp {

namespace {

// Simulates the device library in memory: handlers and gloves find their device in one
// process-wide registry and then keep a shared reference to it. Async requests pass through a
// queue to a worker thread, which reads or writes the hand's object map, fills the cache and runs
// the callback. Realtime ticks come from a second thread or from SimHand::step, and move the
// joints towards their targets. Glove frames travel from emit through a shared stream to a
// streaming thread. Where locks nest, a handler's rt_mu comes before the hand's mu_, and a glove
// device's mu_ before its stream's lock.
struct Bus {
    // Guards the two device lists and the log. The flags below are atomics because the realtime
    // and streaming threads read them without this lock.
    std::mutex mu;
    std::vector<std::shared_ptr<sim::SimHand>> hands;
    std::vector<std::shared_ptr<sim::SimGlove>> gloves;
    std::vector<sim::LogRecord> log;
    std::atomic<bool> realtime_auto{true};
    // false: a library that neither joins its streaming thread on stop nor holds its lock across
    // a realtime step (what the real library may do; the bridge must not rely on either).
    std::atomic<bool> synchronised{true};
    // Glove frames wait before their callback while set; `held` counts the waiting ones.
    std::atomic<bool> hold_glove_delivery{false};
    std::atomic<int> held_glove_deliveries{0};
};

// Never destroyed: library threads may still log while static destructors run.
Bus& bus() {
    // A function-local static is initialised exactly once, even when several threads make the
    // first call together.
    static Bus* b = new Bus;
    return *b;
}

}  // namespace

// ---------------------------------------------------------------- data, logging, latch

std::size_t data::FirmwareVersionData::string_length() const {
    // 32 bytes are enough: the longest text, "255.255.255--128", has 16 characters plus the
    // terminating zero.
    char buf[32];
    write_to_string(buf);
    return std::strlen(buf);
}

// The caller's buffer must hold string_length() + 1 bytes. Version 3, 2, 0 with tag 'B' gives
// "3.2.0-B", tag 5 gives "3.2.0-5", and tag 0 gives just "3.2.0".
void data::FirmwareVersionData::write_to_string(char* buffer) const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (tag != 0) {
        // std::isalnum is undefined for negative values other than EOF, so the signed tag goes
        // through unsigned char first.
        const auto c = static_cast<unsigned char>(tag);
        s += "-";
        if (std::isalnum(c)) s += static_cast<char>(c);
        else s += std::to_string(static_cast<int>(tag));
    }
    std::memcpy(buffer, s.c_str(), s.size() + 1);
}

// The text is copied by length, so it needs no terminating zero and may be released after the
// call.
void logging::log(int level, const char* text, std::size_t length) {
    auto& b = bus();
    std::lock_guard l(b.mu);
    b.log.push_back({level, std::string(text, length)});
}

void device::Latch::count_up() {
    std::lock_guard l(mu_);
    ++pending_;
}

// Wakes the waiters only when the last outstanding request completes. The notification happens
// under mu_, so a waiter that destroys the latch as soon as it returns cannot do so before
// notify_all is done.
void device::Latch::count_down(bool ok) {
    std::lock_guard l(mu_);
    if (!ok) ++failed_;
    // The pending_ > 0 test keeps the unsigned count from wrapping to a huge value, which would
    // leave later waiters blocked.
    if (pending_ > 0 && --pending_ == 0) cv_.notify_all();
}

// Returns at once when nothing is pending, otherwise blocks without a time limit. Reading the
// failure count also clears it, so the latch can serve another batch: two failures in five
// requests return 2, and the next batch starts from 0.
std::size_t device::Latch::try_wait_internal() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return pending_ == 0; });
    return std::exchange(failed_, 0);
}

// ---------------------------------------------------------------- protocol handler

struct protocol::Handler::Impl : std::enable_shared_from_this<Impl> {
    struct Pending {
        bool write;
        std::uint16_t id;
        Buffer8 value;
        std::uint64_t timeout_ns;
        Callback cb;
        Buffer8 ctx;
    };

    // The hand's open_ref_ points back at this object while the handler is open, so the two own
    // each other until ~Handler clears that reference.
    std::shared_ptr<sim::SimHand> hand;
    std::vector<std::optional<StorageInfo>> table;
    // One word per storage id, atomic so that get() needs no lock while the worker stores. An
    // entry is 0 until its first successful request, and a failed request leaves the old value in
    // place.
    std::unique_ptr<std::atomic<Buffer8>[]> cache;
    // Once set, init_storage_info refuses changes, so the worker can read the table while it runs.
    std::atomic<bool> started{false};

    std::mutex qmu;
    std::condition_variable qcv;
    std::deque<Pending> queue;
    bool stopping = false;
    std::thread worker;

    // Realtime: rt_mu is held for a whole tick, so detach waits for a running step.
    std::mutex rt_mu;
    std::unique_ptr<device::IRealtimeController> controller;
    bool upstream = false;
    bool setup_done = false;
    // Used by tick() only while no controller is attached and have_direct is set.
    device::JointValues direct_targets{};
    bool have_direct = false;
    std::atomic<bool> rt_stop{false};
    std::thread rt_thread;

    // Handles requests one at a time in queue order. The wait also ends on stopping, but the
    // thread returns only once the queue is empty, so requests already queued at shutdown are
    // still processed normally.
    void run_worker() {
        for (;;) {
            Pending p;
            {
                std::unique_lock l(qmu);
                qcv.wait(l, [&] { return stopping || !queue.empty(); });
                if (queue.empty()) return;
                p = queue.front();
                queue.pop_front();
            }
            const bool ok = process(p);
            // The callback runs after process() has filled the cache, so it can read the new value
            // with get(). No lock is held here, so it may also queue further requests.
            p.cb(p.ctx, ok);
        }
    }

    // Carries out one request under the hand's lock and reports whether it succeeded. An unknown
    // or unregistered id, a transport error, a failing object or a silent joint gives false rather
    // than an exception. The timeout is only recorded, not waited for.
    bool process(const Pending& p) {
        auto& h = *hand;
        std::lock_guard l(h.mu_);
        // The range test must come first, as it protects the table access after it.
        bool ok = p.id < table.size() && table[p.id].has_value() && h.transport_error_.empty();
        std::uint16_t index = 0;
        std::uint8_t sub = 0;
        if (ok) {
            index = table[p.id]->index();
            sub = table[p.id]->sub();
            ok = !h.fails(index, sub);
        }
        if (ok) {
            const auto k = sim::SimHand::key(index, sub);
            if (p.write) {
                h.objects_[k] = p.value;
                cache[p.id].store(p.value);
            } else {
                // Reading an object that the hand does not hold succeeds with the value 0.
                auto it = h.objects_.find(k);
                cache[p.id].store(it == h.objects_.end() ? 0 : it->second);
            }
        }
        // Failed requests are recorded too, so tests see every attempt that was processed.
        h.requests_.push_back({p.write, p.id, p.write ? p.value : 0, p.timeout_ns, ok});
        return ok;
    }

    // Requests queued before start_transmit_receive stay here until the worker starts, or until
    // shutdown() fails them.
    void enqueue(Pending p) {
        {
            std::lock_guard l(qmu);
            queue.push_back(p);
        }
        qcv.notify_one();
    }

    // One realtime cycle: take the positions, let the controller or the direct targets choose
    // where to go, then move the plant. An attached controller wins over direct targets. With
    // neither, the joints stay as they are, but the tick is still counted.
    void tick() {
        const auto actual = hand->actual_positions();
        // Starting from the current positions means that a joint the controller leaves untouched
        // is held where it is.
        device::JointValues targets = actual;
        bool have = false;
        device::IRealtimeController* unlocked = nullptr;
        {
            std::lock_guard l(rt_mu);
            if (controller) {
                // Setup runs on the ticking thread just before the first step, once per attached
                // controller, because attach clears the flag.
                if (!setup_done) {
                    controller->setup(1000.0);
                    setup_done = true;
                    // The hand's lock is taken inside rt_mu. Code that needs both must keep this
                    // order; controller_attached() avoids the reverse by releasing the hand's lock
                    // first.
                    std::lock_guard hl(hand->mu_);
                    ++hand->setup_calls_;
                    hand->setup_rate_ = 1000.0;
                }
                if (bus().synchronised.load()) controller->step(actual, targets);
                else unlocked = controller.get();
                have = true;
            } else if (have_direct) {
                targets = direct_targets;
                have = true;
            }
        }
        if (unlocked) unlocked->step(actual, targets);  // outside the lock: detach may run meanwhile
        // advance() locks the hand itself, so it has to run before the lock below is taken:
        // std::mutex is not recursive.
        if (have) hand->advance(targets);
        std::lock_guard hl(hand->mu_);
        ++hand->ticks_;
    }

    // Ticks once per millisecond against an absolute schedule, so the duration of a tick does not
    // add to the period.
    void run_realtime() {
        using clock = std::chrono::steady_clock;
        auto next = clock::now();
        while (!rt_stop.load()) {
            // In manual mode the thread only polls the flag, so a switch to automatic takes effect
            // within about 5 ms. Resetting next keeps the idle time from counting as missed ticks.
            if (!bus().realtime_auto.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                next = clock::now();
                continue;
            }
            tick();
            next += std::chrono::milliseconds(1);
            const auto now = clock::now();
            // If a tick due at 0 ms ends at 2.4 ms, next moves from 1 to 2.4 ms and the following
            // tick starts at once, with no second one owed.
            if (next < now) next = now;  // no catching up after a late tick
            std::this_thread::sleep_until(next);
        }
    }

    // Stops the realtime thread first, then lets the worker drain the queue, then drops the
    // controller. Neither join may happen while the caller holds the hand's lock, because both
    // threads need it to finish their work.
    void shutdown() {
        rt_stop.store(true);
        if (rt_thread.joinable()) rt_thread.join();
        {
            std::lock_guard l(qmu);
            stopping = true;
        }
        qcv.notify_all();
        if (worker.joinable()) worker.join();
        // Requests never processed complete as failed, so no caller waits forever.
        for (auto& p : queue) p.cb(p.ctx, false);
        queue.clear();
        // SimHand::step may still be ticking on another thread through its own reference, so the
        // controller is released under rt_mu.
        std::lock_guard l(rt_mu);
        controller.reset();
    }
};

// Finds the hand under the bus lock, then claims it under the hand's own lock. A null serial takes
// the first hand added; other ids than the hand's vendor and product find nothing.
protocol::Handler::Handler(std::uint16_t vid, std::uint16_t pid, const char* serial, std::size_t storage_count) {
    std::shared_ptr<sim::SimHand> found;
    {
        auto& b = bus();
        std::lock_guard l(b.mu);
        if (vid == sim::kVendor && pid == sim::kHandProduct) {
            for (auto& h : b.hands) {
                if (!serial || h->config().usb_serial == serial) {
                    found = h;
                    break;
                }
            }
        }
    }
    if (!found) throw std::runtime_error("LIBUSB_ERROR_NOT_FOUND: device not found");
    auto impl = std::make_shared<Impl>();
    impl->hand = found;
    impl->table.resize(storage_count);
    impl->cache = std::make_unique<std::atomic<Buffer8>[]>(storage_count);
    {
        std::lock_guard l(found->mu_);
        // Both checks throw before the claim is made, so a failed constructor frees the new Impl
        // and leaves the hand available to a later handler.
        if (!found->ctor_error_.empty()) throw std::runtime_error(found->ctor_error_);
        if (found->open_) throw std::runtime_error("LIBUSB_ERROR_BUSY: interface already claimed");
        found->open_ = impl.get();
        // Lets SimHand::step and controller_attached take a reference of their own, so the Impl
        // outlives a handler destroyed in the meantime.
        found->open_ref_ = impl;
        found->table_.clear();
    }
    impl_ = std::move(impl);
}

protocol::Handler::~Handler() {
    // Must run before the hand is locked, since the threads being joined take that same lock.
    impl_->shutdown();
    auto& h = *impl_->hand;
    std::lock_guard l(h.mu_);
    if (h.open_ == impl_.get()) {
        h.open_ = nullptr;
        // This does not destroy the Impl under the lock, as impl_ still holds a reference until
        // the destructor body has ended.
        h.open_ref_.reset();
    }
}

// Only allowed before the start and for ids below storage_count. Registering an id again replaces
// its table entry, while the hand's record keeps both registrations in order.
void protocol::Handler::init_storage_info(std::uint16_t id, StorageInfo info) {
    if (impl_->started.load()) throw std::logic_error("init_storage_info after start_transmit_receive");
    if (id >= impl_->table.size()) throw std::out_of_range("storage id out of range");
    impl_->table[id] = info;
    std::lock_guard l(impl_->hand->mu_);
    impl_->hand->table_.emplace_back(id, info);
}

void protocol::Handler::start_transmit_receive() {
    // The exchange makes repeated calls harmless: only the first one starts the threads.
    if (impl_->started.exchange(true)) return;
    // The threads can use a plain pointer because ~Handler joins them before it gives up impl_.
    auto* impl = impl_.get();
    impl->worker = std::thread([impl] { impl->run_worker(); });
    impl->rt_thread = std::thread([impl] { impl->run_realtime(); });
}

void protocol::Handler::read_async(std::uint16_t id, std::uint64_t timeout_ns, Callback callback, Buffer8 context) {
    impl_->enqueue({false, id, 0, timeout_ns, callback, context});
}

void protocol::Handler::write_async(Buffer8 value, std::uint16_t id, std::uint64_t timeout_ns, Callback callback,
                                    Buffer8 context) {
    impl_->enqueue({true, id, value, timeout_ns, callback, context});
}

// Returns the cached word without asking the device, so a fresh value needs a completed read_async
// first. An id outside the table throws, whereas an async request with such an id completes as
// failed.
protocol::Handler::Buffer8 protocol::Handler::get(std::uint16_t id) const {
    if (id >= impl_->table.size()) throw std::out_of_range("storage id out of range");
    return impl_->cache[id].load();
}

namespace {
protocol::Handler::JointMatrix to_matrix(const device::JointValues& v) {
    protocol::Handler::JointMatrix m;
    // Flat index 7 becomes row 1, column 3: finger first, then joint.
    for (int i = 0; i < 20; ++i) m[i / 4][i % 4] = v[i];
    return m;
}
}  // namespace

// Holding rt_mu means a tick sees either the old or the new set of targets, never a mixture. The
// targets stay in force for later ticks until they are replaced or detach_realtime_controller is
// called.
void protocol::Handler::realtime_set_joint_target_position(const JointMatrix& targets) {
    std::lock_guard l(impl_->rt_mu);
    for (int i = 0; i < 20; ++i) impl_->direct_targets[i] = targets[i / 4][i % 4];
    impl_->have_direct = true;
}

protocol::Handler::JointMatrix protocol::Handler::realtime_get_joint_actual_position() const {
    return to_matrix(impl_->hand->actual_positions());
}

protocol::Handler::JointMatrix protocol::Handler::realtime_get_joint_actual_effort() const {
    std::lock_guard l(impl_->hand->mu_);
    return to_matrix(impl_->hand->efforts_);
}

// Takes the controller by value, so it is destroyed if the call throws because another one is
// attached. Detach that one first.
void protocol::Handler::attach_realtime_controller(std::unique_ptr<device::IRealtimeController> controller,
                                                   bool upstream) {
    if (!controller) throw std::invalid_argument("attach_realtime_controller: null controller");
    std::lock_guard l(impl_->rt_mu);
    if (impl_->controller) throw std::logic_error("a realtime controller is already attached");
    impl_->controller = std::move(controller);
    impl_->upstream = upstream;
    impl_->setup_done = false;
}

std::unique_ptr<device::IRealtimeController> protocol::Handler::detach_realtime_controller() {
    std::lock_guard l(impl_->rt_mu);
    // Without this, targets set before or during the controller's time would take over on the next
    // tick and move the joints. They must be set again after a detach.
    impl_->have_direct = false;
    // Moving leaves the member null, so the next tick finds no controller and a second detach
    // returns null.
    return std::move(impl_->controller);
}

bool protocol::Handler::has_transport_error() const {
    std::lock_guard l(impl_->hand->mu_);
    return !impl_->hand->transport_error_.empty();
}

void protocol::Handler::throw_if_transport_error() const {
    std::string e;
    {
        std::lock_guard l(impl_->hand->mu_);
        e = impl_->hand->transport_error_;
    }
    if (!e.empty()) throw std::runtime_error(e);
}

// ---------------------------------------------------------------- simulated hand

sim::SimHand::SimHand(HandConfig cfg) : config_(std::move(cfg)) {
    responding_.fill(true);
    positions_ = config_.positions;
    // A float sits in the low four bytes of the word with the upper half zero; a double fills all
    // eight.
    auto f32 = [](float v) { return std::uint64_t{std::bit_cast<std::uint32_t>(v)}; };
    auto f64 = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    objects_[key(0x5090, 0)] = config_.handedness;
    objects_[key(0x5201, 1)] = config_.hand_firmware.to_word();
    objects_[key(0x5201, 2)] = 0;
    objects_[key(0x5201, 3)] = config_.system_firmware.to_word();
    char sn[24] = {};
    // Copies at most 24 bytes; a shorter serial number is padded with zeros and a longer one is
    // cut off.
    std::memcpy(sn, config_.product_sn.data(), std::min<std::size_t>(24, config_.product_sn.size()));
    for (int i = 0; i < 6; ++i) {
        std::uint32_t w = 0;
        // Packs four characters per word, first one in the low byte: "KH20" becomes 0x3032484B.
        // The six words go to sub-indices 1 to 6.
        for (int b = 0; b < 4; ++b) w |= std::uint32_t{static_cast<unsigned char>(sn[4 * i + b])} << (8 * b);
        objects_[key(0x5202, static_cast<std::uint8_t>(i + 1))] = w;
    }
    objects_[key(0x520A, 0x09)] = f32(config_.temperature);
    objects_[key(0x520A, 0x0A)] = f32(config_.input_voltage);
    for (int f = 0; f < 5; ++f) {
        for (int j = 0; j < 4; ++j) {
            const int n = 4 * f + j;
            objects_[key(joint_index(f, j, 0x01), 0x01)] = config_.joint_firmware[n].to_word();
            objects_[key(joint_index(f, j, 0x0B), 0x08)] = config_.bus_voltage[n];
            objects_[key(joint_index(f, j, 0x0B), 0x09)] = config_.joint_temperature[n];
            objects_[key(joint_index(f, j, 0x3F), 0x00)] = config_.error_code[n];
            objects_[key(joint_index(f, j, 0x40), 0x00)] = 0;
            objects_[key(joint_index(f, j, 0x64), 0x00)] = f64(positions_[n]);
            // The first joint of fingers 1 to 4 keeps its limits under swapped sub-indices.
            const bool swapped = j == 0 && f > 0;
            // For finger 0, joint 0 the upper limit is at index 0x200E, sub 0x1B; for finger 1,
            // joint 0 it is at 0x280E, sub 0x1C.
            objects_[key(joint_index(f, j, 0x0E), swapped ? 0x1C : 0x1B)] = f64(config_.upper_limits[n]);
            objects_[key(joint_index(f, j, 0x0E), swapped ? 0x1B : 0x1C)] = f64(config_.lower_limits[n]);
        }
    }
}

std::uint64_t sim::SimHand::object(std::uint16_t index, std::uint8_t sub) const {
    std::lock_guard l(mu_);
    auto it = objects_.find(key(index, sub));
    return it == objects_.end() ? 0 : it->second;
}

void sim::SimHand::set_object(std::uint16_t index, std::uint8_t sub, std::uint64_t value) {
    std::lock_guard l(mu_);
    objects_[key(index, sub)] = value;
    // Writing a joint's position object also moves the plant; otherwise the next advance() would
    // overwrite it from the old position. Index 0x2964 gives finger 1, joint 1, so flat joint 5.
    if (index >= 0x2000 && index < 0x4800 && (index & 0xFF) == 0x64 && sub == 0) {
        const int f = (index - 0x2000) / 0x800, j = ((index - 0x2000) % 0x800) / 0x100;
        positions_[4 * f + j] = std::bit_cast<double>(value);
    }
}

// Takes no lock because process() already holds mu_. An object fails if it was marked itself or if
// it belongs to a joint that is not responding.
bool sim::SimHand::fails(std::uint16_t index, std::uint8_t sub) const {
    if (failing_.count(key(index, sub))) return true;
    if (index >= 0x2000 && index < 0x4800) {
        const int f = (index - 0x2000) / 0x800, j = ((index - 0x2000) % 0x800) / 0x100;
        return !responding_[4 * f + j];
    }
    return false;
}

void sim::SimHand::set_joint_responding(int flat_joint, bool responding) {
    std::lock_guard l(mu_);
    // at() throws std::out_of_range for a bad joint number; a negative one becomes a huge index
    // and is rejected as well.
    responding_.at(static_cast<std::size_t>(flat_joint)) = responding;
}

void sim::SimHand::set_object_failing(std::uint16_t index, std::uint8_t sub, bool failing) {
    std::lock_guard l(mu_);
    if (failing) failing_.insert(key(index, sub));
    else failing_.erase(key(index, sub));
}

void sim::SimHand::set_constructor_error(std::string message) {
    std::lock_guard l(mu_);
    ctor_error_ = std::move(message);
}

void sim::SimHand::set_transport_error(std::string message) {
    std::lock_guard l(mu_);
    transport_error_ = std::move(message);
}

std::vector<sim::Request> sim::SimHand::requests() const {
    std::lock_guard l(mu_);
    return requests_;
}

std::vector<sim::Request> sim::SimHand::writes() const {
    std::lock_guard l(mu_);
    std::vector<Request> out;
    for (auto& r : requests_)
        if (r.write) out.push_back(r);
    return out;
}

void sim::SimHand::clear_requests() {
    std::lock_guard l(mu_);
    requests_.clear();
}

std::vector<std::pair<std::uint16_t, protocol::StorageInfo>> sim::SimHand::storage_table() const {
    std::lock_guard l(mu_);
    return table_;
}

bool sim::SimHand::is_open() const {
    std::lock_guard l(mu_);
    return open_ != nullptr;
}

bool sim::SimHand::controller_attached() const {
    std::shared_ptr<protocol::Handler::Impl> impl;
    {
        // The reference is copied and the hand's lock released before rt_mu is taken, because
        // tick() locks the two in the opposite order.
        std::lock_guard l(mu_);
        impl = open_ref_;
    }
    if (!impl) return false;
    std::lock_guard l(impl->rt_mu);
    return impl->controller != nullptr;
}

device::JointValues sim::SimHand::actual_positions() const {
    std::lock_guard l(mu_);
    return positions_;
}

device::JointValues sim::SimHand::last_targets() const {
    std::lock_guard l(mu_);
    return last_targets_;
}

std::size_t sim::SimHand::setup_calls() const {
    std::lock_guard l(mu_);
    return setup_calls_;
}

double sim::SimHand::setup_rate() const {
    std::lock_guard l(mu_);
    return setup_rate_;
}

std::uint64_t sim::SimHand::ticks() const {
    std::lock_guard l(mu_);
    return ticks_;
}

// Each joint covers a fixed share of its remaining distance, and its effort is twice that
// distance. With gain 0.25, position 0 and target 1, the first tick gives position 0.25 and effort
// 2, the second 0.4375 and 1.5.
void sim::SimHand::advance(const device::JointValues& targets) {
    std::lock_guard l(mu_);
    last_targets_ = targets;
    for (int n = 0; n < 20; ++n) {
        const double err = targets[n] - positions_[n];
        positions_[n] += config_.plant_gain * err;
        efforts_[n] = 2.0 * err;
        const int f = n / 4, j = n % 4;
        // Keeps the position object equal to the plant, so an async read returns the same position
        // as the realtime getters.
        objects_[key(joint_index(f, j, 0x64), 0)] = std::bit_cast<std::uint64_t>(positions_[n]);
    }
}

// Must not hold mu_ during the ticks, since tick() takes it. The copied reference keeps the Impl
// alive even if the handler is closed part-way through; the remaining ticks then run without a
// controller.
bool sim::SimHand::step(std::size_t ticks) {
    std::shared_ptr<protocol::Handler::Impl> impl;
    {
        std::lock_guard l(mu_);
        impl = open_ref_;
    }
    if (!impl) return false;
    for (std::size_t i = 0; i < ticks; ++i) impl->tick();
    return true;
}

// ---------------------------------------------------------------- glove

void sim::GloveFault::raise() const {
    switch (kind) {
        case None: break;
        case Status: throw tactile::Error(status, message.empty() ? "tactile wire status error" : message);
        case NotConnected: throw tactile::NotConnectedError();
        case ResponseTimeout: throw tactile::ResponseTimeoutError();
        case DisconnectedDuringRequest: throw tactile::DisconnectedDuringRequestError();
        case ConnectionLost: throw tactile::ConnectionLostError();
        case Logic: throw std::logic_error(message);
        case Runtime: throw std::runtime_error(message);
    }
    // Reached for None. The function is [[noreturn]], so it has to throw here too, and callers
    // test the kind first.
    throw std::logic_error("GloveFault::raise without a fault");
}

struct tactile::Glove::Impl {
    std::string serial;
    bool has_serial = false;
    std::shared_ptr<sim::SimGlove> dev;

    // What the streaming thread uses, shared with it so a thread left running (not joined)
    // still has it.
    struct Stream {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<Frame> frames;
        bool busy = false;  // a callback is running
        bool stop = false;
        FrameCallback callback;
    };
    std::shared_ptr<Stream> stream = std::make_shared<Stream>();
    std::thread thread;

    // Delivers frames one by one in the order they were pushed. The lock is released around the
    // callback, so emit() can go on queuing meanwhile.
    static void run(std::shared_ptr<Stream> s) {
        std::unique_lock l(s->mu);
        for (;;) {
            s->cv.wait(l, [&] { return s->stop || !s->frames.empty(); });
            // Stop is checked before the queue, so frames still waiting at that point are dropped.
            if (s->stop) return;
            Frame f = s->frames.front();
            s->frames.pop_front();
            // Set under the same lock as the pop, so idle() cannot report true between taking the
            // frame and finishing its callback.
            s->busy = true;
            l.unlock();
            if (bus().hold_glove_delivery.load()) {
                // A held frame still counts as busy, and it is delivered after release even if a
                // stop was requested. In synchronised mode stop_thread() therefore waits until the
                // hold is lifted.
                bus().held_glove_deliveries.fetch_add(1);
                while (bus().hold_glove_delivery.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                bus().held_glove_deliveries.fetch_sub(1);
            }
            s->callback(f);
            l.lock();
            s->busy = false;
        }
    }
    bool idle() {
        std::lock_guard l(stream->mu);
        return stream->frames.empty() && !stream->busy;
    }
    void push(const Frame& f) {
        {
            std::lock_guard l(stream->mu);
            stream->frames.push_back(f);
        }
        stream->cv.notify_one();
    }
    // In synchronised mode this must not be called from the frame callback, since a thread cannot
    // join itself.
    void stop_thread() {
        auto s = stream;
        {
            std::lock_guard l(s->mu);
            s->stop = true;
        }
        s->cv.notify_all();
        if (thread.joinable()) {
            if (bus().synchronised.load()) {
                thread.join();
            } else {
                thread.detach();  // a callback may still be running after this returns
                // The detached thread keeps the old stream, whose stop flag ends it after its
                // current callback. A new stream lets a later start begin without sharing that
                // state.
                stream = std::make_shared<Stream>();
                return;
            }
        }
        // No lock is needed here, because the streaming thread has ended or was never started.
        s->frames.clear();
        s->callback = nullptr;
    }
    // Copies the fault under the device's lock and raises it after the lock is released.
    void check_fault() {
        sim::GloveFault f;
        {
            std::lock_guard l(dev->mu_);
            f = dev->fault_;
        }
        if (f.kind != sim::GloveFault::None) f.raise();
    }
    void detach_from_device() {
        if (!dev) return;
        std::lock_guard l(dev->mu_);
        // Clears the pointer only if it is this glove's, so another Glove streaming from the same
        // device is left alone.
        if (dev->streaming_ == this) dev->streaming_ = nullptr;
    }
};

tactile::Glove::Glove(const char* serial) : impl_(std::make_unique<Impl>()) {
    if (serial) {
        impl_->serial = serial;
        impl_->has_serial = true;
    }
}

tactile::Glove::~Glove() {
    // Unregistering comes first: emit() and wait_delivered() use the raw pointer under the
    // device's lock, so afterwards neither can reach this Impl while it is torn down.
    impl_->detach_from_device();
    impl_->stop_thread();
}

// Returns false when no glove matches or the configured result is false; a configured fault is
// thrown before that result is looked at. Only success sets dev, which the other calls need to
// avoid NotConnectedError.
bool tactile::Glove::connect() {
    std::vector<std::shared_ptr<sim::SimGlove>> all;
    {
        auto& b = bus();
        std::lock_guard l(b.mu);
        all = b.gloves;
    }
    std::shared_ptr<sim::SimGlove> found;
    if (impl_->has_serial) {
        // There is no break, so if several gloves share the serial, the last one added is used.
        for (auto& g : all)
            if (g->config().serial == impl_->serial) found = g;
    } else if (all.size() > 1) {
        std::string names;
        for (auto& g : all) names += (names.empty() ? "" : ", ") + g->config().serial;
        throw std::runtime_error("multiple gloves found, specify a serial number: " + names);
    } else if (!all.empty()) {
        found = all.front();
    }
    if (!found) return false;
    sim::GloveFault fault;
    bool ok;
    {
        std::lock_guard l(found->mu_);
        fault = found->connect_fault_;
        ok = found->connect_ok_;
    }
    if (fault.kind != sim::GloveFault::None) fault.raise();
    if (!ok) return false;
    impl_->dev = found;
    return true;
}

void tactile::Glove::start_streaming(FrameCallback callback) {
    if (!impl_->dev) throw NotConnectedError();
    sim::GloveFault fault;
    {
        std::lock_guard l(impl_->dev->mu_);
        // Counted before the checks below, so start_calls() includes attempts that throw.
        ++impl_->dev->start_calls_;
        fault = impl_->dev->start_fault_;
    }
    if (fault.kind != sim::GloveFault::None) fault.raise();
    if (impl_->thread.joinable()) throw std::logic_error("tactile glove already streaming");
    // Callback and stop flag are set before the thread exists, so it sees both without locking.
    // The flag may still be set from an earlier stop.
    impl_->stream->callback = std::move(callback);
    impl_->stream->stop = false;
    impl_->thread = std::thread([s = impl_->stream] { Impl::run(s); });
    std::lock_guard l(impl_->dev->mu_);
    // Registered last: frames emitted before this point are dropped.
    impl_->dev->streaming_ = impl_.get();
}

void tactile::Glove::stop_streaming() {
    if (!impl_->dev) throw NotConnectedError();
    {
        std::lock_guard l(impl_->dev->mu_);
        ++impl_->dev->stop_calls_;
    }
    // A pending fault is thrown before anything is stopped, so streaming goes on and the call can
    // be repeated once the fault is cleared. The call has been counted by then.
    impl_->check_fault();
    impl_->detach_from_device();
    impl_->stop_thread();
}

tactile::DeviceInfo tactile::Glove::get_device_info() {
    if (!impl_->dev) throw NotConnectedError();
    impl_->check_fault();
    return impl_->dev->config().info;
}

std::uint8_t tactile::Glove::get_handedness() {
    if (!impl_->dev) throw NotConnectedError();
    impl_->check_fault();
    return impl_->dev->config().handedness;
}

tactile::Diagnostics tactile::Glove::get_diagnostics() {
    if (!impl_->dev) throw NotConnectedError();
    impl_->check_fault();
    return impl_->dev->config().diagnostics;
}

void sim::SimGlove::set_connect_result(bool ok) {
    std::lock_guard l(mu_);
    connect_ok_ = ok;
}
void sim::SimGlove::set_connect_fault(GloveFault f) {
    std::lock_guard l(mu_);
    connect_fault_ = std::move(f);
}
void sim::SimGlove::set_fault(GloveFault f) {
    std::lock_guard l(mu_);
    fault_ = std::move(f);
}
void sim::SimGlove::set_start_fault(GloveFault f) {
    std::lock_guard l(mu_);
    start_fault_ = std::move(f);
}

void sim::SimGlove::emit(const tactile::Frame& frame) {
    // Held across the push, so the glove cannot unregister and be destroyed while its pointer is
    // in use.
    std::lock_guard l(mu_);
    if (!streaming_) return;
    streaming_->push(frame);
}

// Polls every millisecond and releases the lock between checks so that emit() and stop can
// proceed. Also returns true when nothing is streaming. The state is checked before the deadline,
// so even a zero timeout gets one look.
bool sim::SimGlove::wait_delivered(std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard l(mu_);
            if (!streaming_ || streaming_->idle()) return true;
        }
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool sim::SimGlove::streaming() const {
    std::lock_guard l(mu_);
    return streaming_ != nullptr;
}
std::size_t sim::SimGlove::start_calls() const {
    std::lock_guard l(mu_);
    return start_calls_;
}
std::size_t sim::SimGlove::stop_calls() const {
    std::lock_guard l(mu_);
    return stop_calls_;
}

// ---------------------------------------------------------------- bus

void sim::reset() {
    auto& b = bus();
    std::lock_guard l(b.mu);
    b.hands.clear();
    b.gloves.clear();
    b.log.clear();
    b.realtime_auto.store(false);
    b.synchronised.store(true);
    // Frames being held go on to their callbacks, and each waiting thread lowers the held count
    // itself, so the count is not reset here.
    b.hold_glove_delivery.store(false);
}

std::shared_ptr<sim::SimHand> sim::add_hand(HandConfig cfg) {
    auto h = std::make_shared<SimHand>(std::move(cfg));
    auto& b = bus();
    std::lock_guard l(b.mu);
    b.hands.push_back(h);
    return h;
}

std::shared_ptr<sim::SimGlove> sim::add_glove(GloveConfig cfg) {
    auto g = std::make_shared<SimGlove>(std::move(cfg));
    auto& b = bus();
    std::lock_guard l(b.mu);
    b.gloves.push_back(g);
    return g;
}

// Hides the hand from later opens and listings only; a handler that has it open goes on working.
void sim::remove_hand(const std::shared_ptr<SimHand>& hand) {
    auto& b = bus();
    std::lock_guard l(b.mu);
    std::erase(b.hands, hand);
}

void sim::remove_glove(const std::shared_ptr<SimGlove>& glove) {
    auto& b = bus();
    std::lock_guard l(b.mu);
    std::erase(b.gloves, glove);
}

std::vector<sim::UsbDevice> sim::usb_devices() {
    auto& b = bus();
    std::lock_guard l(b.mu);
    std::vector<UsbDevice> out;
    for (auto& h : b.hands) {
        const auto& s = h->config();
        out.push_back({kVendor, kHandProduct, s.bus, s.address, s.usb_openable, s.usb_serial});
    }
    for (auto& g : b.gloves) {
        const auto& s = g->config();
        out.push_back({kVendor, kGloveProduct, s.bus, s.address, s.usb_openable, s.serial});
    }
    return out;
}

void sim::set_realtime_auto(bool on) { bus().realtime_auto.store(on); }
void sim::set_synchronised(bool on) { bus().synchronised.store(on); }
void sim::set_glove_delivery_held(bool on) { bus().hold_glove_delivery.store(on); }
int sim::held_glove_deliveries() { return bus().held_glove_deliveries.load(); }

std::vector<sim::LogRecord> sim::log_records() {
    auto& b = bus();
    std::lock_guard l(b.mu);
    return b.log;
}

void sim::clear_log() {
    auto& b = bus();
    std::lock_guard l(b.mu);
    b.log.clear();
}

}  // namespace vedozuvicpp
