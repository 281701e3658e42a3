// Device handles on a native backend, the client manager, stream release and concurrency.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kova/client/device_handle.hpp"
#include "kova/client/log.hpp"
#include "kova/client/manager.hpp"
#include "kova/core/schemas.hpp"
#include "recording_backend.hpp"

namespace kova::client {
namespace {
using namespace test_support;


// A single leading slash is ignored, but the rest must match exactly: a second slash, a trailing
// slash, different case or an empty path finds nothing. The table lists joint/state twice, with
// ids 1 and 6, and the lookup must give 1.
TEST(DeviceHandle, FindResource) {
    auto h = native_handle(std::make_shared<RecordingBackend>());
    struct Case {
        const char* path;
        int id;  // 0: none
    };
    for (auto c : std::vector<Case>{{"joint/state", 1}, {"/joint/state", 1}, {"//joint/state", 0}, {"joint/state/", 0},
                                    {"Joint/State", 0}, {"", 0}, {"/flag9", 3}}) {
        auto r = find_resource(*h, c.path);
        EXPECT_EQ(r ? r->resource_id : 0, c.id) << c.path;
    }
    // The second joint/state row is shadowed in lookups but still listed, hence six resources for
    // five distinct paths.
    EXPECT_EQ(device_resources(*h).size(), 6u);
}

// The path is looked up in the capability table first, so "/nope" fails without reaching the
// backend. A path that is found goes on exactly as the caller wrote it, leading slash included,
// which is why the recorded calls keep their slashes.
TEST(DeviceHandle, NativeDispatchGetsTheCallersPath) {
    auto b = std::make_shared<RecordingBackend>();
    auto h = native_handle(b);
    EXPECT_EQ(h->kind(), BackendKind::CppNative);
    EXPECT_EQ(*device_get_raw(*h, "/joint/state"), Bytes8{7});
    EXPECT_EQ(device_get_raw(*h, "/nope").error().to_string(), "Resource path not found: /nope");
    EXPECT_TRUE(device_set_bool(*h, "/flag0", true));
    auto stream = client_subscribe_raw(*h, "/joint/state");
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->stream_id(), 1);
    // The trailing 1 on the set entry is the payload length: a bool travels as one byte.
    EXPECT_EQ(b->calls(), (std::vector<std::string>{"get /joint/state", "set /flag0 1", "subscribe /joint/state"}));
}

// Typed calls compare the type's schema id with the one in the capability table before the backend
// is involved. In the messages "expected" is the id of the C++ type and "got" the id in the table:
// flag9 is declared with 9, so a bool (0x000B) is refused.
TEST(DeviceHandle, SchemaCheckComesFirst) {
    auto b = std::make_shared<RecordingBackend>();
    auto h = native_handle(b);
    auto mismatch = device_set_bool(*h, "flag9", true);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().to_string(), "Schema mismatch for 'flag9': expected 0x000B, got 0x0009");
    auto old = open_publisher<core::schemas::JointCommandFrame>(*h, "old_command");
    EXPECT_EQ(old.error().to_string(), "Schema mismatch for 'old_command': expected 0x013B, got 0x0122");
    // The table gives joint_command the matching id 0x013B, so this call passes the schema check
    // and fails at the next step, on the kind of backend.
    auto refused = open_publisher<core::schemas::JointCommandFrame>(*h, "joint_command");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ClientError::Kind::Protocol);
    EXPECT_EQ(refused.error().text(), "Typed publish not supported on CppNative backend, use publish_raw() instead");
    // joint/state has schema id 0, which does not stop the typed get, so the failure comes later,
    // from decoding.
    auto undecodable = device_get<core::schemas::HwVersion>(*h, "joint/state");  // the backend answers one byte
    ASSERT_FALSE(undecodable);
    EXPECT_EQ(undecodable.error().kind(), ClientError::Kind::DeserializeError);
    // The undecodable get above did reach the backend and was recorded. Without this clear the
    // emptiness check below would fail.
    b->clear();
    auto wrong_type = device_get<std::uint32_t>(*h, "flag9");
    EXPECT_EQ(wrong_type.error().kind(), ClientError::Kind::SchemaMismatch);
    EXPECT_TRUE(b->calls().empty());  // nothing reached the device
}

// On a native handle the session timeout setting is inert: writing 9 is accepted silently and
// reading still gives 0.
TEST(DeviceHandle, NativeHandleHasNoHeartbeatThreshold) {
    auto h = native_handle(std::make_shared<RecordingBackend>());
    EXPECT_EQ(session_timeout_count(*h), 0u);
    set_session_timeout_count(*h, 9);
    EXPECT_EQ(session_timeout_count(*h), 0u);
    EXPECT_TRUE(device_is_connected(*h));
    // The handle must share the scheduler of the common native runtime instead of starting one of
    // its own.
    auto rt1 = device_runtime(*h).scheduler();
    EXPECT_EQ(rt1, cpp_native_runtime_init().handle().scheduler());
    EXPECT_TRUE(capability_negotiation(*h));  // nothing to negotiate
}

TEST(RawPublisher, NativeAndTypedRawVariant) {
    auto b = std::make_shared<RecordingBackend>();
    TypedPublisher<std::uint32_t> p(RawPublisher::new_cpp_native("/joint_command", b), 0);
    EXPECT_TRUE(p.is_raw());
    // The recorded size shows the encoding is variable-length: 300 takes 2 bytes, where a
    // fixed-width uint32 would take 4.
    ASSERT_TRUE(p.send(300));
    ASSERT_TRUE(p.close());
    // Closing twice succeeds, while a send after close reports Disconnected and adds nothing to
    // the recorded calls.
    EXPECT_TRUE(p.close());
    EXPECT_EQ(p.send(1).error().kind(), ClientError::Kind::Disconnected);
    EXPECT_EQ(b->calls(), (std::vector<std::string>{"publish /joint_command 2"}));
    TypedPublisher<std::uint32_t> async_pub(RawPublisher::new_cpp_native("a", b), 0);
    auto rt = rt::Runtime::current_thread();
    auto r = rt.block_on(async_pub.send_async(1));
    // The result is nested, so both the outer one and the one inside it must hold success.
    ASSERT_TRUE(r && *r);
    b->clear();
    // A refused encoding sends nothing.
    TypedPublisher<std::uint32_t> le(RawPublisher::new_cpp_native("x", b), 2);
    EXPECT_EQ(le.send(1).error().kind(), ClientError::Kind::SerializeError);
    EXPECT_TRUE(b->calls().empty());
}

TEST(RawStream, ThousandNativeReleasesNeverBlock) {
    // The backend never reads its four-slot cancel queue; every release past the fourth is dropped.
    auto b = std::make_shared<RecordingBackend>(4);
    auto h = native_handle(b);
    // The work runs on its own thread so that the wait below has a limit. A ready future means all
    // 1000 subscribes and releases came to an end.
    auto done = std::async(std::launch::async, [&] {
        std::vector<RawStream> streams;
        for (int i = 0; i < 1000; ++i) streams.push_back(std::move(*client_subscribe_raw(*h, "joint/state")));
        streams.clear();
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(b->commands.second.len(), 4u);
    // A full queue drops the newcomer and keeps what it holds, so the oldest release, stream 1, is
    // still at the front.
    EXPECT_EQ(b->commands.second.try_recv()->stream_id, 1);
}

// Guards g_info, which info_sink fills and the test clears and reads; each of them takes the lock
// first.
std::mutex g_info_mu;
std::vector<std::string> g_info;
void info_sink(LogLevel l, std::string_view target, std::string_view text) {
    // Keeps only the manager's info lines, so that messages from other targets or levels cannot
    // upset the exact comparison in the test.
    if (l != LogLevel::Info || target != "kova_client::manager") return;
    std::lock_guard lk(g_info_mu);
    g_info.emplace_back(text);
}

// An alias is protected only while its device is connected. A refused registration must leave the
// first entry untouched, and once that device is down the same call replaces it and logs one line.
TEST(ClientManager, AliasRefusalAndReplacement) {
    ClientManager m;
    auto first = std::make_shared<RecordingBackend>();
    ASSERT_TRUE(m.register_device("left", "SN1", native_handle(first, "left", "SN1")));
    auto second = std::make_shared<RecordingBackend>();
    auto refused = m.register_device("left", "SN2", native_handle(second, "left", "SN2"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ClientError::Kind::Protocol);
    EXPECT_EQ(refused.error().text(), "Alias 'left' already in use by a connected device");
    EXPECT_EQ(m.get_device("left")->sn, "SN1");
    EXPECT_EQ(m.device_sn("left"), "SN1");

    // The flag is flipped directly, not through disconnect(), so that the call list of the first
    // backend stays empty for the last check.
    first->connected = false;
    {
        // The lock is confined to this block: info_sink takes the same non-recursive mutex when
        // register_device logs, and holding it there would deadlock.
        std::lock_guard lk(g_info_mu);
        g_info.clear();
    }
    set_log_sink(info_sink, LogLevel::Info);
    ASSERT_TRUE(m.register_device("left", "SN2", native_handle(second, "left", "SN2")));
    set_log_sink(nullptr);
    EXPECT_EQ(m.get_device("left")->sn, "SN2");
    EXPECT_EQ(m.device_sn("left"), "SN2");
    EXPECT_EQ(m.list_devices().size(), 1u);
    std::lock_guard lk(g_info_mu);
    EXPECT_EQ(g_info, (std::vector<std::string>{
                          "Replacing disconnected device 'left' (old sn: SN1) with new connection (sn: SN2)"}));
    EXPECT_TRUE(first->calls().empty());  // the replaced handle is only dropped
}

// A serial number may be held by one connected device at a time, whatever its alias. check_sn_free
// gives the same answer as register_device but registers nothing, so a caller can ask beforehand.
TEST(ClientManager, SerialNumberConnectedUnderAnotherNameIsRefused) {
    ClientManager m;
    auto first = std::make_shared<RecordingBackend>();
    ASSERT_TRUE(m.register_device("left", "SN1", native_handle(first, "left", "SN1")));
    auto second = std::make_shared<RecordingBackend>();
    EXPECT_EQ(m.check_sn_free("right", "SN1").error().text(), "Serial number 'SN1' already connected as 'left'");
    auto refused = m.register_device("right", "SN1", native_handle(second, "right", "SN1"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ClientError::Kind::Protocol);
    EXPECT_EQ(refused.error().text(), "Serial number 'SN1' already connected as 'left'");
    EXPECT_EQ(m.list_devices().size(), 1u);
    EXPECT_FALSE(m.device_sn("right"));
    // Under its own name, or once the holder is gone, the serial number is free.
    EXPECT_TRUE(m.check_sn_free("left", "SN1"));
    first->connected = false;
    ASSERT_TRUE(m.register_device("right", "SN1", native_handle(second, "right", "SN1")));
    EXPECT_EQ(m.device_sn("right"), "SN1");
}

// Disconnecting an unknown name counts as success and sends no event. For a known one the backend
// is told once, both lookups forget the name, and subscribers get the reason with the name and
// serial number.
TEST(ClientManager, DisconnectEvents) {
    ClientManager m;
    auto b = std::make_shared<RecordingBackend>();
    ASSERT_TRUE(m.register_device("hand", "SN1", native_handle(b)));
    (void)m.event_sender().send(ManagerEvent{ManagerEvent::Kind::DeviceConnected, TransportType::CppNative,
                                             CloseReason::UserInitiated, "hand", "SN1"});
    auto rx = m.subscribe_events();  // created after the connected event
    ASSERT_TRUE(m.disconnect("nobody"));
    ASSERT_TRUE(m.disconnect("hand"));
    EXPECT_EQ(b->calls(), std::vector<std::string>{"disconnect"});
    EXPECT_FALSE(m.get_device("hand"));
    EXPECT_FALSE(m.device_sn("hand"));
    auto e = rx.try_recv();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, ManagerEvent::Kind::DeviceDisconnected);
    EXPECT_EQ(e->reason, CloseReason::UserInitiated);
    EXPECT_EQ(e->name, "hand");
    EXPECT_EQ(e->sn, "SN1");
    EXPECT_FALSE(rx.try_recv());  // neither the earlier event nor one for "nobody"
}

// Compares addresses, so equal but separate managers would not pass.
TEST(ClientManager, ProcessWideManagerIsOne) { EXPECT_EQ(&client_manager(), &client_manager()); }

}  // namespace
}  // namespace kova::client
