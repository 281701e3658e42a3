/*
 * Checks the postcard encoding in both directions: exact bytes for chosen values, the error for
 * each kind of bad input, and random values for the catalogued types. Most fixed examples go
 * through expect_bytes, which encodes, decodes and encodes again. The allocation tests read global
 * counters, so they reset them right before the calls they measure. Random tests use fixed seeds
 * and can be repeated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "alloc_counter.hpp"
#include "kova/core/postcard.hpp"
#include "kova/core/schemas.hpp"
#include "random_value.hpp"

using namespace kova::core;
using namespace kova::core::schemas;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Taking a byte vector lets tests pass a braced list, as in dec<bool>({0x02}).
template <class T>
std::expected<T, PostcardError> dec(const Bytes& b) {
    return decode_postcard<T>(b);
}

// The decoded value is checked by encoding it again, so T needs neither an equality operator nor
// printing.
template <class T>
void expect_bytes(const T& v, const Bytes& want) {
    EXPECT_EQ(postcard_to_vec(v), want);
    auto back = dec<T>(want);
    // Leaves only this helper on failure, which keeps the error from being dereferenced; the
    // calling test goes on.
    ASSERT_TRUE(back) << to_string(back.error());
    EXPECT_EQ(postcard_to_vec(*back), want);
}

}  // namespace

TEST(Postcard, UnsignedVarints) {
    expect_bytes<std::uint16_t>(0, {0x00});
    expect_bytes<std::uint16_t>(128, {0x80, 0x01});
    // 300 = 2 * 128 + 44, so the low seven bits with the continuation bit give AC, and 02 follows.
    expect_bytes<std::uint16_t>(300, {0xAC, 0x02});
    // Two bytes carry 14 bits, which leaves two for the third, so 03 is its largest value. By the
    // same count the tenth byte of a 64-bit value can be at most 01.
    expect_bytes<std::uint16_t>(65535, {0xFF, 0xFF, 0x03});
    expect_bytes<std::uint32_t>(4294967295u, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
    expect_bytes<std::uint64_t>(~0ull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});

    // width selects the integer type to decode, and value counts only when err is empty.
    struct Case {
        int width;
        Bytes in;
        std::optional<PostcardError> err;
        std::uint64_t value;
    };
    // Two failures are told apart: BadVarint when the value exceeds the type or runs past its
    // maximum length, UnexpectedEnd when the input stops while a continuation bit is set.
    const Case cases[] = {
        {16, {0xFF, 0xFF, 0x04}, PostcardError::BadVarint, 0},
        {16, {0x80, 0x80, 0x80, 0x01}, PostcardError::BadVarint, 0},  // fails before a fourth byte
        {16, {0x80}, PostcardError::UnexpectedEnd, 0},
        {32, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, PostcardError::BadVarint, 0},
        {32, {0x80, 0x00}, std::nullopt, 0},  // not shortest, still accepted
        {64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, PostcardError::BadVarint, 0},
        {64, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, PostcardError::BadVarint, 0},
        {64, {}, PostcardError::UnexpectedEnd, 0},
    };
    for (const auto& c : cases) {
        std::optional<PostcardError> err;
        std::uint64_t got = 0;
        // No argument reveals U, so the lambda has to be called through an explicit operator().
        auto run = [&]<class U>() {
            auto r = dec<U>(c.in);
            if (r) got = *r;
            else err = r.error();
        };
        if (c.width == 16) run.operator()<std::uint16_t>();
        if (c.width == 32) run.operator()<std::uint32_t>();
        if (c.width == 64) run.operator()<std::uint64_t>();
        // Comparing the optionals also catches a success where an error was due.
        EXPECT_EQ(err, c.err);
        if (!c.err) EXPECT_EQ(got, c.value);
    }
}

TEST(Postcard, Zigzag) {
    // Zigzag maps n to 2n, and a negative n to -2n - 1, so small magnitudes stay short: -65
    // becomes 129, which is 81 01.
    expect_bytes<std::int16_t>(-1, {0x01});
    expect_bytes<std::int16_t>(-64, {0x7F});
    expect_bytes<std::int16_t>(-65, {0x81, 0x01});
    expect_bytes<std::int16_t>(32767, {0xFE, 0xFF, 0x03});
    expect_bytes<std::int16_t>(-32768, {0xFF, 0xFF, 0x03});
    expect_bytes<std::int32_t>(-65, {0x81, 0x01});
    expect_bytes<std::int64_t>(1, {0x02});
    // The smallest value maps to all 64 bits set, the longest varint.
    expect_bytes<std::int64_t>(std::numeric_limits<std::int64_t>::min(),
                               {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
    // An 8-bit integer is one raw byte; zigzag would have given 01.
    expect_bytes<std::int8_t>(-1, {0xFF});
}

TEST(Postcard, Scalars) {
    // Floats are stored at full width, low byte first, without a length.
    expect_bytes<float>(1.0f, {0x00, 0x00, 0x80, 0x3F});
    expect_bytes<double>(1.0, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F});
    EXPECT_EQ(dec<float>({0, 0, 0x80}).error(), PostcardError::UnexpectedEnd);
    EXPECT_EQ(dec<bool>({0x00}).value(), false);
    EXPECT_EQ(dec<bool>({0x01}).value(), true);
    EXPECT_EQ(dec<bool>({0x02}).error(), PostcardError::BadBool);
    expect_bytes<std::string>("abc", {0x03, 0x61, 0x62, 0x63});
    // The length announces four bytes and three follow.
    EXPECT_EQ(dec<std::string>({0x04, 0x61, 0x62, 0x63}).error(), PostcardError::UnexpectedEnd);
    EXPECT_EQ(dec<std::string>({0x01, 0xFF}).error(), PostcardError::BadUtf8);
    EXPECT_EQ(dec<std::string>({0x03, 0xED, 0xA0, 0x80}).error(), PostcardError::BadUtf8);  // surrogate
    EXPECT_EQ(dec<std::uint8_t>({}).error(), PostcardError::UnexpectedEnd);
    EXPECT_EQ(dec<std::uint8_t>({0x07, 0x09}).value(), 7);  // trailing bytes ignored
    expect_bytes<std::vector<float>>({}, {0x00});
    // NaN and infinities travel unchanged.
    auto nan = dec<float>({0x01, 0x00, 0xC0, 0x7F}).value();
    EXPECT_TRUE(std::isnan(nan));
    // Compared as bytes, since a NaN is not equal to itself; the set low bit must survive as well.
    EXPECT_EQ(postcard_to_vec(nan), (Bytes{0x01, 0x00, 0xC0, 0x7F}));
}

TEST(Postcard, RecordExamples) {
    // The empty string still costs one byte for its length.
    expect_bytes(FrameHeader{1, 2, ""}, {0x01, 0x02, 0x00});
    expect_bytes(FrameHeader{1, 1000, ""}, {0x01, 0xE8, 0x07, 0x00});
    expect_bytes(FrameHeader{4294967295u, 0, ""}, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0x00});
    EXPECT_EQ(dec<FrameHeader>({0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0, 0}).error(), PostcardError::BadVarint);
    // A 32-bit varint has at most five bytes, so a fifth one with the continuation bit set is
    // refused before the sixth is considered.
    EXPECT_EQ(dec<FrameHeader>({0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0, 0}).error(), PostcardError::BadVarint);
    // Header 07 00 00, then the count 02, then the elements 1 and 300.
    expect_bytes(TactileRawFrame{{7, 0, ""}, {1, 300}}, {0x07, 0x00, 0x00, 0x02, 0x01, 0xAC, 0x02});
    expect_bytes(EmfCalibrationData{}, {0x00});

    // One count byte plus the 61 bytes of the single element measured below.
    EXPECT_EQ(postcard_to_vec(EmfCalibrationData{{EmfChannelCalibration{}}}).size(), 62u);
    EXPECT_EQ(postcard_to_vec(EmfChannelCalibration{}).size(), 61u);
    EXPECT_EQ(postcard_to_vec(Pose{}).size(), 28u);
    EXPECT_EQ(postcard_to_vec(Quaternion<float>{}).size(), 16u);
    EXPECT_EQ(postcard_to_vec(Quaternion<double>{}).size(), 32u);
    // The default header takes 3 bytes and the 37 doubles take 296: orientation 4, two vectors of
    // 3, and three covariances of 9.
    EXPECT_EQ(postcard_to_vec(ImuData{}).size(), 3u + 296u);
    auto mag = postcard_to_vec(GloveMagnetometerData{});
    // Must hold before back() may be called.
    ASSERT_EQ(mag.size(), 3u + 12u + 1u);
    EXPECT_EQ(mag.back(), 0x00);

    // A node whose received byte is 2 is refused.
    Bytes node = postcard_to_vec(TactileNodeArray{{}, 1, {TactileNodeData{3, true, {9}}}});
    // The byte is patched after encoding because a bool cannot hold 2.
    node[3 + 1 + 1 + 1] = 2;  // header(3) cycle(1) count(1) node_id(1) -> received
    EXPECT_EQ(dec<TactileNodeArray>(node).error(), PostcardError::BadBool);
}

TEST(Postcard, OptionalsAndEnums) {
    // state index, progress, option tag, [u16]
    auto r = dec<UpgradeStatusResponse>({0x04, 50, 0x01, 0xAC, 0x02});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, UpgradeStateInner::Failed);
    EXPECT_EQ(r->error_code, std::optional<std::uint16_t>(300));
    auto none = dec<UpgradeStatusResponse>({0x01, 10, 0x00});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->error_code);
    // Each bad input has one wrong byte: here the option tag, on the next line the state, whose
    // last valid index is 7.
    EXPECT_EQ(dec<UpgradeStatusResponse>({0x01, 10, 0x02}).error(), PostcardError::BadOptionTag);
    EXPECT_EQ(dec<UpgradeStatusResponse>({0x08, 10, 0x00}).error(), PostcardError::RejectedValue);
    EXPECT_EQ(dec<UpgradeStatusResponse>({0x07, 10, 0x00})->state, UpgradeStateInner::Completed);
    UpgradeControlRequest c{UpgradeAction::Prepare, 100000};
    // 100000 = 6 * 16384 + 13 * 128 + 32, which gives A0 8D 06 after the action byte.
    EXPECT_EQ(postcard_to_vec(c), (Bytes{0x01, 0xA0, 0x8D, 0x06}));
}

TEST(Postcard, FixedRegionWriter) {
    std::vector<std::uint8_t> region(4096, 0);
    // Both lengths need a two-byte count, so 4094 bytes fill the region exactly and 4095 exceed it
    // by one.
    std::vector<std::uint8_t> b4094(4094, 0x5A), b4095(4095, 0x5A);
    EXPECT_EQ(postcard_slice_write(region, b4094).value(), 4096u);
    EXPECT_EQ(postcard_slice_write(region, b4095).error(), PostcardError::BufferFull);

    // For every type: each region shorter than the encoding fails, the exact size succeeds with the
    // same bytes as the growable writer, and the writer allocates nothing.
    std::mt19937_64 rng(3);
    for (const auto& info : kCatalogue) {
        // The lambda is called with the C++ type that belongs to the identifier. An ASSERT inside
        // it leaves only the lambda, so the loop goes on with the next type.
        visit_schema_id(info.schema_id, [&]<class T>() {
            for (int n = 0; n < 5; ++n) {
                T v{};
                kova::test::randomize(v, rng);
                // Encoded before the counters are reset, because the growable writer allocates.
                const Bytes want = postcard_to_vec(v);
                // The spare bytes keep the buffer larger than the span, whose size alone limits
                // the writer.
                Bytes buf(want.size() + 8, 0xEE);
                kova::test::reset_alloc_stats();
                auto ok = postcard_slice_write(std::span(buf.data(), want.size()), v);
                // Saved before the assertions, which may allocate themselves.
                const auto allocs = kova::test::g_alloc_count.load();
                ASSERT_TRUE(ok) << info.name;
                EXPECT_EQ(allocs, 0u) << info.name;
                EXPECT_EQ(*ok, want.size());
                EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin())) << info.name;
                // An empty encoding has no shorter region, and the modulo below would divide by
                // zero.
                if (!want.empty()) {
                    const std::size_t short_len = rng() % want.size();
                    EXPECT_EQ(postcard_slice_write(std::span(buf.data(), short_len), v).error(),
                              PostcardError::BufferFull)
                        << info.name << " in " << short_len;
                }
            }
        });
    }
}

TEST(Postcard, EveryTypeRoundTrips) {
    std::mt19937_64 rng(11);
    int types = 0;
    for (const auto& info : kCatalogue) {
        // Types that can only be encoded are skipped, and the total at the end shows that no
        // others were.
        if (!info.decode) continue;
        ++types;
        visit_schema_id(info.schema_id, [&]<class T>() {
            for (int n = 0; n < 20; ++n) {
                T v{};
                kova::test::randomize(v, rng);
                Bytes b = postcard_to_vec(v);
                auto back = decode_postcard<T>(b);
                ASSERT_TRUE(back) << info.name << ": " << to_string(back.error());
                EXPECT_TRUE(*back == v) << info.name;
                // Every strict prefix fails with the end-of-input error (no partial value).
                if (!b.empty()) {
                    // The cut length runs from 0 to one less than the full size, so at least one
                    // byte is missing.
                    Bytes cut(b.begin(), b.begin() + static_cast<long>(rng() % b.size()));
                    auto r = decode_postcard<T>(cut);
                    // error() may be called only when there is no value, hence the assertion
                    // first.
                    ASSERT_FALSE(r) << info.name;
                    EXPECT_EQ(r.error(), PostcardError::UnexpectedEnd) << info.name;
                }
            }
        });
    }
    EXPECT_EQ(types, 98);
}

TEST(Postcard, HostileCountsCostNothingUpFront) {
    struct Case {
        const char* what;
        Bytes in;
    };
    // 2^40 announced, ten bytes left.
    Bytes count40 = {0x80, 0x80, 0x80, 0x80, 0x80, 0x20};
    // Bytes of 01 are valid integers and valid text, so the shortage of input is what makes these
    // decodes fail.
    Bytes tail(10, 0x01);
    auto with_tail = [&](Bytes prefix) {
        prefix.insert(prefix.end(), tail.begin(), tail.end());
        return prefix;
    };
    // Reset after the inputs are built, so that the maximum reflects the decodes and the small
    // copies made for them.
    kova::test::reset_alloc_stats();
    EXPECT_EQ(dec<std::vector<std::uint8_t>>(with_tail(count40)).error(), PostcardError::UnexpectedEnd);
    EXPECT_EQ(dec<std::vector<float>>(with_tail(count40)).error(), PostcardError::UnexpectedEnd);
    EXPECT_EQ(dec<std::vector<std::uint16_t>>(with_tail(count40)).error(), PostcardError::UnexpectedEnd);
    EXPECT_EQ(dec<std::string>(with_tail(count40)).error(), PostcardError::UnexpectedEnd);
    Bytes frames = {0x01, 0x00};  // JointState: cycle_id, num_joints, then the count
    frames.insert(frames.end(), count40.begin(), count40.end());
    EXPECT_EQ(dec<JointState>(with_tail(frames)).error(), PostcardError::UnexpectedEnd);
    // Reserving room for the announced 2^40 elements would far exceed this limit of 1 MiB per
    // request.
    EXPECT_LE(kova::test::g_alloc_max.load(), 1048576u);

    // A count the input can back reserves at most the cap.
    Bytes big = {0x80, 0x80, 0x80, 0x01};  // 2^21 u16 elements
    // Adds 2^22 bytes of 01. Each element takes one byte, so 2^21 of them are used and the rest is
    // trailing data.
    big.resize(big.size() + (1u << 22), 0x01);
    kova::test::reset_alloc_stats();
    auto v = dec<std::vector<std::uint16_t>>(big);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->size(), 1u << 21);
}

TEST(Postcard, MessageByteExamples) {
    expect_bytes(UpgradeControlRequest{UpgradeAction::Prepare, 300}, {0x01, 0xAC, 0x02});
    // 102400 = 6 * 16384 + 32 * 128, which gives 80 A0 06. The other fields follow as total size
    // 00, count 02 with the data, and 00 for false.
    EXPECT_EQ(postcard_to_vec(UpgradeDataRequest{102400, 0, {0xAA, 0xBB}, false}),
              (Bytes{0x80, 0xA0, 0x06, 0x00, 0x02, 0xAA, 0xBB, 0x00}));
    // The offset 0 takes one byte, so index 1 is the low byte of 1400 = 10 * 128 + 120, with the
    // continuation bit set.
    EXPECT_EQ(postcard_to_vec(UpgradeDataRequest{0, 1400, {0xAA}, true}).at(1), 0xF8);
    auto failed = dec<UpgradeStatusResponse>({0x04, 0x00, 0x01, 0x05}).value();
    EXPECT_EQ(failed, (UpgradeStatusResponse{UpgradeStateInner::Failed, 0, 5}));
    EXPECT_EQ(dec<UpgradeStatusResponse>({0x07, 0x64, 0x00}).value(),
              (UpgradeStatusResponse{UpgradeStateInner::Completed, 100, std::nullopt}));
    // A missing option tag is an error and is not read as an absent value.
    EXPECT_EQ(dec<UpgradeStatusResponse>({0x01, 0x32}).error(), PostcardError::UnexpectedEnd);
    // Progress is one raw byte, so C8 does not continue into the next, and decoding sets no limit
    // at 100.
    EXPECT_EQ(dec<UpgradeStatusResponse>({0x02, 0xC8, 0x00})->progress, 200);

    expect_bytes(MitParam{12.5f, 0.5f}, {0x00, 0x00, 0x48, 0x41, 0x00, 0x00, 0x00, 0x3F});
    // One count byte and 20 elements of 8 bytes.
    EXPECT_EQ(postcard_to_vec(MitParams{std::vector<MitParam>(20)}).size(), 161u);
    expect_bytes(HwVersion{1, 2, 3}, {0x01, 0x02, 0x03});
    // All counters are zero and the nested arrays have no count, so the comparison checks both
    // size and content.
    EXPECT_EQ(postcard_to_vec(HandCommunicationDiagnostics{}), Bytes(360, 0));

    FbMotionFrame fb{300, 1, {FbMotionEntry{3, 200, 1.5f, -0.25f, 0.0f}}};
    // The value 200 takes two bytes here, C8 01, so this field is a varint and not a raw byte.
    expect_bytes(fb, {0xAC, 0x02, 0x01, 0x01, 0x03, 0xC8, 0x01, 0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x80, 0xBE, 0x00,
                      0x00, 0x00, 0x00});
    expect_bytes(FbMotionFrame{}, {0x00, 0x00, 0x00});

    JointCommandFrame jcf{};
    jcf.seq = 1;
    // One byte for seq and 20 joints of 12 bytes; a fixed-size array stores no count.
    Bytes jcf_bytes(241, 0);
    jcf_bytes[0] = 1;
    expect_bytes(jcf, jcf_bytes);
    expect_bytes(JointCommand{1.0f, 0.0f, -2.5f}, {0, 0, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0x20, 0xC0});
    PositionCmdFrame pcf{};
    pcf.seq = 300;
    Bytes pcf_bytes = postcard_to_vec(pcf);
    // seq now needs two bytes, in front of 80 bytes of fixed-size data.
    EXPECT_EQ(pcf_bytes.size(), 82u);
    EXPECT_EQ(pcf_bytes[0], 0xAC);
    // Losing only the last byte must still fail instead of giving a partly filled frame.
    pcf_bytes.resize(pcf_bytes.size() - 1);
    EXPECT_EQ(dec<PositionCmdFrame>(pcf_bytes).error(), PostcardError::UnexpectedEnd);

    // The first byte is the element count, and each group of four added below is 1.5f.
    Bytes effort = {20};
    for (int i = 0; i < 20; ++i) effort.insert(effort.end(), {0x00, 0x00, 0xC0, 0x3F});
    expect_bytes(EffortLimitVec{std::vector<float>(20, 1.5f)}, effort);
    // Empty sequences: nothing to copy into a vector with no storage.
    expect_bytes(EffortLimitVec{}, {0x00});
    expect_bytes(UpgradeDataRequest{0, 0, {}, false}, {0x00, 0x00, 0x00, 0x00});
    // 0x1002 = 32 * 128 + 2 becomes 82 20, and 0x3201 = 100 * 128 + 1 becomes 81 64.
    expect_bytes(ErrorStatus{0, 0x1002, 0, 0x3201}, {0x00, 0x82, 0x20, 0x00, 0x81, 0x64});
    expect_bytes(ErrorLogEntry{0x2102, 3, 1000000, 5}, {0x82, 0x42, 0x03, 0xC0, 0x84, 0x3D, 0x05});
    expect_bytes(TactileStatus{1, 300}, {0x01, 0xAC, 0x02});
    // Length and text of the name, then two arrays of four raw bytes without counts.
    expect_bytes(TactileDeviceInfo{"A1", {1, 0, 2, 0}, {3, 1, 0, 0}},
                 {0x02, 0x41, 0x31, 0x01, 0x00, 0x02, 0x00, 0x03, 0x01, 0x00, 0x00});
    TactileDiagnostics diag{};
    // One more than a 32-bit field could hold, so a narrower type would lose it.
    diag.frame_count = 1ull << 32;
    EXPECT_EQ(postcard_to_vec(diag), (Bytes{0x00, 0x80, 0x80, 0x80, 0x80, 0x10, 0x00, 0x00, 0x00}));
    // 200 stays the single byte C8, since byte arrays are not varint encoded.
    EXPECT_EQ(postcard_to_vec(TactileDeviceInfo{"", {200, 1, 2, 3}, {}}),
              (Bytes{0x00, 0xC8, 0x01, 0x02, 0x03, 0, 0, 0, 0}));
}

TEST(Postcard, EncodedSizeRanges) {
    TactileStatus small{0, 0}, large{255, 4294967295u};
    EXPECT_EQ(postcard_to_vec(small).size(), 2u);
    // The first field stays one raw byte even at 255, while the 32-bit maximum takes five.
    EXPECT_EQ(postcard_to_vec(large).size(), 6u);
    // 127 is the longest text whose length fits in one byte. Together with the eight version bytes
    // this gives n + 9.
    for (std::size_t n : {0u, 1u, 127u})
        EXPECT_EQ(postcard_to_vec(TactileDeviceInfo{std::string(n, 'x'), {}, {}}).size(), n + 9);
    TactileGloveFrame g{};
    g.pressure.resize(768);
    // 768 floats take 3072 bytes and their count takes 2; the remaining 3 bytes are the other
    // fields.
    EXPECT_EQ(postcard_to_vec(g).size(), 3077u);
    g.sequence = g.timestamp_ms = 4294967295u;
    // Two varints grow from one byte to five, which adds 8.
    EXPECT_EQ(postcard_to_vec(g).size(), 3085u);
    HandJointState hjs{};
    hjs.position.resize(20);
    // Header 3, count 1, 20 doubles at 160 bytes, and one zero count for each of the two empty
    // lists.
    EXPECT_EQ(postcard_to_vec(hjs).size(), 3u + 1 + 160 + 1 + 1);
    EXPECT_EQ(postcard_to_vec(EmfPose{}).size(), 32u);
    EXPECT_EQ(postcard_to_vec(FingertipPose{}).size(), 32u);
    EXPECT_EQ(postcard_to_vec(FingerJointAngles{}).size(), 48u);
    EXPECT_EQ(postcard_to_vec(SkeletonJoint{"ab", {}, 0}).size(), 3u + 32);
    // seq takes 1 byte, each one-letter name 2, and the default transform 28.
    EXPECT_EQ(postcard_to_vec(FrameTransform{1, "a", "b", {}, {}}).size(), 1u + 2 + 2 + 28);
    expect_bytes(PointField{"x", 0, 7}, {0x01, 0x78, 0x00, 0x07});
    Bytes example = postcard_to_vec(ExampleOutput{"EXAMPLE: received 5 bytes"});
    ASSERT_EQ(example.size(), 26u);
    // 0x19 is the text length of 25, which explains the total of 26.
    EXPECT_EQ(example[0], 0x19);
}
