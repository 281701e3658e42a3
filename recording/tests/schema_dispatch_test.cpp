// The recording frame sources over a native device: every recordable type's frame is its JSON
// payload encoding, and the refusals and endings a channel recorder relies on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>

#include "forwarder.hpp"
#include "kova/client/capability.hpp"
#include "kova/client/encode.hpp"
#include "kova/core/schemas.hpp"
#include "kova/recording/engine.hpp"
#include "kova/recording/schema_dispatch.hpp"
#include "kova/rt/runtime.hpp"
#include "kova/rt/time.hpp"
#include "kova/sdk/device.hpp"
#include "kova/testing/held_runtime.hpp"
#include "test_backend.hpp"

namespace kova::recording {
namespace {

namespace schemas = core::schemas;

struct LogLine {
    client::LogLevel level;
    std::string target, text;
};
std::mutex g_log_mu;
std::vector<LogLine> g_log;
void capture(client::LogLevel l, std::string_view target, std::string_view text) {
    std::lock_guard lk(g_log_mu);
    g_log.push_back({l, std::string(target), std::string(text)});
}
std::vector<LogLine> take_log() {
    std::lock_guard lk(g_log_mu);
    return std::exchange(g_log, {});
}

std::string topic_of(std::uint16_t id) { return client::format("s{:04x}", id); }

client::Capability table() {
    client::NodeType t{1, {}};
    std::uint16_t rid = 1;
    for (const auto& info : schemas::kCatalogue)
        t.resources.push_back({topic_of(info.schema_id), rid++, info.schema_id, client::kAccessSub, 2, false});
    t.resources.push_back({"le/joint", rid++, 0x0116, client::kAccessSub, 2, false});
    t.resources.push_back({"le/bytes", rid++, 0x0011, client::kAccessSub, 2, false});
    auto cap = client::build_capability({t}, {{"", 0, 1}});
    for (auto& r : cap.resource_list)
        if (r.path.starts_with("le/")) r.encoding = client::PayloadEncoding::LeBytes;
    return cap;
}

std::string text_of(const FrameBytes& f) { return std::string(f.begin(), f.end()); }

class SchemaDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        sdk::test::private_home();
        client::set_log_sink(&capture, client::LogLevel::Warn);
        backend_ = std::make_shared<sdk::test::CountingBackend>();
        sn_ = "REC-" + std::to_string(++serial_);
        client::DiscoveredDevice d{"native", sn_, std::nullopt, client::TransportType::CppNative};
        device_ = sdk::device_new(std::make_shared<client::DeviceHandle>(
            std::static_pointer_cast<client::CppNativeBackend>(backend_), "dev-" + sn_, sn_, d, std::nullopt, table()));
        take_log();
    }
    void TearDown() override {
        sdk::unregister_device(sn_);
        client::set_log_sink(nullptr);
    }

    FrameSource open(std::uint16_t id, const std::string& path, LossCounter lost = {}) {
        auto fn = create_device_recording_subscription(device_, id, path, lost);
        EXPECT_TRUE(fn) << fn.error().text();
        return std::move(*fn);
    }
    void send(const std::string& topic, std::vector<std::uint8_t> bytes) {
        ASSERT_TRUE(backend_->send(topic, sdk::test::sample(std::move(bytes))));
    }
    template <class T>
    void send_value(const T& v) {
        auto bytes = client::encode_payload<T>(v, 0);
        ASSERT_TRUE(bytes);
        send(topic_of(client::schema_id_of<T>()), std::move(*bytes));
    }
    FrameResult read(FrameSource& fn) { return *runtime_.block_on(fn.next()); }
    // One device-scope channel of this device, on the topic of `id`.
    RecordingConfig one_channel(std::uint16_t id) const {
        RecordingConfig cfg;
        ChannelSpec c;
        c.topic = sn_ + "/" + topic_of(id);
        c.path = topic_of(id);
        c.device_sn = sn_;
        c.scope = ChannelScope::Device;
        c.schema_id = id;
        cfg.channels = {c};
        return cfg;
    }
    SubscriptionFactories device_factories() {
        SubscriptionFactories f;
        f.device = [this](std::string_view, std::uint16_t id, std::string_view p, const LossCounter& lost) {
            return create_device_recording_subscription(device_, id, p, lost);
        };
        return f;
    }
    template <class T>
    std::string frame_of(const T& v) {
        auto fn = open(client::schema_id_of<T>(), topic_of(client::schema_id_of<T>()));
        send_value(v);
        auto r = read(fn);
        if (!r || !*r) return "<no frame>";
        return text_of(**r);
    }

    static inline int serial_ = 0;
    rt::Runtime runtime_ = rt::Runtime::multi_thread("dispatch-test", 2);
    std::shared_ptr<sdk::test::CountingBackend> backend_;
    std::string sn_;
    sdk::Device device_;
};

// One pass over the catalogue: 97 recordable identifiers, each recording a sample as exactly its
// JSON payload encoding; the four others refused like any unknown identifier.
TEST_F(SchemaDispatch, EveryRecordableTypeFramesItsJsonEncoding) {
    int recordable = 0;
    for (const auto& info : schemas::kCatalogue) {
        const std::uint16_t id = info.schema_id;
        const std::string topic = topic_of(id);
        bool visited = false;
        schemas::visit_schema_id(id, [&]<class T>() {
            visited = true;
            if (!is_recordable(id)) return;
            ++recordable;
            auto fn = open(id, topic);
            T value{};
            auto postcard = client::encode_payload<T>(value, 0);
            ASSERT_TRUE(postcard) << info.name;
            send(topic, *postcard);
            auto r = read(fn);
            ASSERT_TRUE(r && *r) << info.name;
            auto expected = client::encode_payload<T>(value, 1);
            ASSERT_TRUE(expected) << info.name;
            EXPECT_EQ(text_of(**r), std::string(expected->begin(), expected->end())) << info.name;
        });
        EXPECT_TRUE(visited) << info.name;
    }
    EXPECT_EQ(recordable, 97);
    for (std::uint16_t id : kNotRecordable) EXPECT_FALSE(is_recordable(id));
}

TEST_F(SchemaDispatch, UnsupportedIdentifiersAreRefusedBeforeThePath) {
    for (std::uint16_t id : {0x0107, 0x0108, 0x0109, 0x9001, 0x0000, 0x000D, 0x014D, 0x8008, 0x8100}) {
        const std::string want = client::format("unsupported schema: 0x{:04X}", id);
        for (const std::string path : {topic_of(0x0116), std::string()}) {
            auto d = create_device_recording_subscription(device_, id, path);
            ASSERT_FALSE(d);
            EXPECT_EQ(d.error().text(), want);
            auto g = create_global_recording_subscription(id, path);
            ASSERT_FALSE(g);
            EXPECT_EQ(g.error().text(), want);
        }
        auto log = take_log();
        ASSERT_EQ(log.size(), 4u);
        EXPECT_EQ(log[0].target, kSchemaDispatchLog);
        EXPECT_EQ(log[0].level, client::LogLevel::Error);
        EXPECT_EQ(log[0].text, client::format("Unsupported schema ID for recording subscription schema_id={}", id));
        EXPECT_EQ(log[1].text, client::format("Unsupported schema ID for global recording subscription schema_id={}", id));
    }
    EXPECT_TRUE(is_recordable(0x014C));
    EXPECT_TRUE(is_recordable(0x8007));
    EXPECT_TRUE(is_recordable(0x8101));
}

TEST_F(SchemaDispatch, SubscribeFailuresBecomeEncodeErrors) {
    auto empty = create_device_recording_subscription(device_, 0x0116, "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "encode error: Invalid path format '': path cannot be empty");
    // No registered device offers a global resource (the built-in tables have none yet).
    for (auto [id, path] : std::vector<std::pair<std::uint16_t, std::string>>{
             {0x8004, "tf"}, {0x8005, "hand_joint_angles"}, {0x8004, "tf_static"}}) {
        auto g = create_global_recording_subscription(id, path);
        ASSERT_FALSE(g);
        EXPECT_EQ(g.error().text(), "encode error: Path not found: " + path);
        auto log = take_log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].target, "kova_sdk::subscription_hub");
        EXPECT_EQ(log[0].text, "subscribe_virtual_global_typed: no connected device provides resource '" + path + "'");
    }
}

// A registered glove offers "tf" and "tf_static" as global resources; its other computed
// resources are not global.
TEST_F(SchemaDispatch, GlobalResourcesOfAGlove) {
    sdk::register_device("GLOVE-GLOBAL", 1, nullptr);
    auto mismatch = create_global_recording_subscription(0x8005, "tf");
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().text(),
              "encode error: Internal error: Type mismatch for global 'tf': expected FrameTransforms, got "
              "kova_core::schemas::generated::hand_joint_angles::HandJointAngles");
    auto local = create_global_recording_subscription(0x8005, "hand_joint_angles");
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().text(), "encode error: Path not found: hand_joint_angles");
    for (const std::string path : {"/tf", "tf/", "TF"}) {
        auto r = create_global_recording_subscription(0x8004, path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "encode error: Path not found: " + path);
    }
    sdk::unregister_device("GLOVE-GLOBAL");
}

TEST_F(SchemaDispatch, WriterExamples) {
    EXPECT_EQ(frame_of(schemas::ErrorStatus{1, 0, 0, 0}),
              R"({"warning":1,"deferred_stop":0,"immediate_stop":0,"fatal":0})");
    EXPECT_EQ(frame_of(schemas::ErrorStatus{1, 0, 0, 0}).size(), 60u);
    schemas::JointState js{};
    js.num_joints = 20;
    EXPECT_EQ(frame_of(js), R"({"cycle_id":0,"num_joints":20,"joints":[]})");
    js.num_joints = 0;
    EXPECT_EQ(frame_of(js).size(), 41u);
    EXPECT_EQ(frame_of(1e13f), "1e+13");
    EXPECT_EQ(frame_of(1e12f), "1000000000000.0");
    EXPECT_EQ(frame_of(1e-7f), "1e-7");
    EXPECT_EQ(frame_of(0.000001f), "0.000001");
    EXPECT_EQ(frame_of(-0.0f), "-0.0");
    EXPECT_EQ(frame_of(std::nan("")), "null");
    EXPECT_EQ(frame_of(1e16), "1e+16");
    schemas::TactileFrame tf{};
    tf.data = {1.0f, NAN, 0.5f};
    EXPECT_NE(frame_of(tf).find("[1.0,null,0.5]"), std::string::npos) << frame_of(tf);
    const std::string cmds = frame_of(schemas::PositionCmdFrame{});
    std::size_t objects = 0;
    for (char c : cmds) objects += c == '{';
    EXPECT_EQ(objects, 21u) << cmds;  // the frame itself and its 20 slots
}

TEST_F(SchemaDispatch, LeBytesIsRecordedOnlyAsAByteVector) {
    auto joint = open(0x0116, "le/joint");
    auto bytes = open(0x0011, "le/bytes");
    send("le/joint", {1, 2, 3});
    send("le/joint", {4});
    send("le/bytes", {1, 2, 250});
    const std::string name = "kova_core::schemas::generated::joint_state::JointState";
    const std::string why = "Deserialization error: Failed to deserialize " + name + " from LE bytes: " + name +
                            " does not support le_bytes deserialization";
    for (int i = 0; i < 2; ++i) {  // each sample fails on its own; the next read goes on
        auto r = read(joint);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "encode error: " + why);
    }
    auto log = take_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].level, client::LogLevel::Warn);
    EXPECT_EQ(log[0].target, kSchemaDispatchLog);
    EXPECT_EQ(log[0].text, "Subscription recv error schema_id=278 error=" + why);
    auto b = read(bytes);
    ASSERT_TRUE(b && *b);
    EXPECT_EQ(text_of(**b), "[1,2,250]");
}

TEST_F(SchemaDispatch, EndOfSourceAndRecoveryAfterABadSample) {
    auto fn = open(0x0009, topic_of(0x0009));
    send(topic_of(0x0009), {1});  // too short for an f32
    send_value(2.5f);
    auto bad = read(fn);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("encode error: Deserialization error: Failed to deserialize f32"))
        << bad.error().text();
    auto good = read(fn);
    ASSERT_TRUE(good && *good);
    EXPECT_EQ(text_of(**good), "2.5");
    take_log();
    sdk::unregister_device(sn_);  // the device goes: its streams close
    for (int i = 0; i < 2; ++i) {  // the end repeats
        auto end = read(fn);
        ASSERT_TRUE(end);
        EXPECT_FALSE(*end);
    }
    EXPECT_TRUE(take_log().empty());
}

TEST_F(SchemaDispatch, DroppingAWaitingReadLosesNoSample) {
    auto fn = open(0x0004, topic_of(0x0004));
    {
        // The read waits (nothing queued) and is dropped with the select, as a stop does.
        auto ev = *runtime_.block_on([](FrameSource& f) -> rt::Task<int> {
            auto r = co_await rt::select_biased(rt::sleep(std::chrono::milliseconds(20)), f.next());
            co_return static_cast<int>(r.index());
        }(fn));
        EXPECT_EQ(ev, 0);
    }
    send_value(std::uint64_t{77});
    auto r = read(fn);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(text_of(**r), "77");
}

// Takes what the source has ready in one call, waiting for the first read.
struct TakeReady : rt::Awaitable {
    using Output = rt::Unit;
    FrameSource* source;
    std::vector<FrameResult>* out;
    std::size_t max;
    std::optional<rt::Unit> poll(rt::Context& cx) {
        return source->take_ready(cx, *out, max) ? std::optional<rt::Unit>(rt::Unit{}) : std::nullopt;
    }
};

// Every sample queued on the subscription is handed over in one call, in order, up to the
// caller's bound; a bad sample among them is a read of its own and the end comes last.
TEST_F(SchemaDispatch, QueuedSamplesAreTakenInOneCall) {
    auto src = open(0x0004, topic_of(0x0004));
    auto probe = open(0x0004, topic_of(0x0004));  // the same stream: it shows when all have arrived
    constexpr std::uint64_t kSamples = 50;
    for (std::uint64_t i = 0; i < kSamples; ++i) {
        if (i == 30) send(topic_of(0x0004), {0x80});  // a varint cut short
        send_value(i);
    }
    for (std::uint64_t seen = 0; seen < kSamples;) {
        auto r = *runtime_.block_on(rt::timeout(std::chrono::seconds(10), probe.next()));
        ASSERT_TRUE(r) << "the hub did not forward every sample";
        if (*r && **r) ++seen;
    }
    take_log();
    std::vector<FrameResult> reads;
    runtime_.block_on(TakeReady{{}, &src, &reads, 4});
    ASSERT_EQ(reads.size(), 4u);  // the bound
    runtime_.block_on(TakeReady{{}, &src, &reads, SIZE_MAX});
    ASSERT_EQ(reads.size(), kSamples + 1);  // all the rest in one call
    std::uint64_t next = 0;
    for (std::size_t k = 0; k < reads.size(); ++k) {
        if (k == 30) {
            EXPECT_FALSE(reads[k]);
            continue;
        }
        ASSERT_TRUE(reads[k] && *reads[k]) << k;
        EXPECT_EQ(text_of(**reads[k]), std::to_string(next++));
    }
    EXPECT_EQ(take_log().size(), 1u);  // the bad sample's warning
    reads.clear();
    sdk::unregister_device(sn_);  // the stream closes: the end is the last read
    runtime_.block_on(TakeReady{{}, &src, &reads, SIZE_MAX});
    ASSERT_EQ(reads.size(), 1u);
    ASSERT_TRUE(reads[0]);
    EXPECT_FALSE(*reads[0]);
}

TEST_F(SchemaDispatch, LaggedSamplesAreCountedForTheChannel) {
    LossCounter lost = std::make_shared<ChannelLoss>();
    auto fn = open(0x0004, topic_of(0x0004), lost);
    const std::uint64_t n = sdk::kHubChannelCapacity + 300;
    for (std::uint64_t i = 0; i < n; ++i) send_value(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the hub forward them all
    // Every sample is either framed or counted lost; the frames are the newest, in order.
    std::uint64_t frames = 0, last = 0;
    do {
        auto r = read(fn);
        ASSERT_TRUE(r && *r);
        const std::uint64_t v = std::stoull(text_of(**r));
        if (frames) EXPECT_EQ(v, last + 1);
        last = v;
        ++frames;
    } while (last != n - 1);
    EXPECT_GT(lost->count(), 0u);
    EXPECT_EQ(lost->count() + frames, n);
    auto log = take_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].text, client::format("Subscription for '{}' lagged {} messages", topic_of(0x0004), lost->count()));
}

// A burst faster than every stage between the device and the file: samples lost by the hub's
// forwarder (a short device stream), by the recording's subscription and at the frame buffer are
// all counted, so what the file holds plus dropped_frames is what was sent, run after run.
TEST_F(SchemaDispatch, BurstIsWrittenOrCountedAsDropped) {
    backend_->topic_capacity = 64;  // the forwarder falls behind the device stream
    const auto dir = std::filesystem::temp_directory_path() / ("kova_burst_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const RecordingConfig cfg = one_channel(0x0004);
    SubscriptionFactories f;
    LossCounter channel_lost;
    f.device = [&](std::string_view, std::uint16_t id, std::string_view p, const LossCounter& lost) {
        channel_lost = lost;
        return create_device_recording_subscription(device_, id, p, lost);
    };
    constexpr std::uint64_t kSent = 30'000;
    std::uint64_t dropped_in_all = 0;
    for (int run = 0; run < 4; ++run) {
        auto h = start_recording(runtime_.handle(), dir / ("burst" + std::to_string(run) + ".mcap"), cfg, {sn_}, f);
        ASSERT_TRUE(h) << h.error().text();
        for (std::uint64_t i = 0; i < kSent; ++i) send_value(i);
        // The stages drain before the stop (a stop ends what is still in flight): every sample
        // written or counted lost. A sample lost uncounted keeps the sum short until the bound.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (h->status.borrow().frame_count + channel_lost->count() < kSent && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto s = runtime_.block_on(stop_recording(std::move(*h)));
        ASSERT_TRUE(s && *s) << run;
        const RecordingSummary& sum = **s;
        EXPECT_EQ(sum.total_frames + sum.quality.dropped_frames, kSent) << "run " << run;
        dropped_in_all += sum.quality.dropped_frames;
    }
    std::filesystem::remove_all(dir);
    // The forwarder did fall behind, so its losses are among those counted.
    bool forwarder_lagged = false;
    for (const auto& l : take_log()) forwarder_lagged |= l.text.starts_with("Stream receiver lagged by");
    EXPECT_TRUE(forwarder_lagged);
    EXPECT_GT(dropped_in_all, 0u);
}

// Stopped while the recording's subscription still holds samples it has not read, and has been
// overrun past others it never saw: those are counted too, so that the file plus dropped_frames
// is what was sent, run after run.
TEST_F(SchemaDispatch, SamplesUnreadAtStopAreCountedAsDropped) {
    backend_->topic_capacity = 1 << 16;  // the forwarder never falls behind: every loss is the recording's
    const std::uint16_t id = client::schema_id_of<schemas::TactileFrame>();
    const std::string topic = topic_of(id);
    const auto dir = std::filesystem::temp_directory_path() / ("kova_unread_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const RecordingConfig cfg = one_channel(id);
    const SubscriptionFactories f = device_factories();
    schemas::TactileFrame frame;
    frame.data.assign(744, 1.25f);  // slow to write as text: the recording falls far behind the burst
    const auto bytes = client::encode_payload<schemas::TactileFrame>(frame, 0);
    ASSERT_TRUE(bytes);
    const std::uint64_t kSent = 3 * sdk::kHubChannelCapacity;
    for (int run = 0; run < 3; ++run) {
        auto h = start_recording(runtime_.handle(), dir / ("unread" + std::to_string(run) + ".mcap"), cfg, {sn_}, f);
        ASSERT_TRUE(h) << h.error().text();
        // A receiver of its own on the topic, never read, shows when the hub has forwarded them all.
        auto probe = sdk::subscribe_topic(sn_, topic, device_.handle);
        ASSERT_TRUE(probe);
        for (std::uint64_t i = 0; i < kSent; ++i) send(topic, *bytes);
        for (int wait = 0; probe->receiver.len() < kSent; ++wait) {
            ASSERT_LT(wait, 10'000) << "the hub did not forward every sample";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        auto s = runtime_.block_on(stop_recording(std::move(*h)));
        sdk::release_subscription(sn_, topic, probe->reference);
        ASSERT_TRUE(s && *s) << run;
        const RecordingSummary& sum = **s;
        EXPECT_GT(sum.quality.dropped_frames, 0u) << "run " << run;
        EXPECT_EQ(sum.total_frames + sum.quality.dropped_frames, kSent) << "run " << run;
    }
    std::filesystem::remove_all(dir);
}

// The stop is asked while the recording's tasks cannot run: what reached its channel before is
// written or counted as dropped, what reaches it after is neither, however long the stop then
// takes to close the channel. Every row: samples written before the stop, samples that reached
// the channel unread by then (past the subscription's capacity: some overrun), samples that reach
// it after (overrunning those held before, or lost by the hub's forwarder before reaching it).
TEST_F(SchemaDispatch, WhatArrivesAfterTheStopIsNeitherWrittenNorCounted) {
    const std::uint64_t cap = sdk::kHubChannelCapacity;
    struct Row {
        const char* name;
        std::uint64_t written, held, after;
        bool forwarder_loses;  // the hub's forwarder is held too, and overrun by the device stream
        bool paused;           // the recording is paused before the samples held
        std::uint64_t dropped;
    } rows[] = {
        {"nothing after", 10, 0, 0, false, false, 0},
        {"after only", 10, 0, 50, false, false, 0},
        {"held only", 10, 20, 0, false, false, 20},
        {"held and after", 10, 20, 50, false, false, 20},
        {"held past the capacity", 10, cap + 100, 50, false, false, cap + 100},
        {"after overruns the held", 10, 20, cap + 100, false, false, 20},
        {"forwarder loses after", 10, 20, 300, true, false, 20},
        {"forwarder loses before", 10, 300, 0, true, false, 300},
        {"paused", 10, 20, 50, false, true, 0},
    };
    const auto dir = std::filesystem::temp_directory_path() / ("kova_after_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    rt::Runtime recording = rt::Runtime::multi_thread("rec-held", 2);
    const SubscriptionFactories f = device_factories();
    std::uint64_t value = 0;
    int run = 0;
    for (const Row& row : rows) {
        // The forwarder's rows on a topic of their own, whose device stream holds 64 samples: a
        // held forwarder falls behind it. The others' stream never overruns.
        const std::uint16_t id = row.forwarder_loses ? client::schema_id_of<std::int64_t>()
                                                     : client::schema_id_of<std::uint64_t>();
        backend_->topic_capacity = row.forwarder_loses ? 64 : 1 << 16;
        const std::string topic = topic_of(id);
        auto send_n = [&](std::uint64_t n) {
            for (std::uint64_t i = 0; i < n; ++i) {
                if (row.forwarder_loses) send_value(static_cast<std::int64_t>(value++));
                else send_value(value++);
            }
        };
        auto h = start_recording(recording.handle(), dir / ("after" + std::to_string(run++) + ".mcap"),
                                 one_channel(id), {sn_}, f);
        ASSERT_TRUE(h) << h.error().text();
        auto status = h->status;
        const rt::CancellationToken cancel = h->cancel;
        // A receiver of its own on the topic, never read: counts what the hub has forwarded.
        auto probe = sdk::subscribe_topic(sn_, topic, device_.handle);
        ASSERT_TRUE(probe);
        auto forwarded = [&](std::uint64_t n) {
            for (int wait = 0; probe->receiver.len() < n; ++wait) {
                ASSERT_LT(wait, 10'000) << row.name << ": the hub forwarded " << probe->receiver.len() << " of " << n;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
        auto wait_status = [&](auto pred) {
            for (int wait = 0; !pred(status.borrow()); ++wait) {
                ASSERT_LT(wait, 10'000) << row.name << ": no such status";
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
        // Sends n samples, with the hub's forwarder held while they are sent when it is to lose
        // them: it then forwards the 64 its device stream kept and counts the others lost.
        auto deliver = [&](std::uint64_t n) {
            const std::uint64_t before = probe->receiver.len();
            if (row.forwarder_loses) {
                {
                    testing::HeldRuntime hub(sdk::hub_runtime_handle());
                    send_n(n);
                }
                forwarded(before + std::min<std::uint64_t>(n, 64));
            } else {
                send_n(n);
                forwarded(before + n);
            }
        };
        deliver(row.written);
        wait_status([&](const RecordingStatus& st) { return st.frame_count == row.written; });
        if (row.paused) {
            auto sent = runtime_.block_on(h->control.send(EncoderCommand{EncoderCommand::Kind::Pause, std::nullopt}));
            ASSERT_TRUE(sent && sent->has_value());
            wait_status([](const RecordingStatus& st) { return st.state == RecordingState::Paused; });
        }
        {
            testing::HeldRuntime tasks(recording.handle());
            deliver(row.held);
            auto stopping = runtime_.spawn(stop_recording(std::move(*h)));
            for (int wait = 0; !cancel.is_cancelled(); ++wait) {
                ASSERT_LT(wait, 10'000) << row.name << ": the stop did not start";
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            deliver(row.after);
            tasks.release();
            auto s = runtime_.block_on(stopping.join());
            ASSERT_TRUE(s && *s && **s) << row.name;
            const RecordingSummary& sum = ***s;
            EXPECT_EQ(sum.total_frames, row.written) << row.name;
            EXPECT_EQ(sum.quality.dropped_frames, row.dropped) << row.name;
        }
        sdk::release_subscription(sn_, topic, probe->reference);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kova::recording
