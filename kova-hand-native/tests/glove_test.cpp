/*
 * Checks the tactile glove path from the exported C push function, through a bounded frame
 * channel, up to a session opened on a simulated USB bus. Frames enter through a direct push or
 * the library's callback, queue in a sink and are read back with try_recv, which does not wait, so
 * tests fed by another thread must first wait for delivery. Simulated gloves join the bus before a
 * session opens, and faults set on them must come back as typed errors. Later tests cover who owns
 * the sink while a session is dropped with deliveries still under way.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <thread>

#include "kova/hand_native/glove.hpp"
#include "sim_fixture.hpp"

namespace kova::hand_native {
namespace {

using testing::SimBus;
using K = NativeError::Kind;
namespace sim = vedozuvicpp::sim;
using Fault = sim::GloveFault;

// Gives each cell its own value, base plus index, so pattern(2) starts 2, 3, 4. A frame copied
// with shifted cells, or mixed up with its neighbour in the queue, then fails the comparison.
std::array<float, kTactileCells> pattern(float base) {
    std::array<float, kTactileCells> p;
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = base + static_cast<float>(i);
    return p;
}

// The sink holds four frames and drops the oldest when full: after pushes 1 to 5, frame 1 is gone
// and 2 to 5 come out in order. The producer is neither blocked nor told about the loss.
TEST(FrameChannel, FivePushesKeepTheNewestFour) {
    auto sink = TactileFrameSink::create();
    for (std::uint16_t seq = 1; seq <= 5; ++seq) {
        const auto p = pattern(seq);
        kova_hand_native_push_tactile_frame(sink.get(), 1, seq, 1000u + seq, p.data());
    }
    EXPECT_EQ(sink->receiver.len(), 4u);
    TactileFrameRecord r;
    for (std::uint32_t seq = 2; seq <= 5; ++seq) {
        ASSERT_EQ(sink->receiver.try_recv(r), FrameRecvStatus::Received);
        EXPECT_EQ(r.sequence, seq);
        EXPECT_EQ(r.timestamp_ms, 1000u + seq);
        EXPECT_EQ(r.handedness, 1);
        EXPECT_EQ(r.pressure, pattern(static_cast<float>(seq)));
    }
    EXPECT_EQ(sink->receiver.try_recv(r), FrameRecvStatus::Empty);
}

// A null sink or null pressure pointer makes the push a no-op, so the queue length stays 0.
TEST(FrameChannel, IgnoresNullAndClosedReceivers) {
    auto sink = TactileFrameSink::create();
    const auto p = pattern(0);
    kova_hand_native_push_tactile_frame(nullptr, 0, 1, 1, p.data());
    kova_hand_native_push_tactile_frame(sink.get(), 0, 1, 1, nullptr);
    EXPECT_EQ(sink->receiver.len(), 0u);
    // 65535 is the largest 16-bit sequence number and must reach the record unchanged.
    kova_hand_native_push_tactile_frame(sink.get(), 0, 65535, 1, p.data());
    TactileFrameRecord r;
    ASSERT_EQ(sink->receiver.try_recv(r), FrameRecvStatus::Received);
    EXPECT_EQ(r.sequence, 65535u);
    // A push after close is discarded. The receiver then reports Empty, not Disconnected.
    sink->receiver.close();
    kova_hand_native_push_tactile_frame(sink.get(), 0, 2, 2, p.data());
    EXPECT_EQ(sink->receiver.try_recv(r), FrameRecvStatus::Empty);
}

TEST(FrameChannel, ReceiverSeesDisconnectOnceSendersAreGone) {
    auto [tx, rx] = frame_channel(2);
    TactileFrameRecord r;
    {
        // Moving the sender into this scope destroys it at the closing brace, leaving the channel
        // without a sender. The frame already queued must still be received before Disconnected is
        // reported.
        FrameSender gone = std::move(tx);
        EXPECT_EQ(gone.try_send(r), FrameSendStatus::Sent);
    }
    EXPECT_EQ(rx.try_recv(r), FrameRecvStatus::Received);
    EXPECT_EQ(rx.try_recv(r), FrameRecvStatus::Disconnected);
}

TEST(ExportedSymbol, ResolvesByName) {
    // RTLD_DEFAULT searches the running program and its loaded libraries by plain name, so the
    // function needs an unmangled name and a place in a dynamic symbol table. Comparing addresses
    // proves the name leads to this function and not to another of the same name.
    void* sym = dlsym(RTLD_DEFAULT, "kova_hand_native_push_tactile_frame");
    ASSERT_NE(sym, nullptr) << dlerror();
    EXPECT_EQ(sym, reinterpret_cast<void*>(&kova_hand_native_push_tactile_frame));
}

class GloveTest : public SimBus {};

TEST_F(GloveTest, ScanListsGloveSerials) {
    // The second glove cannot be opened, so it stays in the list with an empty serial. The added
    // hand has another product id and must not be counted.
    sim::GloveConfig a, b;
    b.serial = "TG-SIM-0002";
    b.usb_openable = false;
    sim::add_glove(a);
    sim::add_glove(b);
    sim::add_hand();
    auto list = bridge_list_glove_devices();
    ASSERT_EQ(tactile_info_vec_len(*list), 2u);
    EXPECT_EQ(tactile_info_serial(tactile_info_vec_at(*list, 0)), "TG-SIM-0001");
    EXPECT_EQ(tactile_info_serial(tactile_info_vec_at(*list, 1)), "");
}

TEST_F(GloveTest, OpenFailures) {
    // With no serial requested, the error carries sn=None; a requested serial is repeated in the
    // error, as the next cases show.
    auto missing = GloveSession::open("");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "USB device not found (vid=0483, pid=5700, sn=None)");

    auto g = sim::add_glove();
    auto wrong = GloveSession::open("TG-X");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), NativeError::usb_not_found(0x0483, 0x5700, "TG-X"));

    // A glove that is present but refuses the connection gives the same not-found error as an
    // absent one.
    g->set_connect_result(false);
    auto refused = GloveSession::open("TG-SIM-0001");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), NativeError::usb_not_found(0x0483, 0x5700, "TG-SIM-0001"));
    g->set_connect_result(true);

    // With two gloves an empty serial is ambiguous, so open refuses and lists both serials. Naming
    // one resolves it.
    sim::GloveConfig second;
    second.serial = "TG-SIM-0002";
    sim::add_glove(second);
    auto many = GloveSession::open("");
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error(), NativeError::multiple_devices({"TG-SIM-0001", "TG-SIM-0002"}));
    EXPECT_TRUE(GloveSession::open("TG-SIM-0002"));
}

TEST_F(GloveTest, ConnectErrorsAreClassified) {
    // At connect time the error kind is read out of the message text. A list of serials needs both
    // the word "serial", in either case, and several comma-separated entries; either one alone
    // stays UsbIo. Entries are taken after the colon, trimmed, and empty ones dropped, so "
    // A1,\t,B2 " gives A1 and B2. Without a colon the whole text is split, hence "Serials A1". A
    // status code or logic error here keeps its text as UsbIo or Internal, unlike the same faults
    // on an open session.
    const std::vector<std::pair<Fault, NativeError>> cases = {
        {{Fault::Runtime, 0, "usb_not_found: vid=0x0483 pid=0x5700 sn=Some(\"Q\")"},
         NativeError::usb_not_found(0x0483, 0x5700, "Q")},
        {{Fault::Runtime, 0, "Several devices match, pass a SERIAL: A1 , B2"}, NativeError::multiple_devices({"A1", "B2"})},
        {{Fault::Runtime, 0, "serial numbers:\n A1,\t,B2 "}, NativeError::multiple_devices({"A1", "B2"})},
        {{Fault::Runtime, 0, "Serials A1, B2"}, NativeError::multiple_devices({"Serials A1", "B2"})},
        {{Fault::Runtime, 0, "serial port vanished"}, NativeError::with_message(K::UsbIo, "serial port vanished")},
        {{Fault::Runtime, 0, "A1, B2 found"}, NativeError::with_message(K::UsbIo, "A1, B2 found")},
        {{Fault::Status, 17, "bad crc on handshake"}, NativeError::with_message(K::UsbIo, "bad crc on handshake")},
        {{Fault::Logic, 0, "odd state"}, NativeError::with_message(K::Internal, "odd state")},
    };
    auto g = sim::add_glove();
    // One glove serves every case, since each fault replaces the last and a failed open leaves
    // nothing that blocks the next.
    for (const auto& [fault, expected] : cases) {
        SCOPED_TRACE(fault.message);
        g->set_connect_fault(fault);
        auto r = GloveSession::open("");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), expected);
    }
}

TEST_F(GloveTest, Reads) {
    auto g = sim::add_glove();
    auto s = *GloveSession::open("");
    auto info = *s->device_info();
    EXPECT_EQ(info.serial, "TG-SIM-0001");
    EXPECT_EQ(info.hw_revision, (std::array<std::uint8_t, 4>{1, 2, 0, 0}));
    EXPECT_EQ(info.fw_version, (std::array<std::uint8_t, 4>{2, 5, 1, 0}));
    EXPECT_EQ(*s->handedness(), 1);
    auto d = *s->diagnostics();
    EXPECT_EQ(d.uptime_ms, 123456u);
    // This count is above 4294967295, so it would be cut short if any step on the way held it in
    // 32 bits.
    EXPECT_EQ(d.frame_count, 9876543210ull);
    EXPECT_EQ(d.crc_err_count, 3u);
    EXPECT_EQ(d.dropout_count, 2u);
    EXPECT_EQ(d.usb_reset_count, 1u);

    // The bridge function is called directly here to pass it a revision buffer of 3 bytes. The
    // length must be refused as InvalidArg, not partly filled.
    std::array<std::uint8_t, 3> short_buf{};
    std::array<std::uint8_t, 4> ok_buf{};
    auto r = native_result_from_bridge(glove_get_device_info(**s->glove_handle_from_bridge(), short_buf, ok_buf));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), NativeError::with_message(K::InvalidArg, "glove_get_device_info expects 4-byte revision buffers"));
}

TEST_F(GloveTest, LibraryErrorsAreTranslated) {
    // Once a session is open, faults map by type: status codes 0 and 16 to 19 become a typed wire
    // status, while another code, such as 3, becomes Internal. A logic error is InvalidArg here,
    // though it is Internal during connect.
    const std::vector<std::pair<Fault, NativeError>> cases = {
        {{Fault::ConnectionLost}, NativeError::of(K::TactileConnectionLost)},
        {{Fault::NotConnected}, NativeError::of(K::TactileConnectionLost)},
        {{Fault::ResponseTimeout}, NativeError::of(K::TactileFrameTimeout)},
        {{Fault::DisconnectedDuringRequest}, NativeError::of(K::TactileConnectionLost)},
        {{Fault::Status, 0}, NativeError::bad_status(TactileWireStatus::Ok)},
        {{Fault::Status, 16}, NativeError::bad_status(TactileWireStatus::BadLength)},
        {{Fault::Status, 17}, NativeError::bad_status(TactileWireStatus::BadCrc)},
        {{Fault::Status, 18}, NativeError::bad_status(TactileWireStatus::UnknownCmd)},
        {{Fault::Status, 19}, NativeError::bad_status(TactileWireStatus::BadPayload)},
        {{Fault::Status, 3}, NativeError::with_message(K::Internal, "unknown tactile status: ")},
        {{Fault::Logic, 0, "bad index"}, NativeError::with_message(K::InvalidArg, "bad index")},
        {{Fault::Runtime, 0, "read failed"}, NativeError::with_message(K::UsbIo, "read failed")},
    };
    auto g = sim::add_glove();
    auto s = *GloveSession::open("");
    // Streaming must be running, because stop_streaming on an idle session succeeds without
    // calling the library and the injected fault would never show.
    ASSERT_TRUE(s->start_streaming());
    for (const auto& [fault, expected] : cases) {
        SCOPED_TRACE(expected.to_string());
        g->set_fault(fault);
        EXPECT_EQ(s->handedness().error(), expected);
        EXPECT_EQ(s->diagnostics().error(), expected);
        EXPECT_EQ(s->device_info().error(), expected);
        EXPECT_EQ(s->stop_streaming().error(), expected);
        EXPECT_TRUE(s->streaming());  // a failed stop keeps the flag
    }
    // Since the failed stops kept the flag, this stop reaches the library again and ends the
    // stream on both sides.
    g->set_fault({});
    EXPECT_TRUE(s->stop_streaming());
    EXPECT_FALSE(s->streaming());
    EXPECT_FALSE(g->streaming());
}

TEST_F(GloveTest, StreamingDeliversFramesIntoTheSink) {
    auto g = sim::add_glove();
    auto s = *GloveSession::open("");
    EXPECT_TRUE(s->stop_streaming());  // not streaming: no library call
    EXPECT_EQ(g->stop_calls(), 0u);

    ASSERT_TRUE(s->start_streaming());
    EXPECT_TRUE(s->streaming());
    vedozuvicpp::tactile::Frame f;
    f.handedness = 1;
    // Three frames fit in the four-frame sink, so none is dropped before the test reads them.
    for (std::uint16_t seq = 10; seq < 13; ++seq) {
        f.sequence = seq;
        f.timestamp_ms = 100u * seq;
        // The grid is flattened row by row: row 23, column 31 must land in the last cell, and row
        // 0, column 1 in cell 1.
        f.pressure[23][31] = seq;
        f.pressure[0][1] = 0.5f;
        g->emit(f);
    }
    // Frames arrive on another thread and try_recv does not wait, so draining earlier could find
    // the queue empty.
    ASSERT_TRUE(g->wait_delivered());
    TactileFrameRecord r;
    for (std::uint32_t seq = 10; seq < 13; ++seq) {
        ASSERT_EQ(s->sink()->receiver.try_recv(r), FrameRecvStatus::Received);
        EXPECT_EQ(r.sequence, seq);
        EXPECT_EQ(r.timestamp_ms, 100u * seq);
        EXPECT_EQ(r.handedness, 1);
        EXPECT_EQ(r.pressure[1], 0.5f);
        EXPECT_EQ(r.pressure[kTactileCells - 1], static_cast<float>(seq));
    }
    ASSERT_TRUE(s->stop_streaming());
    EXPECT_TRUE(s->stop_streaming());  // idempotent
    // Of the three stops, only the one made while streaming reached the library.
    EXPECT_EQ(g->stop_calls(), 1u);
}

TEST_F(GloveTest, StartFailurePassesTheLibraryText) {
    auto g = sim::add_glove();
    auto s = *GloveSession::open("");
    // The "usb_io: " prefix selects the error kind and is removed from the message.
    g->set_start_fault({Fault::Runtime, 0, "usb_io: endpoint stalled"});
    auto r = s->start_streaming();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), NativeError::with_message(K::UsbIo, "endpoint stalled"));
    EXPECT_FALSE(s->streaming());
}

TEST_F(GloveTest, DroppingTheSessionStopsStreamingBeforeTheSinkGoes) {
    auto g = sim::add_glove();
    // A weak pointer watches the sink's lifetime without extending it.
    std::weak_ptr<TactileFrameSink> weak;
    {
        auto s = *GloveSession::open("");
        weak = s->sink();
        ASSERT_TRUE(s->start_streaming());
        // Even a stop that fails must not leave the thread pushing into a freed sink.
        g->set_fault({Fault::ConnectionLost});
        std::atomic<bool> run{true};
        // No ASSERT may follow until the join: it would return from the test and destroy a running
        // std::thread, which terminates the process. The feeder keeps emitting so that the session
        // is dropped while frames are in flight.
        std::thread feeder([&] {
            vedozuvicpp::tactile::Frame f;
            while (run.load()) {
                ++f.sequence;
                g->emit(f);
                std::this_thread::yield();
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.reset();
        EXPECT_FALSE(g->streaming());
        // The flag must be cleared before the join, or the feeder would loop forever.
        run.store(false);
        feeder.join();
    }
    EXPECT_TRUE(weak.expired());
}

// A library that does not join its streaming thread: a frame already taken off the queue is
// delivered after the session is gone, into a sink the callback still owns.
TEST_F(GloveTest, SinkOutlivesALibraryThreadThatIsNotJoined) {
    // Not joining, together with held deliveries, freezes the thread between taking the frame and
    // handing it over, so the order of events does not depend on timing.
    sim::set_synchronised(false);
    sim::set_glove_delivery_held(true);
    auto g = sim::add_glove();
    std::weak_ptr<TactileFrameSink> weak;
    {
        auto s = *GloveSession::open("");
        weak = s->sink();
        ASSERT_TRUE(s->start_streaming());
        vedozuvicpp::tactile::Frame f;
        f.sequence = 7;
        g->emit(f);
        // Polls for up to about five seconds until the thread holds the frame. Leaving the scope
        // sooner could end the session before any delivery was pending.
        for (int i = 0; i < 5000 && sim::held_glove_deliveries() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(sim::held_glove_deliveries(), 1);
    }
    EXPECT_FALSE(weak.expired()) << "the sink went while the library could still deliver into it";
    sim::set_glove_delivery_held(false);
    // The callback is released on the library's thread, so the sink may vanish slightly after the
    // hold is lifted.
    for (int i = 0; i < 5000 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(weak.expired());  // released with the library's callback
}

TEST_F(GloveTest, ClosedSessionReportsSessionClosed) {
    sim::add_glove();
    auto s = *GloveSession::open("");
    s->close();
    const auto closed = NativeError::of(K::SessionClosed);
    EXPECT_EQ(s->start_streaming().error(), closed);
    EXPECT_EQ(s->handedness().error(), closed);
    EXPECT_EQ(s->diagnostics().error(), closed);
    EXPECT_EQ(s->device_info().error(), closed);
    // Stopping a closed session still succeeds, because nothing is streaming, whereas the other
    // calls report SessionClosed.
    EXPECT_TRUE(s->stop_streaming());
}

}  // namespace
}  // namespace kova::hand_native
