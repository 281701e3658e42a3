// The built-in host-computed resources and the device operations against the simulated hand
// and example device: joint_states and joint_diagnostics checked byte by byte against an
// oracle that reads the realtime frame's wire form, the example text, listings, actions,
// refusals and a published joint command.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include "kova/client/link_frame.hpp"
#include "kova/client/manager.hpp"
#include "kova/core/postcard.hpp"
#include "kova/core/schemas.hpp"
#include "kova/sdk/device_ops.hpp"
#include "kova/sdk/example_handler.hpp"
#include "kova/sdk/hand2_handlers.hpp"
#include "log_capture.hpp"
#include "sim_device.hpp"
#include "test_backend.hpp"

namespace kova::sdk {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using client::MessageType;

// -- the oracle: the wire forms of the frames, read and written by hand ------------------------

struct Cursor {
    // A reference, so the buffer must outlive the cursor.
    const Bytes& b;
    std::size_t i = 0;
    // Joins seven bits per byte, lowest first, until a byte without the top bit. For b7 04 it
    // gives 0x37 + (4 << 7) = 567, and the cursor moves on by two. A buffer that ends inside the
    // number makes at() throw.
    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            const std::uint8_t c = b.at(i++);
            v |= std::uint64_t(c & 0x7f) << shift;
            if (!(c & 0x80)) return v;
        }
    }
    // Copies the next n bytes and moves past them. The caller must know that n bytes are left,
    // since the range is built without a check.
    Bytes take(std::size_t n) {
        Bytes out(b.begin() + static_cast<std::ptrdiff_t>(i), b.begin() + static_cast<std::ptrdiff_t>(i + n));
        i += n;
        return out;
    }
};

// The inverse of Cursor::varint. For 567 it writes 0xb7, keeps 4 and writes 04, while zero still
// gives one byte.
void put_varint(Bytes& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(std::uint8_t(v) | 0x80);
        v >>= 7;
    }
    out.push_back(std::uint8_t(v));
}

// The expected joint_states (or joint_diagnostics) bytes of one realtime frame.
Bytes expected_output(const Bytes& realtime, bool diagnostics) {
    Cursor c{realtime};
    const std::size_t header_start = 0;
    c.varint();                   // seq
    c.varint();                   // timestamp_us
    // The right side is evaluated first, so the cursor is already past the length byte when the
    // length is added. For "hand" it moves by 1 + 4 bytes.
    c.i += c.varint();            // frame_id
    // Both outputs start with the frame's header unchanged, so its bytes are copied and not
    // decoded and written again.
    Bytes out(realtime.begin() + header_start, realtime.begin() + static_cast<std::ptrdiff_t>(c.i));
    // The announced number may differ from the entries that follow. The output takes its number
    // from the real entry count.
    c.i += 1;                     // num_joints, not read
    const auto count = c.varint();
    // The count is written twice, first as the one-byte num_joints field and then as the varint
    // length of the entry list.
    out.push_back(std::uint8_t(count));
    put_varint(out, count);
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint8_t nid = c.take(1)[0];
        const std::uint64_t status = c.varint();
        // The declarators are evaluated from left to right, so their order must be the wire order.
        // The floats stay raw four-byte groups, which makes the comparison exact to the bit.
        const Bytes pos = c.take(4), vel = c.take(4), effort = c.take(4), current = c.take(4), vbus = c.take(4),
                    temp = c.take(4);
        const std::uint64_t err = c.varint();
        out.push_back(nid);
        // A state entry is the id and three floats, 13 bytes in all. A diagnostics entry varies in
        // size, because status and error code are varints: with 567 and 300 it takes 1 + 2 + 12 +
        // 2 = 17 bytes.
        if (!diagnostics) {
            for (const Bytes* f : {&pos, &vel, &effort}) out.insert(out.end(), f->begin(), f->end());
        } else {
            put_varint(out, status);
            for (const Bytes* f : {&current, &vbus, &temp}) out.insert(out.end(), f->begin(), f->end());
            put_varint(out, err);
        }
    }
    return out;
}

// Works on realtime frames and on both derived outputs, because each begins with the sequence
// number.
std::uint64_t seq_of(const Bytes& frame) { return Cursor{frame}.varint(); }

// -- the handlers alone ---------------------------------------------------------------------------

core::schemas::RealtimeStreamFrame frame_of(std::size_t joints, std::uint8_t announced) {
    core::schemas::RealtimeStreamFrame f;
    f.header.seq = 7;
    f.header.timestamp_us = 123456789;
    f.header.frame_id = "hand";
    // Set apart from the number of entries, so that a test can make the two disagree.
    f.num_joints = announced;
    for (std::size_t i = 0; i < joints; ++i) {
        // Status and error code are large enough to need two varint bytes. The constant floats
        // differ from one another, so a handler that mixed up two fields would not match the
        // oracle.
        f.joints.push_back({std::uint8_t(i + 1), 0x237u + std::uint32_t(i), 0.5f * float(i), -1.25f, 3.0f, 0.2f, 24.0f,
                            35.5f, std::uint16_t(300 + i)});
    }
    return f;
}

TEST(Hand2Handlers, OutputIsTheOracleForEveryEntryCount) {
    // The last two pairs announce a number that does not fit the entries: 20 for three, and 0 for
    // one. The output must follow the entries.
    for (auto [joints, announced] : std::vector<std::pair<std::size_t, std::uint8_t>>{{20, 20}, {0, 0}, {3, 20}, {1, 0}}) {
        const Bytes in = core::postcard_to_vec(frame_of(joints, announced));
        auto states = hand2::joint_states_step(test::sample(in));
        auto diags = hand2::joint_diagnostics_step(test::sample(in));
        ASSERT_TRUE(states && diags);
        // The first star opens the result and the second reaches the shared byte buffer.
        EXPECT_EQ(**states, expected_output(in, false)) << joints;
        EXPECT_EQ(**diags, expected_output(in, true)) << joints;
        // 13 bytes per entry after the header, num_joints and the count.
        EXPECT_EQ((*states)->size(), expected_output(in, false).size());
    }
    const Bytes twenty = core::postcard_to_vec(frame_of(20, 20));
    // Checks the size without the oracle. The timestamp 123456789 lies below 2^28 and so takes
    // four varint bytes, and "hand" takes a length byte and four letters. That gives 12 bytes of
    // lead and 12 + 20 * 13 = 272 in all.
    const auto header = 1 + 4 + 5 + 1 + 1;  // seq 7, timestamp (4 bytes), "hand", num_joints, count
    EXPECT_EQ((*hand2::joint_states_step(test::sample(twenty)))->size(), std::size_t(header + 20 * 13));
}

TEST(Hand2Handlers, BadInputWarnsAndTheNextFramePasses) {
    auto [tx, rx] = rt::broadcast::channel<EncodedSample>(16);
    // Capture starts before the handler does, so its warning cannot be missed.
    kova_test::LogCapture logs;
    auto out = hand2::hand2_joint_states_factory(std::move(rx), nullptr, {}, hub_runtime_handle());
    ASSERT_TRUE(out);
    // Both bytes have the continuation bit set, so the first number of the frame never ends and
    // decoding must fail.
    ASSERT_TRUE(tx.send(test::sample({0xff, 0xff})));
    const Bytes good = core::postcard_to_vec(frame_of(2, 2));
    ASSERT_TRUE(tx.send(test::sample(good)));
    auto got = out->recv_blocking();
    ASSERT_TRUE(got);
    // The first output already belongs to the good frame, so the bad one produced none.
    EXPECT_EQ(**got, expected_output(good, false));
    // Frames are handled in order, so the warning for the bad one was logged before the good
    // frame's output arrived. No polling is needed.
    EXPECT_EQ(logs.count("joint_states: deserialize RealtimeStreamFrame failed: "), 1u);
}

TEST(ExampleHandler, TextGivesTheSampleLength) {
    auto [tx, rx] = rt::broadcast::channel<EncodedSample>(16);
    auto out = example::new_example_handler(std::move(rx), nullptr, {{"x", {1}}}, hub_runtime_handle());
    ASSERT_TRUE(out);
    // Covers an empty sample as well as lengths of one, two and three digits in the text.
    for (std::size_t n : {12u, 0u, 300u}) {
        ASSERT_TRUE(tx.send(test::sample(Bytes(n, 0x5a))));
        auto got = out->recv_blocking();
        ASSERT_TRUE(got);
        const std::string text = "EXAMPLE: received " + std::to_string(n) + " bytes";
        // A string is encoded as its length followed by its bytes. The longest text here has 27
        // characters, so the length fits in one byte.
        Bytes want{std::uint8_t(text.size())};
        want.insert(want.end(), text.begin(), text.end());
        EXPECT_EQ(**got, want);
    }
    // No receiver left: the handler ends at its next look even though its input stays open.
    out = std::unexpected(SdkError::internal("dropped"));
    // Allows about one second. The sender is still alive, so the count can reach zero through the
    // handler's own exit and not through a closed input.
    for (int i = 0; i < 200 && tx.receiver_count() != 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(tx.receiver_count(), 0u);
}

// -- on the simulator ----------------------------------------------------------------------------

struct SimVirtualDevice {
    // The simulator member is built first, so its process exists before the body connects to it.
    // Members are destroyed in reverse, so the device and the handle go before the manager and the
    // simulator.
    explicit SimVirtualDevice(const char* profile) : sim({"--profile", profile}) {
        test::private_home();
        handle = test::connect_sim(manager, sim, profile);
        device = device_new(handle);
    }
    // Unregisters while the simulator and the manager still exist, since a destructor's body runs
    // before its members are destroyed.
    ~SimVirtualDevice() { unregister_device(device.sn); }
    // Counts the streams the simulator itself reports for one resource, which checks the sharing
    // from the device's side and not from the hub's own counters.
    std::size_t subs_of(int resource_id) {
        std::size_t n = 0;
        // Kept in a variable because items() refers into this object during the loop.
        const auto all = sim.command({{"cmd", "streams"}});
        for (auto& [id, s] : all["streams"].items()) {
            // An entry without a resource field reads as -1 and matches no real id.
            if (s.value("resource", -1) == resource_id) ++n;
        }
        return n;
    }
    kova::test::SimProcess sim;
    client::ClientManager manager;
    std::shared_ptr<client::DeviceHandle> handle;
    Device device;
};

TEST(Hand2OnTheSimulator, JointTopicsMatchTheRealtimeStreamAndShareIt) {
    SimVirtualDevice s("hand2");
    auto raw = subscribe_topic(s.device.sn, "realtime_stream", s.handle);
    ASSERT_TRUE(raw) << raw.error();
    auto states = subscribe_virtual_untyped(s.device.sn, "joint_states", s.handle);
    auto diags = subscribe_virtual_untyped(s.device.sn, "joint_diagnostics", s.handle);
    ASSERT_TRUE(states && diags);
    // The raw subscriber holds one reference and each derived topic holds another on its source,
    // while the device sees a single stream.
    EXPECT_EQ(topic_ref_count(s.device.sn, "realtime_stream"), 3u);  // one device stream for all three
    EXPECT_EQ(s.subs_of(0x12), 1u);
    std::map<std::uint64_t, Bytes> frames;
    for (int i = 0; i < 60; ++i) {
        auto f = raw->receiver.recv_blocking();
        ASSERT_TRUE(f);
        // Keyed by sequence number, so that each derived output can be paired with the exact frame
        // it came from.
        frames[seq_of(**f)] = **f;
    }
    for (auto [rx, diagnostics] : {std::pair{&states->receiver, false}, std::pair{&diags->receiver, true}}) {
        int matched = 0;
        for (int i = 0; i < 20; ++i) {
            auto out = rx->recv_blocking();
            ASSERT_TRUE(out);
            auto it = frames.find(seq_of(**out));
            // The three receivers need not start at the same frame, so an output without a kept
            // partner is skipped and not counted as an error.
            if (it == frames.end()) continue;  // newer than the frames kept
            EXPECT_EQ(**out, expected_output(it->second, diagnostics));
            ++matched;
        }
        // Keeps the test from passing when nearly every output was skipped.
        EXPECT_GT(matched, 5);
    }
    // Typed as users get them.
    auto typed = subscribe_typed<core::schemas::JointStateFrame>(s.device, "joint_states");
    ASSERT_TRUE(typed) << typed.error();
    auto f = typed->recv_blocking();
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->num_joints, 20);
    EXPECT_EQ(f->joints.size(), 20u);
    // The typed subscription is a second holder of joint_states, so it must close before the
    // releases below can empty the hub.
    typed->close();
    // Untyped subscriptions are given back by hand, each with the reference it was handed at
    // subscribe.
    release_subscription(s.device.sn, "joint_states", states->reference);
    release_subscription(s.device.sn, "joint_diagnostics", diags->reference);
    release_subscription(s.device.sn, "realtime_stream", raw->reference);
    EXPECT_EQ(hub_counts().virtuals, 0u);
    // The derived topics have let go of their source too, so after the raw release no record is
    // left, and the count is empty rather than zero.
    EXPECT_EQ(topic_ref_count(s.device.sn, "realtime_stream"), std::nullopt);
}

TEST(ExampleOnTheSimulator, EachTestSubSampleGivesItsText) {
    SimVirtualDevice s("example");
    auto out = subscribe_virtual_untyped(s.device.sn, "example", s.handle);
    ASSERT_TRUE(out) << out.error();
    const std::string text = "EXAMPLE: received 1 bytes";  // test_sub streams small counters
    auto got = out->receiver.recv_blocking();
    ASSERT_TRUE(got);
    // Skips the encoded string's length. The text has 25 characters, so that length is one byte.
    EXPECT_EQ(std::string((*got)->begin() + 1, (*got)->end()), text);
    release_subscription(s.device.sn, "example", out->reference);
}

TEST(Hand2OnTheSimulator, ListingsActionsAndRefusals) {
    SimVirtualDevice s("hand2");
    const Device& d = s.device;
    // Listings: the device's own entries, then the two derived topics.
    auto topics = collect_topics(d);
    // Must come first, because the next checks index from the end of the list.
    ASSERT_GE(topics.size(), 2u);
    EXPECT_EQ(topics[topics.size() - 2], (TopicEntry{"joint_states", 0x14A, true, false, false}));
    EXPECT_EQ(topics.back(), (TopicEntry{"joint_diagnostics", 0x14C, true, false, false}));
    auto resources = list_resources(d);
    EXPECT_EQ(resources.back().path, "joint_diagnostics");
    std::vector<std::string> params;
    for (auto& p : list_params(d)) params.push_back(p.path);
    EXPECT_NE(std::find(params.begin(), params.end(), "comm_diag.hand"), params.end());
    EXPECT_NE(std::find(params.begin(), params.end(), "mit_params"), params.end());
    // Streamed resources must not be listed as parameters, whether they are read, as
    // realtime_stream is, or written, as joint_command is.
    EXPECT_EQ(std::find(params.begin(), params.end(), "realtime_stream"), params.end());
    EXPECT_EQ(std::find(params.begin(), params.end(), "joint_command"), params.end());
    EXPECT_EQ(list_node_paths(d).size(), 21u);

    // Raw publishing is refused on a direct link, whatever the access.
    struct Refusal {
        const char* path;
        const char* text;
    };
    // The three texts show how far each call gets: an unknown path fails at lookup, a topic
    // without publish access fails on access, and joint_command passes both and is refused by the
    // link.
    for (const Refusal& r : {Refusal{"joint_command", "Internal error: Protocol error: publish_raw only supported on Zenoh backend"},
                             Refusal{"realtime_stream", "Access denied for 'realtime_stream': resource does not support PUB operation"},
                             Refusal{"no_such", "Path not found: no_such"}}) {
        auto p = publish_raw(d, r.path);
        ASSERT_FALSE(p) << r.path;
        EXPECT_EQ(p.error().to_string(), r.text);
    }

    // Joint handles and actions.
    auto joints = hand2_joints_new(d);
    // 19 is the last valid index and 20 the first one outside, so both sides of the bound are
    // tested.
    auto last = hand2_joint_entry(joints, 19);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->path, "pinky/S4");
    auto bad = hand2_joint_entry(joints, 20);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "invalid joint index: 20 (valid: 0..=19)");
    // Drops the frames recorded so far, so that the Set frames counted below come from the two
    // origin actions alone.
    s.sim.command({{"cmd", "clear_frames"}});
    ASSERT_TRUE(joint_set_origin(joints.joints[0]));
    ASSERT_TRUE(joint_clear_origin(joints.joints[0]));
    auto sets = s.sim.frames(int(MessageType::Set));
    ASSERT_EQ(sets.size(), 2u);
    // The payload ends with the control word; the node is thumb/S1's.
    EXPECT_TRUE(sets[0]["payload"].get<std::string>().ends_with("01000000")) << sets[0];
    EXPECT_TRUE(sets[1]["payload"].get<std::string>().ends_with("02000000")) << sets[1];
    EXPECT_EQ(sets[0]["node_id"], 1);
    // The same lookup failure as in raw publishing, but an action reports it with an extra "sdk
    // error: " in front.
    auto missing = run_device_action(d, "no_such_action");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "sdk error: Path not found: no_such_action");

    // A joint command frame published on the direct stream reaches the device as STREAM_DATA.
    auto pub = client::open_publisher<core::schemas::JointCommandFrame>(*s.handle, "joint_command");
    ASSERT_TRUE(pub) << pub.error().to_string();
    core::schemas::JointCommandFrame cmd{};
    cmd.seq = 42;
    ASSERT_TRUE(publisher_send(*pub, cmd));
    const auto want = core::postcard_to_vec(cmd);
    bool seen = false;
    // The frame travels to another process, so the simulator is asked up to 300 times with 10 ms
    // pauses, about three seconds plus the time of the queries.
    for (int i = 0; i < 300 && !seen; ++i) {
        const auto streams = s.sim.command({{"cmd", "streams"}});
        for (auto& r : streams["received"]) {
            std::string head;
            // The simulator reports a payload's length and its first bytes in hex, so 16 bytes are
            // turned into text for the comparison. A byte of 42 becomes "2a". The minimum keeps
            // the loop inside a shorter payload.
            for (std::size_t i = 0; i < std::min<std::size_t>(16, want.size()); ++i) {
                head += "0123456789abcdef"[want[i] >> 4];
                head += "0123456789abcdef"[want[i] & 15];
            }
            // The head alone could match a longer payload, so the full length must agree as well.
            if (r["len"].get<std::size_t>() == want.size() && r["head"].get<std::string>() == head) seen = true;
        }
        if (!seen) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(seen) << s.sim.command({{"cmd", "streams"}}).dump() << " want " << want.size();
}

TEST(DeviceOps, FeedbackTextOnlyFromAStringField) {
    struct Field {
        Bytes bytes;
        std::uint16_t schema_id;
    };
    // The first two fields hold the same bytes and differ in schema id, so it is the id that
    // decides whether text is returned. The third claims nine characters but holds one.
    const std::map<std::string, Field> fields{{"status", {{2, 'o', 'k'}, 12}},
                                             {"count", {{2, 'o', 'k'}, 3}},
                                             {"broken", {{9, 'o'}, 12}}};
    EXPECT_EQ(execute_feedback_get_str(fields, "status"), "ok");
    EXPECT_EQ(execute_feedback_get_str(fields, "count"), std::nullopt);
    EXPECT_EQ(execute_feedback_get_str(fields, "broken"), std::nullopt);
    // A wrong type, a broken string and a missing name all give an empty result, so a caller
    // cannot tell them apart.
    EXPECT_EQ(execute_feedback_get_str(fields, "absent"), std::nullopt);
}

TEST(DeviceOps, MitGainsAndDisconnectHook) {
    struct Case {
        float kp, kd;
        const char* text;  // empty: accepted
    };
    // The first case breaks both rules and expects the text about finite values, which fixes the
    // order of the checks. Minus zero is accepted because it compares equal to zero.
    for (const Case& c : {Case{NAN, -1.0f, "invalid parameter: MitParam fields must be finite (no NaN/Infinity)"},
                          Case{1.0f, INFINITY, "invalid parameter: MitParam fields must be finite (no NaN/Infinity)"},
                          Case{-0.5f, 1.0f, "invalid parameter: MitParam fields (kp, kd) must be non-negative"},
                          Case{-0.0f, 0.0f, ""}, Case{10.0f, 0.5f, ""}}) {
        auto r = validate_mit_param(c.kp, c.kd);
        if (*c.text) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), c.text);
            EXPECT_TRUE(r.error().is_value_error());
        } else {
            EXPECT_TRUE(r) << c.kp;
        }
    }
    test::private_home();
    auto backend = std::make_shared<test::CountingBackend>();
    Device d = device_new(test::counting_handle(backend, "SN-DISC"));
    // Static, so the lambda can write to it without a capture.
    static std::string seen;
    install_manager_disconnect_hook([](const std::string& name) -> SdkResult<> {
        seen = name;
        return std::unexpected(SdkError::internal("manager says no"));
    });
    // The hook's error must come back to the caller unchanged. The hook receives the handle's
    // device name, which counting_handle builds as "dev-" plus the serial number.
    auto r = device_disconnect(d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Internal error: manager says no");
    EXPECT_EQ(seen, "dev-SN-DISC");
    // Takes the hook out again, so that a later disconnect in this process does not reach this
    // test's lambda.
    install_manager_disconnect_hook(nullptr);
    unregister_device(d.sn);
}

}  // namespace
}  // namespace kova::sdk
