// The tactile handlers fed by hand: residual, binary map, zones cache and point cloud, each step on
// its own and the tasks on a runtime.
#include <gtest/gtest.h>
#include <zip.h>

#include <cmath>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <thread>

#include <unistd.h>

#include "kova/algorithms/fk_snapshot_share.hpp"
#include "kova/algorithms/held_value.hpp"
#include "kova/algorithms/imu_fusion.hpp"
#include "kova/core/postcard.hpp"
#include "kova/glove/shared.hpp"
#include "kova/rt/broadcast.hpp"
#include "kova/rt/runtime.hpp"
#include "kova/sdk/glove_tactile.hpp"
#include "log_capture.hpp"

namespace {

namespace fs = std::filesystem;
namespace schemas = kova::core::schemas;
namespace alg = kova::algorithms;
using namespace kova::sdk::glove;
using kova::sdk::EncodedSample;
using kova::sdk::ParamStorePtr;
using V = kova::param::Value;

ParamStorePtr store_for(const std::string& sn, std::optional<V> sensitivity = std::nullopt,
                        std::optional<std::string> dir = std::nullopt) {
    kova::param::Table tb;
    if (sensitivity) tb.emplace("sensitivity", *sensitivity);
    if (dir) tb.emplace("model_dir", *dir);
    kova::param::Table a;
    a.emplace("tactile_binary", V(tb));
    kova::param::Table root;
    root.emplace("algorithms", V(a));
    return kova::sdk::param_store_new(sn, kova::sdk::kDeviceTypeGlove, std::string(), root);
}

Bytes tactile(std::uint32_t seq, std::uint64_t ts, std::size_t n = alg::kTactileCells, float value = 0.5f) {
    schemas::TactileFrame f;
    f.header.seq = seq;
    f.header.timestamp_us = ts;
    f.header.frame_id = "tactile";
    f.data.assign(n, value);
    if (n > 3) f.data[3] = -1.0f;  // an invalid cell
    return kova::core::postcard_to_vec(f);
}

template <class T>
T decode(const Bytes& b) {
    auto v = kova::core::decode_postcard<T>(b);
    EXPECT_TRUE(v.has_value());
    return v ? *v : T{};
}

void store_angles(const std::string& sn, std::uint64_t ts) {
    auto a = std::make_shared<schemas::HandJointAngles>();
    a->header.timestamp_us = ts;
    a->fingers.resize(5);
    for (auto& f : a->fingers) f.angles = {0.1, 0.2, 0.3, 0.4, 0.0};
    alg::LatestJointAngles::instance().store(sn, std::move(a));
}

// ---- a model directory: NPY members in a stored zip, and safetensors with zero weights ----

Bytes npy(const std::string& descr, std::size_t n, const void* data, std::size_t elem) {
    std::string h = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (" + std::to_string(n) + ",), }";
    while ((10 + h.size() + 1) % 64) h += ' ';
    h += '\n';
    Bytes out = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, static_cast<std::uint8_t>(h.size()),
                 static_cast<std::uint8_t>(h.size() >> 8)};
    out.insert(out.end(), h.begin(), h.end());
    const auto* p = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), p, p + n * elem);
    return out;
}

void write_npz(const fs::path& path, float z_threshold) {
    std::vector<float> z(alg::kTactileCells, z_threshold), bias(alg::kTactileCells, 0.0f);
    std::vector<std::uint8_t> mask(alg::kTactileCells, 1);
    std::vector<double> mean(40, 0.0), sd(40, 1.0);
    const std::vector<std::pair<std::string, Bytes>> members = {
        {"z_threshold.npy", npy("<f4", z.size(), z.data(), 4)},
        {"valid_mask.npy", npy("|u1", mask.size(), mask.data(), 1)},
        {"state_mean.npy", npy("<f8", mean.size(), mean.data(), 8)},
        {"state_std.npy", npy("<f8", sd.size(), sd.data(), 8)},
        {"bias_offset.npy", npy("<f4", bias.size(), bias.data(), 4)},
    };
    int err = 0;
    fs::remove(path);
    zip_t* z_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z_, nullptr);
    for (const auto& [name, bytes] : members) {
        zip_source_t* src = zip_source_buffer(z_, bytes.data(), bytes.size(), 0);
        const auto idx = zip_file_add(z_, name.c_str(), src, ZIP_FL_OVERWRITE);
        ASSERT_GE(idx, 0);
        zip_set_file_compression(z_, idx, ZIP_CM_STORE, 0);
    }
    ASSERT_EQ(zip_close(z_), 0);  // the buffers are read here, while still alive
}

void write_zero_weights(const fs::path& path) {
    const std::vector<std::pair<std::string, std::vector<std::size_t>>> tensors = {
        {"fc1.weight", {256, 40}},      {"fc1.bias", {256}},      {"fc2.weight", {256, 256}},
        {"fc2.bias", {256}},            {"mu_head.weight", {744, 256}}, {"mu_head.bias", {744}},
        {"log_sigma_head.weight", {744, 256}}, {"log_sigma_head.bias", {744}}};
    std::string header = "{";
    std::size_t off = 0;
    for (const auto& [name, shape] : tensors) {
        std::size_t n = 1;
        std::string s;
        for (auto d : shape) n *= d, s += (s.empty() ? "" : ",") + std::to_string(d);
        header += "\"" + name + "\":{\"dtype\":\"F32\",\"shape\":[" + s + "],\"data_offsets\":[" + std::to_string(off) +
                  "," + std::to_string(off + 4 * n) + "]},";
        off += 4 * n;
    }
    header.back() = '}';
    while (header.size() % 8) header += ' ';
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    const std::uint64_t len = header.size();
    f.write(reinterpret_cast<const char*>(&len), 8);
    f << header;
    const std::vector<char> zeros(off, 0);
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

void set_mtime(const fs::path& p, int seconds_from_now) {
    fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::seconds(seconds_from_now));
}

struct ModelDir {
    fs::path dir;
    explicit ModelDir(const std::string& name, float z_threshold = 1.0f) {
        dir = fs::temp_directory_path() / ("kova_glove_tactile_" + name + "_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        write_zero_weights(dir / "contact.safetensors");
        write_npz(dir / "contact.npz", z_threshold);
        set_mtime(dir / "contact.npz", -20);
        set_mtime(dir / "contact.safetensors", -10);
    }
    ~ModelDir() { fs::remove_all(dir); }
};

// ---- tactile_residual ----

TEST(TactileResidual, LengthChecksLogOncePerChangeAndPublishNothing) {
    kova_test::LogCapture logs;
    TactileResidualStep step("RES-LEN", store_for("RES-LEN"));
    for (int k = 0; k < 3; ++k) EXPECT_FALSE(step.process(tactile(k, 1000, 768)));
    EXPECT_EQ(logs.count("legacy 768 firmware/recording detected"), 1u);
    EXPECT_TRUE(step.process(tactile(3, 1000)));
    EXPECT_FALSE(step.process(tactile(4, 1000, 768)));
    EXPECT_EQ(logs.count("legacy 768 firmware/recording detected"), 2u);
    EXPECT_FALSE(step.process(tactile(5, 1000, 767)));
    EXPECT_EQ(logs.count("sn=RES-LEN topic=tactile schema_id=0x0100 actual=767 expected=744"), 1u);
    EXPECT_FALSE(step.process(Bytes{0x01}));
    EXPECT_EQ(logs.count("tactile_residual: failed to deserialize TactileFrame: "), 1u);
}

TEST(TactileResidual, HandStateAgeDecidesBetweenStepAndZeroOutput) {
    ModelDir model("age");
    struct Case { const char* name; std::optional<std::int64_t> angles_age_us; bool current; };
    const Case cases[] = {{"none", std::nullopt, false}, {"151ms", 151'000, false}, {"150ms", 150'000, true},
                          {"newer", -5'000, true}};
    const std::uint64_t frame_ts = 10'000'000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sn = std::string("RES-AGE-") + c.name;
        TactileResidualStep step(sn, store_for(sn, std::nullopt, model.dir.string()));
        ASSERT_FALSE(step.incompatible());
        if (c.angles_age_us) store_angles(sn, frame_ts - *c.angles_age_us);
        auto out = step.process(tactile(7, frame_ts, alg::kTactileCells, 0.8f));
        ASSERT_TRUE(out);
        EXPECT_EQ(step.model().has_history(), c.current);
        const auto r = decode<schemas::TactileResidual>(*out);
        ASSERT_EQ(r.data.size(), alg::kTactileCells);
        EXPECT_EQ(r.data[3], -1.0f);
        // Zero weights: mu 0, sigma softplus(0) + 0.1, so a current hand state gives a positive residual.
        if (c.current) EXPECT_GT(r.data[0], 0.0f);
        else EXPECT_EQ(r.data[0], 0.0f);
    }
}

TEST(TactileResidual, DefaultModelPublishesZerosAndStoresScoresFirst) {
    const std::string sn = "RES-DEF";
    TactileResidualStep step(sn, store_for(sn));
    store_angles(sn, 2'000'000);
    auto out = step.process(tactile(42, 2'000'000));
    ASSERT_TRUE(out);
    const auto r = decode<schemas::TactileResidual>(*out);
    EXPECT_EQ(r.header.seq, 42u);
    EXPECT_EQ(r.header.timestamp_us, 2'000'000u);
    EXPECT_EQ(r.header.frame_id, "tactile");
    for (std::size_t i = 0; i < r.data.size(); ++i) ASSERT_EQ(r.data[i], i == 3 ? -1.0f : 0.0f) << i;
    const auto scores = alg::latest_contact_scores().get(sn);
    ASSERT_TRUE(scores);
    EXPECT_EQ(scores->header.seq, 42u);
    EXPECT_EQ(scores->header.timestamp_us, 2'000'000u);
    EXPECT_EQ(scores->data.size(), alg::kTactileCells);
}

TEST(TactileResidual, InterruptedPublishFailsClosedUntilCompleted) {
    kova_test::LogCapture logs;
    ModelDir model("interrupted");
    set_mtime(model.dir / "contact.npz", -1);  // newer than the weights
    const std::string sn = "RES-INT";
    TactileResidualStep step(sn, store_for(sn, std::nullopt, model.dir.string()));
    EXPECT_TRUE(step.incompatible());
    int published = 0, frame = 0;
    for (; frame < 29; ++frame) published += step.process(tactile(frame, 1000)).has_value();
    EXPECT_EQ(published, 0);
    set_mtime(model.dir / "contact.safetensors", 0);  // the publish completes
    EXPECT_TRUE(step.process(tactile(frame, 1000)));  // the 30th frame reloads
    EXPECT_EQ(logs.count("tactile_residual: reloaded contact model for sn=RES-INT from Some(\""), 1u);
}

TEST(TactileResidual, StepTimingEvery120Steps) {
    kova_test::LogCapture logs;
    TactileResidualStep step("RES-TIME", store_for("RES-TIME"));
    for (int k = 0; k < 239; ++k) step.process(tactile(k, 1000));
    EXPECT_EQ(logs.count("tactile_residual step timing (n=120): avg="), 1u);
    step.process(tactile(239, 1000));
    EXPECT_EQ(logs.count("tactile_residual step timing (n=120): avg="), 2u);
}

// ---- tactile_binary ----

void put_scores(const std::string& sn, std::uint32_t seq, float score) {
    auto s = std::make_shared<schemas::TactileResidual>();
    s->header.seq = seq;
    s->header.timestamp_us = 1000 + seq;
    s->data.assign(alg::kTactileCells, score);
    s->data[5] = -1.0f;
    alg::latest_contact_scores().store(sn, std::move(s));
}

TEST(TactileBinary, SensitivityParameterScalesTheThreshold) {
    ModelDir model("sensitivity", 1.0f);
    struct Case { std::optional<V> value; float effective; };
    const Case cases[] = {{std::nullopt, 1.0f}, {V(2), 2.0f}, {V(true), 1.0f}, {V(10.0), 3.0f}, {V(0.1), 0.5f}};
    int n = 0;
    for (const Case& c : cases) {
        for (const float factor : {1.05f, 0.95f}) {
            const std::string sn = "BIN-SENS-" + std::to_string(n++);
            SCOPED_TRACE(sn);
            TactileBinaryStep step(sn, store_for(sn, c.value, model.dir.string()));
            ASSERT_FALSE(step.incompatible());
            std::vector<float> last;
            for (std::uint32_t k = 0; k < 3; ++k) {
                put_scores(sn, k, factor / c.effective);
                auto out = step.process();
                ASSERT_TRUE(out);
                const auto b = decode<schemas::TactileBinary>(*out);
                EXPECT_EQ(b.header.seq, k);
                last = b.data;
            }
            EXPECT_EQ(last[0], factor > 1.0f ? 1.0f : 0.0f);
            EXPECT_EQ(last[5], -1.0f);
        }
    }
}

TEST(TactileBinary, NothingWithoutScoresAndDefaultModelNeverReportsContact) {
    alg::latest_contact_scores().remove("BIN-NONE");
    TactileBinaryStep step("BIN-NONE", store_for("BIN-NONE"));
    EXPECT_FALSE(step.process());
    for (std::uint32_t k = 0; k < 3; ++k) {
        put_scores("BIN-NONE", k, 100.0f);
        auto b = decode<schemas::TactileBinary>(*step.process());
        EXPECT_EQ(b.data[0], 0.0f);
        EXPECT_EQ(b.data[5], -1.0f);
    }
}

TEST(TactileBinary, ReloadClearsTheCounters) {
    kova_test::LogCapture logs;
    ModelDir model("reload", 1.0f);
    const std::string sn = "BIN-RELOAD";
    TactileBinaryStep step(sn, store_for(sn, std::nullopt, model.dir.string()));
    auto run = [&](std::uint32_t k) {
        put_scores(sn, k, 2.0f);
        return decode<schemas::TactileBinary>(*step.process()).data[0];
    };
    std::uint32_t k = 0;
    EXPECT_EQ(run(k++), 0.0f);
    for (; k < 29; ++k) EXPECT_EQ(run(k), 1.0f);
    set_mtime(model.dir / "contact.safetensors", 0);
    EXPECT_EQ(run(k++), 0.0f);  // 30th: reloaded, counters cleared
    EXPECT_EQ(logs.count("tactile_binary: reloaded calibration for sn=BIN-RELOAD from Some(\""), 1u);
    EXPECT_EQ(run(k++), 1.0f);
}

TEST(TactileBinary, WrongScoreLengthIsRefused) {
    kova_test::LogCapture logs;
    alg::tactile_length_states().note("BIN-LEN", "tactile_binary", alg::TactileLengthState::Ok);
    TactileBinaryStep step("BIN-LEN", store_for("BIN-LEN"));
    auto s = std::make_shared<schemas::TactileResidual>();
    s->data.assign(768, 0.0f);
    alg::latest_contact_scores().store("BIN-LEN", s);
    EXPECT_FALSE(step.process());
    EXPECT_EQ(logs.count("sn=BIN-LEN topic=tactile_binary schema_id=0x8101 actual=768"), 1u);
}

// ---- tactile_zones_cache ----

Bytes zones_bytes(std::uint32_t seq, std::uint64_t ts, std::array<std::size_t, 6> len = alg::kExpectedZoneLengths) {
    schemas::TactileZones z;
    z.header.seq = seq;
    z.header.timestamp_us = ts;
    z.header.frame_id = "tactile_zones";
    std::vector<float>* v[6] = {&z.palm, &z.thumb, &z.index, &z.middle, &z.ring, &z.pinky};
    for (std::size_t i = 0; i < 6; ++i) {
        v[i]->resize(len[i]);
        for (std::size_t k = 0; k < len[i]; ++k) (*v[i])[k] = static_cast<float>(i * 1000 + k) + 0.25f * seq;
    }
    return kova::core::postcard_to_vec(z);
}

TEST(TactileZonesCacheHandler, RepublishesValidFramesAndDropsTheRest) {
    kova_test::LogCapture logs;
    const std::string sn = "ZONES-1";
    TactileZonesCacheStep step(sn);
    for (std::uint32_t k = 0; k < 65; ++k) {
        const Bytes in = zones_bytes(k, 1000 + k);
        auto out = step.process(in);
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, in);
    }
    EXPECT_EQ(alg::tactile_zones_cache().frames(sn), 64u);
    EXPECT_EQ(alg::tactile_zones_cache().select(sn, 0)->header.seq, 64u);

    EXPECT_FALSE(step.process(Bytes{0xff, 0xff}));
    EXPECT_EQ(logs.count("tactile_zones_cache: failed to deserialize TactileZones: "), 1u);
    EXPECT_EQ(alg::tactile_zones_cache().frames(sn), 64u);

    EXPECT_FALSE(step.process(zones_bytes(70, 2000, alg::kLegacyZoneLengths)));
    EXPECT_FALSE(step.process(zones_bytes(71, 2001, alg::kLegacyZoneLengths)));
    EXPECT_EQ(logs.count("legacy 768 TactileZones [308, 60, 54, 60, 54, 55]"), 1u);
    EXPECT_EQ(alg::tactile_zones_cache().frames(sn), 0u);
    EXPECT_FALSE(step.process(zones_bytes(72, 2002, {0, 0, 0, 0, 0, 0})));
    EXPECT_EQ(logs.count("corrupt/unsupported TactileZones [0, 0, 0, 0, 0, 0]"), 1u);
    EXPECT_TRUE(step.process(zones_bytes(73, 2003)));
    EXPECT_EQ(alg::tactile_zones_cache().frames(sn), 1u);
    EXPECT_EQ(logs.count("tactile_len_mismatch"), 2u);
}

// ---- tactile_point_cloud ----

Bytes skeleton_bytes(std::uint32_t seq, std::uint64_t ts, std::size_t joints = 21) {
    schemas::HandSkeleton s;
    s.header.seq = seq;
    s.header.timestamp_us = ts;
    s.joints.resize(joints);
    for (std::size_t j = 0; j < joints; ++j) s.joints[j].pose.position = {0.01f * j, 0.002f * j, 0.0f};
    return kova::core::postcard_to_vec(s);
}

TEST(TactilePointCloudHandler, WaitsForZonesThenPublishesTheCloud) {
    kova_test::LogCapture logs;
    for (const bool right : {false, true}) {
        const std::string sn = right ? "CLOUD-R" : "CLOUD-L";
        alg::tactile_zones_cache().remove(sn);
        TactilePointCloudStep step(sn, right);
        EXPECT_FALSE(step.process(skeleton_bytes(1, 5000)));
        EXPECT_EQ(logs.count("tactile_point_cloud: waiting for tactile_zones cache (skeleton_ts=5000)"), 1u);
        logs.take();

        TactileZonesCacheStep zones(sn);
        ASSERT_TRUE(zones.process(zones_bytes(1, 4000)));
        ASSERT_TRUE(zones.process(zones_bytes(2, 6000)));

        EXPECT_FALSE(step.process(skeleton_bytes(2, 5000, 20)));
        EXPECT_EQ(logs.count("tactile_point_cloud: skeleton joint count 20 < 21"), 1u);

        auto out = step.process(skeleton_bytes(9, 5000));
        ASSERT_TRUE(out);
        const auto pc = decode<schemas::PointCloud>(*out);
        const char* wrist = right ? "r_wrist" : "l_wrist";
        EXPECT_EQ(pc.header.seq, 9u);
        EXPECT_EQ(pc.header.timestamp_us, 5000u);
        EXPECT_EQ(pc.header.frame_id, wrist);
        EXPECT_EQ(pc.frame_id, wrist);
        EXPECT_EQ(pc.point_stride, 16u);
        ASSERT_EQ(pc.data.size(), 8416u);
        // The zones frame at 4000 (seq 1) was chosen: each point carries its taxel's zone value.
        const auto& taxels = alg::builtin_taxel_map();
        for (std::size_t i = 0; i < taxels.size(); ++i) {
            float pressure = 0;
            std::memcpy(&pressure, pc.data.data() + 16 * i + 12, 4);
            ASSERT_EQ(pressure, static_cast<float>(taxels.zone[i] * 1000 + taxels.zone_index[i]) + 0.25f) << i;
        }

        // Skeleton time 0: the newest frame, stamped with its time.
        const auto newest = decode<schemas::PointCloud>(*step.process(skeleton_bytes(10, 0)));
        EXPECT_EQ(newest.header.timestamp_us, 6000u);
        logs.take();
    }
}

// The pressures a cloud carries: NaN for every point, or each point's zone value of the frame seq.
enum class Pressures { Of, None };
bool carries(const schemas::PointCloud& pc, Pressures want, std::uint32_t seq = 0) {
    const auto& taxels = alg::builtin_taxel_map();
    for (std::size_t i = 0; i < taxels.size(); ++i) {
        float pressure = 0;
        std::memcpy(&pressure, pc.data.data() + 16 * i + 12, 4);
        const bool ok = want == Pressures::None
                            ? std::isnan(pressure)
                            : pressure == static_cast<float>(taxels.zone[i] * 1000 + taxels.zone_index[i]) + 0.25f * seq;
        if (!ok) return false;
    }
    return true;
}

// The zones stream stops while the skeleton goes on (a failed tactile module, a stalled stream):
// a zones frame more than a few periods of its stream (TactileZonesCache::kCurrentPeriods, each at
// least kMinPeriodUs) behind the skeleton gives no pressures (NaN: not measured), with a warning
// once; the skeleton's time and the points stay. A frame within the bound, a skeleton stamped 0,
// and a slower stream's longer bound still carry the pressures; a new frame makes them current
// again. The period is the stream's frame to frame interval: earlier stops (whose long intervals
// stay in the cache) do not lengthen the bound of the next one, a stream that has sent one frame is
// not blanked before its second, and a stream turned slower is followed.
TEST(TactilePointCloudHandler, StaleZonesGiveNoPressures) {
    kova_test::LogCapture logs;
    // Zones frames from 1 s on: runs of frames at a period, each followed by a silence.
    struct Run {
        std::uint32_t frames;
        std::uint64_t period_us, then_silent_us = 0;
    };
    struct Case {
        const char* what;
        std::vector<Run> runs;
        std::uint64_t behind_us;  // skeleton time after the last frame
        bool current;
    };
    const std::uint64_t bound = alg::TactileZonesCache::kCurrentPeriods * alg::TactileZonesCache::kMinPeriodUs;
    const std::uint64_t first = alg::TactileZonesCache::kFirstFrameWithinUs;
    const Case cases[] = {
        {"skeleton at the last frame", {{20, 10'000}}, 0, true},
        {"one period on", {{20, 10'000}}, 10'000, true},
        {"at the bound", {{20, 10'000}}, bound, true},
        {"just past the bound", {{20, 10'000}}, bound + 1, false},
        {"3.5 s after the stream stopped", {{20, 10'000}}, 3'500'000, false},
        {"1 kHz stream, the 100 Hz bound", {{20, 1'000}}, bound, true},
        {"1 kHz stream, past it", {{20, 1'000}}, bound + 1, false},
        {"30 Hz stream, 150 ms on", {{20, 33'333}}, 150'000, true},
        {"30 Hz stream, 200 ms on", {{20, 33'333}}, 200'000, false},
        {"100 Hz, stopped 8 s, 20 frames, stopped: 60 ms on", {{100, 10'000, 8'000'000}, {20, 10'000}}, 60'000, false},
        {"100 Hz, stopped 8 s, 2 frames, stopped: 60 ms on", {{100, 10'000, 8'000'000}, {2, 10'000}}, 60'000, false},
        {"100 Hz, stopped 20 s, 1 frame, stopped: 60 ms on", {{100, 10'000, 20'000'000}, {1, 10'000}}, 60'000, false},
        {"100 Hz, stopped 2 s, 1 frame, stopped 3 s, 3 frames: 60 ms on",
         {{30, 10'000, 2'000'000}, {1, 10'000, 3'000'000}, {3, 10'000}},
         60'000,
         false},
        {"10 Hz, stopped 8 s, 5 frames, stopped: 450 ms on", {{20, 100'000, 8'000'000}, {5, 100'000}}, 450'000, true},
        {"10 Hz, stopped 8 s, 5 frames, stopped: 600 ms on", {{20, 100'000, 8'000'000}, {5, 100'000}}, 600'000, false},
        {"2 Hz, stopped 10 s, 2 frames, stopped: 2.4 s on", {{8, 500'000, 10'000'000}, {2, 500'000}}, 2'400'000, true},
        {"2 Hz, stopped 10 s, 2 frames, stopped: 2.6 s on", {{8, 500'000, 10'000'000}, {2, 500'000}}, 2'600'000, false},
        {"the first frame, 494 ms on", {{1, 500'000}}, 494'000, true},
        {"the first frame, at its bound", {{1, 500'000}}, first, true},
        {"the first frame, past its bound", {{1, 500'000}}, first + 1, false},
        {"100 Hz turned 2 Hz, three intervals on: 400 ms on", {{60, 10'000}, {4, 500'000}}, 400'000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sn = "CLOUD-STALE";
        alg::tactile_zones_cache().remove(sn);
        TactileZonesCacheStep zones(sn);
        TactilePointCloudStep step(sn, true);
        std::uint64_t last = 0, t = 1'000'000;
        std::uint32_t seq = 0;
        for (const Run& r : c.runs) {
            for (std::uint32_t k = 0; k < r.frames; ++k, t += r.period_us) ASSERT_TRUE(zones.process(zones_bytes(seq++, last = t)));
            t += r.then_silent_us;
        }
        --seq;
        logs.take();
        const auto pc = decode<schemas::PointCloud>(*step.process(skeleton_bytes(5, last + c.behind_us)));
        EXPECT_EQ(pc.header.timestamp_us, last + c.behind_us);
        EXPECT_EQ(pc.data.size(), 8416u);
        EXPECT_TRUE(carries(pc, c.current ? Pressures::Of : Pressures::None, seq));
        EXPECT_EQ(logs.count("tactile_point_cloud: tactile_zones frame " + std::to_string(c.behind_us) + " us behind the skeleton (bound "),
                  c.current ? 0u : 1u);
        if (c.current) continue;
        // Stale on: no second warning. A skeleton stamped 0 takes the newest frame with its time.
        EXPECT_TRUE(carries(decode<schemas::PointCloud>(*step.process(skeleton_bytes(6, last + c.behind_us + 10'000))), Pressures::None));
        EXPECT_EQ(logs.count("us behind the skeleton"), 1u);
        EXPECT_TRUE(carries(decode<schemas::PointCloud>(*step.process(skeleton_bytes(7, 0))), Pressures::Of, seq));
        ASSERT_TRUE(zones.process(zones_bytes(seq + 1, last + c.behind_us)));
        EXPECT_TRUE(carries(decode<schemas::PointCloud>(*step.process(skeleton_bytes(8, last + c.behind_us))), Pressures::Of, seq + 1));
        EXPECT_EQ(logs.count("tactile_point_cloud: tactile_zones current again"), 1u);
    }
}

// A zones stream and a skeleton on one device clock, the host's monotonic clock moved by the test.
struct TwoClocks {
    using us = std::chrono::microseconds;
    std::chrono::steady_clock::time_point host = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::int64_t device_us = 1'700'000'000'000'000;  // the device's wall clock
    void pass(std::int64_t d) {
        host += us(d);
        device_us += d;
    }
    alg::MonotonicClock clock() {
        return [this] { return host; };
    }
};

bool measured(const schemas::PointCloud& pc) {
    for (std::size_t i = 12; i < pc.data.size(); i += 16) {
        float pressure = 0;
        std::memcpy(&pressure, pc.data.data() + i, 4);
        if (std::isnan(pressure)) return false;
    }
    return pc.data.size() == 8416u;
}

// The zones stream stops (a failed tactile module) while the skeleton goes on, and the stamps
// cannot show the cached frame old: the device clock steps back (a time sync after an NTP step or
// a manual change), or the module stamps its frames 0, or the skeleton is stamped 0. The pressures
// of the last frame were shown as current for good. Now a frame that arrived longer ago than the
// bound (five periods of the stream, at least 10 ms each; by the arrivals when the stamps show no
// period) gives no pressures, whatever the stamps; within it, and while the stamps also show it
// current, it does. A clock stepped forward was already told by the stamps.
TEST(TactilePointCloudHandler, AStoppedZonesStreamGivesNoPressuresWhateverItsStamps) {
    kova_test::LogCapture logs;
    struct Probe {
        std::int64_t after_us;  // host time since the last zones frame arrived
        bool current;
    };
    struct Case {
        const char* what;
        std::int64_t period_us;
        int frames;
        bool zones_zero;
        std::int64_t step_us;  // the device clock steps right after the stream stops
        bool skeleton_zero;
        std::vector<Probe> probes;
    };
    const std::vector<Probe> hundred_hz{{40'000, true}, {60'000, false}, {1'000'000, false}, {3'500'000, false}};
    const std::vector<Probe> stamps_tell{{40'000, false}, {60'000, false}, {3'500'000, false}};
    const std::vector<Probe> two_hz{{2'400'000, true}, {2'600'000, false}, {10'000'000, false}};
    const std::vector<Case> cases{
        {"steady clock", 10'000, 30, false, 0, false, hundred_hz},
        {"clock 10 s back", 10'000, 30, false, -10'000'000, false, hundred_hz},
        {"clock 600 s back", 10'000, 30, false, -600'000'000, false, hundred_hz},
        {"clock 10 ms back", 10'000, 30, false, -10'000, false, hundred_hz},
        {"clock 10 s forward", 10'000, 30, false, 10'000'000, false, stamps_tell},
        {"clock 600 s forward", 10'000, 30, false, 600'000'000, false, stamps_tell},
        {"zones stamped 0", 10'000, 30, true, 0, false, hundred_hz},
        {"zones stamped 0, clock 10 s back", 10'000, 30, true, -10'000'000, false, hundred_hz},
        {"skeleton stamped 0", 10'000, 30, false, 0, true, hundred_hz},
        {"skeleton stamped 0, clock 10 s back", 10'000, 30, false, -10'000'000, true, hundred_hz},
        {"2 Hz stream, clock 10 s back", 500'000, 6, false, -10'000'000, false, two_hz},
        {"2 Hz stream stamped 0", 500'000, 6, true, 0, false, two_hz},
        {"one frame, clock 10 s back", 10'000, 1, false, -10'000'000, false, {{1'400'000, true}, {1'600'000, false}}},
        {"one frame stamped 0", 10'000, 1, true, 0, false, {{1'400'000, true}, {1'600'000, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sn = "CLOUD-ARRIVAL";
        alg::tactile_zones_cache().remove(sn);
        TwoClocks t;
        TactileZonesCacheStep zones(sn, t.clock());
        for (int k = 0; k < c.frames; ++k) {
            if (k) t.pass(c.period_us);
            ASSERT_TRUE(zones.process(zones_bytes(k, c.zones_zero ? 0 : std::uint64_t(t.device_us))));
        }
        t.device_us += c.step_us;
        const auto stopped = t.host;
        for (const Probe& p : c.probes) {
            SCOPED_TRACE(p.after_us);
            // A fresh handler for each probe: the cache alone decides.
            TactilePointCloudStep cloud(sn, false, t.clock());
            t.pass(std::chrono::duration_cast<std::chrono::microseconds>(stopped - t.host).count() + p.after_us);
            const std::uint64_t ts = c.skeleton_zero ? 0 : std::uint64_t(t.device_us);
            logs.take();
            const auto pc = decode<schemas::PointCloud>(*cloud.process(skeleton_bytes(3, ts)));
            EXPECT_EQ(measured(pc), p.current);
            if (p.current) EXPECT_TRUE(carries(pc, Pressures::Of, std::uint32_t(c.frames - 1)));
            else EXPECT_TRUE(carries(pc, Pressures::None));
            EXPECT_EQ(pc.header.timestamp_us, ts ? ts : c.zones_zero ? 0 : std::uint64_t(t.device_us - c.step_us - p.after_us));
            // Warned once, by the rule that told: the arrival once the bound has passed.
            EXPECT_EQ(logs.count("pressures not measured"), p.current ? 0u : 1u);
            const bool arrival_told = p.after_us > std::int64_t(alg::tactile_zones_cache().current_within_us(sn));
            EXPECT_EQ(logs.count("tactile_point_cloud: no tactile_zones frame arrived for " + std::to_string(p.after_us) + " us"),
                      arrival_told ? 1u : 0u);
            EXPECT_EQ(arrival_told || c.step_us > 0, !p.current);
        }
    }
}

// Valid use beside it: a zones stream that runs keeps its pressures on every cloud through a step
// of the device clock either way, stamped 0, lagging the skeleton by a few frames, or ahead of a
// skeleton that comes late (a slow hand solve). A stream that arrives on time but whose stamps lag
// the skeleton's by 40 ms or more (a module that stamps late), arriving a few ms late now and
// then, lost its pressures on some clouds or all; it keeps them now. Once the stream stops, every
// cloud has its pressures while the last frame arrived within the bound and none after, and a
// backlog of old frames delivered late then, at once or one by one, gives none.
TEST(TactilePointCloudHandler, ARunningZonesStreamKeepsItsPressures) {
    kova_test::LogCapture logs;
    struct Case {
        const char* what;
        std::int64_t step_us;    // at 1 s
        bool zones_zero;
        std::int64_t zones_late_us;     // the zones frames are stamped that much before they arrive
        std::int64_t skeleton_late_us;  // the skeleton is stamped that much before it is computed
        int jitter_ms = 0;              // a zones frame arrives up to that much after its time
        int settle_ms = 0;              // clouds before it are not counted (two frames show the lag)
    };
    const Case cases[] = {
        {"steady", 0, false, 0, 0},
        {"clock 10 s back", -10'000'000, false, 0, 0},
        {"clock 600 s back", -600'000'000, false, 0, 0},
        {"clock 600 s forward", 600'000'000, false, 0, 0},
        {"zones stamped 0", 0, true, 0, 0},
        {"zones stamped 0, clock 10 s back", -10'000'000, true, 0, 0},
        {"zones three frames behind", 0, false, 30'000, 0},
        {"skeleton 30 ms late", 0, false, 0, 30'000},
        {"skeleton 200 ms late", 0, false, 0, 200'000},
        {"zones 40 ms behind, up to 4 ms late", 0, false, 40'000, 0, 4},
        {"zones 50 ms behind", 0, false, 50'000, 0},
        {"zones 60 ms behind, up to 4 ms late", 0, false, 60'000, 0, 4},
        {"zones 100 ms behind, up to 4 ms late", 0, false, 100'000, 0, 4},
        {"zones 60 ms behind, clock 10 s back", -10'000'000, false, 60'000, 0},
        {"zones 60 ms behind, skeleton 30 ms late", 0, false, 60'000, 30'000},
        // The zones' clock set apart from the skeleton's on the device: all of them were blank.
        {"zones clock 600 s behind", 0, false, 600'000'000, 0, 0, 20},
        {"zones clock 90 s behind, up to 4 ms late", 0, false, 90'000'000, 0, 4, 20},
        {"zones clock 600 s behind, clock 10 s back", -10'000'000, false, 600'000'000, 0, 0, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sn = "CLOUD-RUNNING";
        alg::tactile_zones_cache().remove(sn);
        TwoClocks t;
        TactileZonesCacheStep zones(sn, t.clock());
        TactilePointCloudStep cloud(sn, true, t.clock());
        auto skeleton = [&](int ms) {
            auto out = cloud.process(skeleton_bytes(std::uint32_t(ms), std::uint64_t(t.device_us - c.skeleton_late_us)));
            EXPECT_TRUE(out);
            return out && measured(decode<schemas::PointCloud>(*out));
        };
        logs.take();
        int clouds = 0, current = 0;
        std::uint32_t seq = 0;
        // 2 s at 1 ms steps: a zones frame every 10 ms (some arriving late), a skeleton every 8 ms.
        for (int ms = 0; ms < 2000; ++ms) {
            if (ms == 1000) t.device_us += c.step_us;
            const int late = c.jitter_ms ? (ms / 10 * 7) % (c.jitter_ms + 1) : 0;
            if (ms % 10 == late) {
                const std::int64_t taken = t.device_us - 1000 * late - c.zones_late_us;
                ASSERT_TRUE(zones.process(zones_bytes(seq++, c.zones_zero ? 0 : std::uint64_t(taken))));
            }
            if (ms == c.settle_ms && ms) logs.take();
            if (ms % 8 == 4) {
                const bool is_current = skeleton(ms);
                if (ms >= c.settle_ms) ++clouds, current += is_current;
            }
            t.pass(1000);
        }
        EXPECT_EQ(current, clouds);
        EXPECT_EQ(logs.count("pressures not measured"), 0u);

        // The stream stops.
        const std::int64_t bound = std::int64_t(alg::tactile_zones_cache().current_within_us(sn));
        std::int64_t since = 1000 * (2000 - 1990 - (c.jitter_ms ? (199 * 7) % (c.jitter_ms + 1) : 0));
        int wrong = 0;
        for (int ms = 0; ms < 400; ms += 8, since += 8000, t.pass(8000)) wrong += skeleton(ms) != (since <= bound);
        EXPECT_EQ(wrong, 0);
        if (c.zones_zero) continue;
        // A backlog of frames stamped 500 ms before the stream's own time: 30 at once, then one every 10 ms.
        const std::int64_t backlog_us = t.device_us - c.zones_late_us - 500'000;
        for (int k = 0; k < 30; ++k)
            ASSERT_TRUE(zones.process(zones_bytes(seq++, std::uint64_t(backlog_us - 10'000 * (29 - k)))));
        int shown = 0;
        for (int ms = 0; ms < 1200; ++ms, t.pass(1000)) {
            if (ms % 10 == 9) ASSERT_TRUE(zones.process(zones_bytes(seq++, std::uint64_t(backlog_us + 1000 * ms))));
            if (ms % 8 == 4) shown += skeleton(ms);
        }
        EXPECT_EQ(shown, 0);
    }
}

// A tactile module on a clock of its own: its zones stamped a steady offset from the skeleton's
// clock (120 s behind to 120 s ahead), or stepping to another offset halfway through the run, at
// 0.5 to 1000 Hz. Every cloud carries the pressures while the stream runs, from its second frame
// on (one frame cannot tell an offset from a backlog), steps included; once the stream stops, a
// cloud past the bound has none, and so has a backlog of old frames delivered after the stop on a
// clock that is not ahead.
TEST(TactilePointCloudHandler, AZonesClockSetApartFromTheSkeletonsKeepsItsPressures) {
    kova_test::LogCapture logs;
    const std::int64_t offsets_s[] = {-120, -61, -59, -30, -5, -2, -1, 0, 1, 5, 61, 120};
    const std::size_t n = std::size(offsets_s);
    int cases = 0;
    for (const std::int64_t period_us : {2'000'000, 100'000, 10'000, 1'000})
        for (std::size_t i = 0; i < n; ++i)
            for (const bool stepping : {false, true}) {
                const std::int64_t first = offsets_s[i] * 1'000'000, then = stepping ? offsets_s[(i + 5) % n] * 1'000'000 : first;
                SCOPED_TRACE(testing::Message() << "zones every " << period_us << " us, clock " << first << " us off the skeleton's"
                                                << (stepping ? ", then " + std::to_string(then) : std::string()));
                ++cases;
                const std::string sn = "CLOUD-OFFSET";
                alg::tactile_zones_cache().remove(sn);
                TwoClocks t;
                TactileZonesCacheStep zones(sn, t.clock());
                TactilePointCloudStep cloud(sn, false, t.clock());
                auto measured_now = [&] {
                    auto out = cloud.process(skeleton_bytes(1, std::uint64_t(t.device_us)));
                    EXPECT_TRUE(out);
                    return out && measured(decode<schemas::PointCloud>(*out));
                };
                const std::int64_t run_us = std::max<std::int64_t>(1'000'000, 8 * period_us), step_us = std::min<std::int64_t>(period_us, 20'000);
                std::uint32_t seq = 0;
                int clouds = 0, current = 0;
                std::int64_t offset = first;
                for (std::int64_t at = 0; at < run_us; at += step_us, t.pass(step_us)) {
                    if (at >= run_us / 2) offset = then;
                    if (at % period_us == 0) ASSERT_TRUE(zones.process(zones_bytes(seq++, std::uint64_t(t.device_us + offset))));
                    const bool is_current = measured_now();
                    if (seq >= 2) ++clouds, current += is_current;
                }
                EXPECT_GT(clouds, 20);
                EXPECT_EQ(current, clouds);
                // The stream stops: past its bound no pressures.
                const std::int64_t bound = std::int64_t(alg::tactile_zones_cache().current_within_us(sn));
                t.pass(bound + 1000);
                EXPECT_FALSE(measured_now());
                // A backlog of frames stamped a second before the stream's own time, after the stop
                // (a clock ahead of the skeleton's shows no lag to tell it by).
                if (offset > 0) continue;
                int shown = 0;
                for (int k = 0; k < 30; ++k)
                    ASSERT_TRUE(zones.process(zones_bytes(seq++, std::uint64_t(t.device_us + offset - 1'000'000 + 1000 * k))));
                for (int k = 0; k < 20; ++k, t.pass(5'000)) shown += measured_now();
                EXPECT_EQ(shown, 0);
            }
    EXPECT_EQ(cases, 4 * 12 * 2);
}

// A link that batches frames (a radio link, a loaded USB hub) delivers a running zones stream in
// bursts: N frames back to back every N periods. The bound was five periods of the stream (50 ms
// at 100 Hz) whatever its arrivals: with bursts of 8 or more the clouds between bursts had no
// pressures, and every gap warned. Now the bound is also twice the second longest gap between the
// arrivals of the last 2 s (that part at most 1 s): every cloud keeps its pressures, the frames
// stamped as the device took them (10 ms apart), as they were sent (bunched) or 0, from its third
// burst on (before it the arrivals have not shown the gap twice; a cloud then is "not measured").
// Once the stream stops, a cloud a bound after its last frame has none, and that bound is at most
// 1 s (or five periods the arrivals of a stream stamped 0 show). Beside it, a steady stream that
// stopped once and came back is told stopped the next time within its usual bound: the one long
// gap does not lengthen it.
TEST(TactilePointCloudHandler, AZonesStreamArrivingInBurstsKeepsItsPressures) {
    kova_test::LogCapture logs;
    enum class Stamps { AsTaken, AsSent, Zero };
    const std::pair<Stamps, const char*> stampings[] = {
        {Stamps::AsTaken, "stamped as taken"}, {Stamps::AsSent, "stamped as sent"}, {Stamps::Zero, "stamped 0"}};
    for (const int n : {1, 2, 3, 5, 8, 10, 20, 40, 50}) {
        for (const auto& [stamps, what] : stampings) {
            SCOPED_TRACE(std::to_string(n) + " frames a burst, " + what);
            const std::string sn = "CLOUD-BURSTS";
            alg::tactile_zones_cache().remove(sn);
            TwoClocks t;
            TactileZonesCacheStep zones(sn, t.clock());
            TactilePointCloudStep cloud(sn, false, t.clock());
            logs.take();
            int clouds = 0, current = 0;
            std::uint32_t seq = 0;
            const int every_ms = 10 * n;
            // 3 s at 1 ms steps, a skeleton every 8 ms.
            for (int ms = 0; ms < 3000; ++ms) {
                if (ms % every_ms == 0) {
                    for (int j = 0; j < n; ++j) {
                        const std::int64_t taken = t.device_us - 10'000 * (n - 1 - j);
                        const std::uint64_t ts =
                            stamps == Stamps::Zero ? 0 : std::uint64_t(stamps == Stamps::AsTaken ? taken : t.device_us + j);
                        ASSERT_TRUE(zones.process(zones_bytes(seq++, ts)));
                    }
                }
                if (ms == 2 * every_ms) logs.take();
                if (ms % 8 == 4) {
                    auto out = cloud.process(skeleton_bytes(std::uint32_t(ms), std::uint64_t(t.device_us)));
                    ASSERT_TRUE(out);
                    if (ms >= 2 * every_ms) {
                        ++clouds;
                        current += measured(decode<schemas::PointCloud>(*out));
                    }
                }
                t.pass(1000);
            }
            EXPECT_GT(clouds, 120);
            EXPECT_EQ(current, clouds);
            EXPECT_EQ(logs.count("pressures not measured"), 0u);

            // The stream stops: the last burst came (3000 / every_ms rounded down) bursts in.
            const std::uint64_t bound = alg::tactile_zones_cache().current_within_us(sn);
            const std::uint64_t most = stamps == Stamps::Zero ? std::max<std::uint64_t>(alg::TactileZonesCache::kArrivalBoundCapUs,
                                                                                         5 * std::uint64_t(every_ms) * 1000)
                                                              : alg::TactileZonesCache::kArrivalBoundCapUs;
            EXPECT_LE(bound, most);
            const std::int64_t since_last = 1000 * ((3000 - 1) % every_ms + 1);  // host time since the last burst
            t.pass(std::int64_t(bound) + 1000 - since_last);
            const auto late = decode<schemas::PointCloud>(*cloud.process(skeleton_bytes(1, std::uint64_t(t.device_us))));
            EXPECT_TRUE(carries(late, Pressures::None));
        }
    }
    for (const bool zero : {false, true}) {
        SCOPED_TRACE(zero ? "stopped once, stamped 0" : "stopped once");
        const std::string sn = "CLOUD-ONE-STOP";
        alg::tactile_zones_cache().remove(sn);
        TwoClocks t;
        TactileZonesCacheStep zones(sn, t.clock());
        auto frames_for = [&](int ms) {
            for (int k = 0; k < ms; k += 10, t.pass(10'000))
                ASSERT_TRUE(zones.process(zones_bytes(std::uint32_t(k), zero ? 0 : std::uint64_t(t.device_us))));
        };
        frames_for(500);
        t.pass(1'500'000);
        frames_for(300);
        EXPECT_EQ(alg::tactile_zones_cache().current_within_us(sn), 5 * alg::TactileZonesCache::kMinPeriodUs);
    }
}

// A zones stream that stutters, stopping longer than its bound again and again: each stop warned,
// and each return was noted. Now the first stop warns and the later ones are summarised at most
// once per 5 s; the lines add up to the stops, also when the cloud ends before the summary is due.
TEST(TactilePointCloudHandler, AStutteringZonesStreamIsWarnedOnceThenSummarised) {
    kova_test::LogCapture logs;
    const std::string first = "tactile_point_cloud: no tactile_zones frame arrived for ";
    const std::string summary = "tactile_point_cloud: no tactile_zones frame arrived within the bound ";
    for (const int stops : {1, 2, 3, 12, 30}) {
        SCOPED_TRACE(std::to_string(stops) + " stops");
        const std::string sn = "CLOUD-STUTTER";
        alg::tactile_zones_cache().remove(sn);
        TwoClocks t;
        TactileZonesCacheStep zones(sn, t.clock());
        logs.take();
        int stale_clouds = 0, ms = 0;
        {
            TactilePointCloudStep cloud(sn, false, t.clock());
            // Each 2 s: frames at 100 Hz for 0.5 s, then none for 1.5 s (longer than the bound).
            for (; ms < 2000 * stops; ++ms, t.pass(1000)) {
                if (ms % 2000 < 500 && ms % 10 == 0) ASSERT_TRUE(zones.process(zones_bytes(std::uint32_t(ms), std::uint64_t(t.device_us))));
                if (ms % 20 == 0)
                    stale_clouds += !measured(decode<schemas::PointCloud>(*cloud.process(skeleton_bytes(1, std::uint64_t(t.device_us)))));
            }
            EXPECT_GT(stale_clouds, 10 * stops);
            EXPECT_LE(logs.count("pressures not measured"), std::size_t(1 + ms / 5000));
            EXPECT_LE(logs.count("tactile_zones current again"), std::size_t(1 + ms / 5000));
        }
        EXPECT_EQ(logs.told(first, summary), std::size_t(stops));
        EXPECT_EQ(logs.count("behind the skeleton"), 0u);
    }
}

// ---- the tasks ----

template <class T>
std::optional<T> wait_recv(kova::sdk::SampleReceiver& rx) {
    for (int i = 0; i < 500; ++i) {
        auto r = rx.try_recv();
        if (r) return decode<T>(**r);
        if (r.error().kind != kova::rt::broadcast::TryRecvError::Empty) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

TEST(TactileTasks, QueuedFramesGiveOneOutputAndTheEndRemovesTheScores) {
    auto runtime = kova::rt::Runtime::multi_thread("tactile-test", 1);
    const std::string sn = "TASK-RES";
    auto [in_tx, in_rx] = kova::rt::broadcast::channel<EncodedSample>(64);
    for (std::uint32_t k = 0; k < 10; ++k) ASSERT_TRUE(in_tx.send(kova::sdk::make_sample(tactile(k, 1000 + k))));

    auto residual = new_tactile_residual_handler(std::move(in_rx), store_for(sn), {}, runtime.handle());
    ASSERT_TRUE(residual);

    const auto first = wait_recv<schemas::TactileResidual>(*residual);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header.seq, 9u);
    ASSERT_TRUE(alg::latest_contact_scores().get(sn));

    { auto gone = std::move(in_tx); }  // the source closes
    for (int i = 0; i < 500 && alg::latest_contact_scores().get(sn); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(alg::latest_contact_scores().get(sn));
    auto end = residual->recv_blocking();
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().is_closed());
}

TEST(TactileTasks, ResidualTriggersBinaryAndZonesFeedTheCloud) {
    auto runtime = kova::rt::Runtime::multi_thread("tactile-test", 2);
    const std::string sn = "TASK-CHAIN";
    auto store = store_for(sn);
    auto [tac_tx, tac_rx] = kova::rt::broadcast::channel<EncodedSample>(64);
    auto residual = new_tactile_residual_handler(std::move(tac_rx), store, {}, runtime.handle());
    ASSERT_TRUE(residual);
    auto binary = new_tactile_binary_handler(residual->resubscribe(), store, {}, runtime.handle());
    ASSERT_TRUE(binary);
    ASSERT_TRUE(tac_tx.send(kova::sdk::make_sample(tactile(5, 1234))));
    const auto b = wait_recv<schemas::TactileBinary>(*binary);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->header.seq, 5u);
    EXPECT_EQ(b->data.size(), alg::kTactileCells);

    auto [z_tx, z_rx] = kova::rt::broadcast::channel<EncodedSample>(64);
    auto zones = new_tactile_zones_cache_handler(std::move(z_rx), store, {}, runtime.handle());
    ASSERT_TRUE(zones);
    auto [sk_tx, sk_rx] = kova::rt::broadcast::channel<EncodedSample>(64);
    kova::sdk::DepParams deps{{"hand_side", kova::core::postcard_to_vec(std::string("right"))}};
    auto cloud = new_tactile_point_cloud_handler(std::move(sk_rx), store, deps, runtime.handle());
    ASSERT_TRUE(cloud);
    ASSERT_TRUE(z_tx.send(kova::sdk::make_sample(zones_bytes(1, 1000))));
    ASSERT_TRUE(wait_recv<schemas::TactileZones>(*zones));
    ASSERT_TRUE(sk_tx.send(kova::sdk::make_sample(skeleton_bytes(3, 1100))));
    const auto pc = wait_recv<schemas::PointCloud>(*cloud);
    ASSERT_TRUE(pc);
    EXPECT_EQ(pc->frame_id, "r_wrist");
    EXPECT_EQ(pc->data.size(), 8416u);
}

TEST(TactileTasks, ResidualEndsWhenItsLastReceiverGoesWhileTheInputStaysOpen) {
    auto runtime = kova::rt::Runtime::multi_thread("tactile-test", 1);
    const std::string sn = "TASK-UNSUB";
    auto [in_tx, in_rx] = kova::rt::broadcast::channel<EncodedSample>(16);
    auto residual = new_tactile_residual_handler(std::move(in_rx), store_for(sn), {}, runtime.handle());
    ASSERT_TRUE(residual);
    ASSERT_TRUE(in_tx.send(kova::sdk::make_sample(tactile(1, 1000))));
    ASSERT_TRUE(wait_recv<schemas::TactileResidual>(*residual));
    { auto gone = std::move(*residual); }
    for (int i = 0; i < 300 && alg::latest_contact_scores().get(sn); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(alg::latest_contact_scores().get(sn));
    EXPECT_EQ(in_tx.receiver_count(), 0u);  // the task has let go of its input
}

TEST(TactileTasks, QueuedTriggersGiveOneBinaryWithTheNewestScores) {
    auto runtime = kova::rt::Runtime::multi_thread("tactile-test", 1);
    const std::string sn = "TASK-BIN";
    auto [in_tx, in_rx] = kova::rt::broadcast::channel<EncodedSample>(16);
    for (std::uint32_t k = 0; k < 3; ++k) {
        put_scores(sn, 10 + k, 0.0f);
        ASSERT_TRUE(in_tx.send(kova::sdk::make_sample({1, 2, 3})));  // triggers are never decoded
    }
    auto binary = new_tactile_binary_handler(std::move(in_rx), store_for(sn), {}, runtime.handle());
    ASSERT_TRUE(binary);
    const auto b = wait_recv<schemas::TactileBinary>(*binary);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->header.seq, 12u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto more = binary->try_recv();
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().kind, kova::rt::broadcast::TryRecvError::Empty);
}


// ---- values held from an earlier frame ----

// The device clock, as the stamps read it at host time t (microseconds since the start): the
// clock runs, then at kEventUs steps back 10 s, steps forward 600 s, stands still or reads 0 (both
// for 1.5 s, then the clock's own time again), or wraps (a 32-bit microsecond counter).
enum class DeviceClock { Steady, StepBack, StepForward, StandStill, Zero, Wrap };
constexpr std::int64_t kEventUs = 2'000'000, kAnomalyUs = 1'500'000, kRunUs = 4'500'000;
std::uint64_t device_stamp(DeviceClock c, std::int64_t t) {
    const std::int64_t base = 1'700'000'000'000'000;
    const bool after = t >= kEventUs, during = after && t < kEventUs + kAnomalyUs;
    switch (c) {
        case DeviceClock::Steady: break;
        case DeviceClock::StepBack: return std::uint64_t(base + t - (after ? 10'000'000 : 0));
        case DeviceClock::StepForward: return std::uint64_t(base + t + (after ? 600'000'000 : 0));
        case DeviceClock::StandStill: return std::uint64_t(base + (during ? kEventUs : t));
        case DeviceClock::Zero: return during ? 0 : std::uint64_t(base + t);
        case DeviceClock::Wrap: return std::uint64_t((std::int64_t(0xffff'ffff) - kEventUs + t) & 0xffff'ffff) + 1;
    }
    return std::uint64_t(base + t);
}
const char* clock_name(DeviceClock c) {
    constexpr const char* names[] = {"steady clock", "clock 10 s back", "clock 600 s forward", "stamps standing still",
                                     "stamps 0", "clock wrapping"};
    return names[int(c)];
}

// How the held stream's samples (100 Hz, numbered, stamped when taken) reach the host: all in
// time; none for 0.8 s once; 0.3 s on, 0.6 s off again and again; five at once every 50 ms; the
// device pausing 0.6 s after every 0.3 s (it takes no samples, and numbers the next one where it
// stopped); or three such pauses and then outages. Samples lost in an outage keep their numbers.
// With `across`, the outages span the clock's event (the stream stopped, then the clock stepped).
// For the device's time slot j (10 ms each): when its sample arrives, or that it never does
// (lost: its number goes with it), or that none was taken (paused: no number).
enum class Arrivals { Steady, OneOutage, RepeatedOutages, Bursts, Pauses, PausesThenOutages };
enum class Slot { Arrives, Lost, Paused };
std::pair<Slot, std::int64_t> slot_of(Arrivals a, std::int64_t j, bool across) {
    const std::int64_t taken = 10'000 * j;
    const std::int64_t from = across ? kEventUs - 400'000 : 1'000'000, phase = across ? 500'000 : 0;
    const auto arrives = [](std::int64_t at) { return std::pair{Slot::Arrives, at}; };
    const std::pair lost{Slot::Lost, std::int64_t(0)}, paused{Slot::Paused, std::int64_t(0)};
    switch (a) {
        case Arrivals::Steady: return arrives(taken);
        case Arrivals::OneOutage: return taken >= from && taken < from + 800'000 ? lost : arrives(taken);
        case Arrivals::RepeatedOutages: return (taken + phase) % 900'000 >= 300'000 ? lost : arrives(taken);
        case Arrivals::Bursts: return arrives((taken / 50'000) * 50'000 + 40'000);
        case Arrivals::Pauses: return taken >= 1'000'000 && (taken - 1'000'000) % 900'000 >= 300'000 ? paused : arrives(taken);
        case Arrivals::PausesThenOutages:
            if (taken < 600'000 || (taken - 600'000) % 900'000 < 300'000) return arrives(taken);
            return taken < 3'300'000 ? paused : lost;
    }
    return arrives(taken);
}
// Sample k's arrival where the device never pauses (its numbers are its time slots).
std::optional<std::int64_t> arrival_of(Arrivals a, std::int64_t k, bool across) {
    const auto [slot, at] = slot_of(a, k, across);
    return slot == Slot::Arrives ? std::optional(at) : std::nullopt;
}
const char* arrivals_name(Arrivals a) {
    constexpr const char* names[] = {"steady", "one outage", "repeated outages", "bursts", "pauses", "pauses, then outages"};
    return names[int(a)];
}

// A place that combines a held value with the frame at hand, driven by hand: the held stream's
// samples arrive (seq, stamp) and frames are combined (stamp) at the test's host time; `use` gives
// the number of the held sample the output was computed from, if any.
struct HeldPlace {
    std::function<void(std::uint32_t seq, std::uint64_t stamp)> held;
    std::function<std::optional<std::uint32_t>(std::uint64_t stamp)> use;
    std::int64_t bound_us;        // how old (by arrival) a held value may be; bursts add their gap
    bool stamps_judge = false;    // a frame or held value stamped 0 is stale by the Part's rule
};

// Every row of the table of held values, over every device clock and every way the held stream
// arrives: no output is computed from a held value that arrived longer ago than its bound, and a
// held value that has just arrived is used by the next frame (within 10 ms), except where the
// stamps themselves say it is not current (stamped 0; a frame stamped past the held one by more
// than the bound after a step forward). The host clock is the test's own.
TEST(HeldValues, NoOutputUsesAHeldValueOlderThanItsBoundAndFreshOnesAreUsedAtOnce) {
    kova_test::LogCapture logs;
    ModelDir model("held");
    std::chrono::steady_clock::time_point host{};
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(2);
    alg::MonotonicClock clock = [&] { return host; };
    int rows = 0, combos = 0;
    std::int64_t frames_used = 0, frames_stale = 0;
    for (const auto& use : alg::kHeldValueUses) {
        SCOPED_TRACE(std::string(use.output));
        ++rows;
        // Their own test below: the held value is the filter's time reference.
        if (use.output == "imu_data" || use.output == "tf") continue;
        for (DeviceClock dc : {DeviceClock::Steady, DeviceClock::StepBack, DeviceClock::StepForward, DeviceClock::StandStill,
                               DeviceClock::Zero, DeviceClock::Wrap})
            for (Arrivals ar : {Arrivals::Steady, Arrivals::OneOutage, Arrivals::RepeatedOutages, Arrivals::Bursts,
                                Arrivals::Pauses, Arrivals::PausesThenOutages}) {
                SCOPED_TRACE(std::string(clock_name(dc)) + ", " + arrivals_name(ar));
                ++combos;
                const std::string sn = "HELD-" + std::string(use.output) + "-" + std::to_string(combos);
                host = start;
                const std::uint32_t seq0 = 0xffff'ffffu - 250;  // numbers that wrap during the run
                std::optional<std::uint32_t> last_seq;  // the newest held sample stored
                std::optional<std::uint64_t> last_stamp;
                HeldPlace place;
                std::shared_ptr<TactileResidualStep> residual;
                std::shared_ptr<TactileBinaryStep> binary;
                std::shared_ptr<TactileZonesCacheStep> zones;
                std::shared_ptr<TactilePointCloudStep> cloud;
                auto share = std::make_shared<alg::FkSnapshotShare>();
                auto skeleton = std::make_shared<alg::HandSkeletonFrames>(false);
                auto tips = std::make_shared<alg::TipPosesFrames>(false);
                if (use.output == "tactile_residual") {
                    residual = std::make_shared<TactileResidualStep>(sn, store_for(sn, std::nullopt, model.dir.string()), clock);
                    ASSERT_FALSE(residual->incompatible());
                    place.held = [&](std::uint32_t seq, std::uint64_t stamp) {
                        auto a = std::make_shared<schemas::HandJointAngles>();
                        a->header = {seq, stamp, "hand"};
                        a->fingers.resize(5);
                        for (auto& f : a->fingers) f.angles = {0.1, 0.2, 0.3, 0.4, 0.0};
                        alg::LatestJointAngles::instance().store(sn, std::move(a), host);
                    };
                    // Zero weights: a current hand state gives a positive residual, none gives 0.
                    place.use = [&](std::uint64_t stamp) -> std::optional<std::uint32_t> {
                        auto out = residual->process(tactile(1, stamp, alg::kTactileCells, 0.8f));
                        EXPECT_TRUE(out);
                        if (!out || !(decode<schemas::TactileResidual>(*out).data[0] > 0.0f)) return std::nullopt;
                        return last_seq;
                    };
                    place.bound_us = 150'000;
                    place.stamps_judge = true;
                } else if (use.output == "tactile_binary") {
                    binary = std::make_shared<TactileBinaryStep>(sn, store_for(sn), clock);
                    place.held = [&](std::uint32_t seq, std::uint64_t stamp) {
                        auto v = std::make_shared<schemas::TactileResidual>();
                        v->header = {seq, stamp, "tactile"};
                        v->data.assign(alg::kTactileCells, 0.5f);
                        alg::latest_contact_scores().store(sn, std::move(v), host);
                    };
                    place.use = [&](std::uint64_t) -> std::optional<std::uint32_t> {
                        auto out = binary->process();
                        if (!out) return std::nullopt;
                        return decode<schemas::TactileBinary>(*out).header.seq;
                    };
                    place.bound_us = 150'000;
                } else if (use.output == "tactile_point_cloud") {
                    alg::tactile_zones_cache().remove(sn);
                    zones = std::make_shared<TactileZonesCacheStep>(sn, clock);
                    cloud = std::make_shared<TactilePointCloudStep>(sn, false, clock);
                    // Every pressure of the frame is its sample's index k (seq - seq0), exact in f32.
                    place.held = [&](std::uint32_t seq, std::uint64_t stamp) {
                        schemas::TactileZones z = decode<schemas::TactileZones>(zones_bytes(seq, stamp));
                        for (auto* v : {&z.palm, &z.thumb, &z.index, &z.middle, &z.ring, &z.pinky})
                            std::fill(v->begin(), v->end(), float(seq - seq0));
                        ASSERT_TRUE(zones->process(kova::core::postcard_to_vec(z)));
                    };
                    place.use = [&](std::uint64_t stamp) -> std::optional<std::uint32_t> {
                        auto out = cloud->process(skeleton_bytes(1, stamp));
                        EXPECT_TRUE(out || !last_seq);  // none before the first zones frame
                        if (!out) return std::nullopt;
                        const auto pc = decode<schemas::PointCloud>(*out);
                        float p0 = 0;
                        std::memcpy(&p0, pc.data.data() + 12, 4);
                        if (std::isnan(p0)) return std::nullopt;
                        return seq0 + std::uint32_t(p0);
                    };
                    place.bound_us = 50'000;  // five periods of the 100 Hz stream
                } else if (use.output == "hand_skeleton" || use.output == "tip_poses") {
                    const bool skel = use.output == "hand_skeleton";
                    place.held = [&](std::uint32_t seq, std::uint64_t stamp) {
                        auto snap = std::make_shared<alg::FkSnapshot>();
                        snap->seq = seq;
                        snap->timestamp_us = stamp;
                        share->publish(std::move(snap), host);
                    };
                    place.use = [&, skel](std::uint64_t) -> std::optional<std::uint32_t> {
                        if (skel) {
                            auto f = skeleton->next(*share, host);
                            return f ? std::optional(f->header.seq) : std::nullopt;
                        }
                        // Tip poses carry their own counter: the snapshot is the share's newest.
                        return tips->next(*share, host) ? last_seq : std::nullopt;
                    };
                    place.bound_us = std::int64_t(alg::FkSnapshotFollower::kHeldWithinUs);
                } else {
                    ADD_FAILURE() << "no driver for the held value of " << use.output;
                    continue;
                }
                if (ar == Arrivals::Bursts && place.bound_us < 100'000) place.bound_us = 100'000;  // twice the 50 ms burst gap

                // Samples in the order they arrive, with their arrival times.
                std::map<std::uint32_t, std::int64_t> arrived;  // by number (from 0, offset below)
                std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> queue;  // (arrival, k, taken)
                for (std::int64_t j = 0, k = 0; 10'000 * j < kRunUs; ++j) {
                    const auto [slot, at] = slot_of(ar, j, true);
                    if (slot == Slot::Arrives) queue.emplace_back(at, k, 10'000 * j);
                    k += slot != Slot::Paused;
                }
                std::stable_sort(queue.begin(), queue.end());
                std::size_t next = 0;
                std::int64_t newest_arrival = -1;
                int too_old = 0, fresh_missed = 0;
                std::string first_fault;
                for (std::int64_t t = 0; t < kRunUs; t += 1000) {
                    host = start + std::chrono::microseconds(t);
                    for (; next < queue.size() && std::get<0>(queue[next]) <= t; ++next) {
                        const auto [at, k, taken] = queue[next];
                        const std::uint32_t seq = seq0 + std::uint32_t(k);
                        const std::uint64_t stamp = device_stamp(dc, taken);
                        place.held(seq, stamp);
                        arrived[seq] = t;
                        last_seq = seq;
                        last_stamp = stamp;
                        newest_arrival = t;
                    }
                    if (t % 10'000 != 5'000) continue;  // a frame every 10 ms
                    const std::uint64_t stamp = device_stamp(dc, t);
                    const auto used = place.use(stamp);
                    if (t < 500'000) continue;  // the stream's rate is learned
                    if (used) {
                        ++frames_used;
                        const auto it = arrived.find(*used);
                        ASSERT_NE(it, arrived.end()) << "t=" << t << " used " << *used;
                        if (t - it->second > place.bound_us && !too_old++)
                            first_fault += "t=" + std::to_string(t) + " used a sample " + std::to_string(t - it->second) + " us old; ";
                    } else {
                        ++frames_stale;
                    }
                    // Fresh within a frame: the newest sample arrived since the last frame.
                    const bool just_arrived = newest_arrival >= 0 && t - newest_arrival < 10'000;
                    const bool stamps_refuse =
                        place.stamps_judge && (stamp == 0 || *last_stamp == 0 || (stamp > *last_stamp && stamp - *last_stamp > 150'000));
                    if (just_arrived && !stamps_refuse && !used && !fresh_missed++)
                        first_fault += "t=" + std::to_string(t) + ": the sample that arrived at " + std::to_string(newest_arrival) +
                                       " was not used; ";
                }
                EXPECT_EQ(too_old, 0) << first_fault;
                EXPECT_EQ(fresh_missed, 0) << first_fault;
                if (too_old || fresh_missed)
                    std::printf("%s, %s, %s: %d frames used a held value beyond its bound, %d missed a fresh one\n",
                                std::string(use.output).c_str(), clock_name(dc), arrivals_name(ar), too_old, fresh_missed);
                alg::latest_contact_scores().remove(sn);
                alg::tactile_zones_cache().remove(sn);
            }
    }
    EXPECT_EQ(rows, int(alg::kHeldValueUses.size()));
    EXPECT_EQ(combos, 5 * 6 * 6);
    EXPECT_GT(frames_used, 0);
    EXPECT_GT(frames_stale, 0);
}

// The IMU filter over the same device clocks and arrivals: a level palm turning at 0.3 rad/s,
// numbered samples, now and then a refused one; stamps that stand still or read 0 while the
// numbers go on move the heading by the numbers, and the stamps that move again take over without
// a jump. The heading stays within
// 0.01 rad of the truth on every sample (a stamp that steps leaves out one 10 ms step: 0.003 rad),
// and so does the wrist's turn in tf.
TEST(HeldValues, TheImuHeadingFollowsTheNumbersWhateverTheClock) {
    const auto store = store_for("HELD-TF");
    double worst_all = 0;
    int combos = 0;
    for (DeviceClock dc : {DeviceClock::Steady, DeviceClock::StepBack, DeviceClock::StepForward, DeviceClock::StandStill,
                           DeviceClock::Zero, DeviceClock::Wrap})
        for (Arrivals ar : {Arrivals::Steady, Arrivals::OneOutage, Arrivals::RepeatedOutages, Arrivals::Bursts})
            for (bool with_arrival : {true, false}) {
                SCOPED_TRACE(std::string(clock_name(dc)) + ", " + arrivals_name(ar) + (with_arrival ? "" : ", stamps alone"));
                ++combos;
                alg::ImuComplementaryFilter f;
                std::vector<std::pair<std::int64_t, std::int64_t>> queue;
                // Lost samples across a clock step are not integrated (the step hides how long the gap
                // was): the outages here leave the clock's event alone.
                for (std::int64_t k = 0; 10'000 * k < kRunUs; ++k)
                    if (auto at = arrival_of(ar, k, false)) queue.emplace_back(*at, k);
                std::stable_sort(queue.begin(), queue.end());
                double worst = 0, worst_tf = 0;
                for (const auto& [at, k] : queue) {
                    schemas::ImuData in;
                    in.header = {0xffff'ffffu - 250 + std::uint32_t(k), device_stamp(dc, 10'000 * k), "palm"};
                    in.linear_acceleration = {0, 0, 9.81};
                    in.angular_velocity = {0, 0, 0.3};
                    // Now and then a refused sample (a NaN rate): a lost one for the next.
                    const bool refused = k % 37 == 5;
                    if (refused) in.angular_velocity.z = std::numeric_limits<double>::quiet_NaN();
                    const auto out = with_arrival ? f.update(in, std::uint64_t(3'600'000'000 + at)) : f.update(in);
                    ASSERT_TRUE(out);
                    if (refused) continue;
                    const double truth = 0.3 * 0.01 * double(k);
                    const double heading = 2 * std::atan2(out->orientation.z, out->orientation.w);
                    worst = std::max(worst, std::fabs(std::remainder(heading - truth, 2 * M_PI)));
                    // tf turns the wrist by the palm's orientation: as far off as the heading.
                    schemas::ImuData want = *out;
                    want.orientation = {0, 0, std::sin(truth / 2), std::cos(truth / 2)};
                    const auto got_tf = tf_frame(*out, false, "l_wrist", *store).transforms.at(0).rotation;
                    const auto want_tf = tf_frame(want, false, "l_wrist", *store).transforms.at(0).rotation;
                    const double dot = std::fabs(double(got_tf.x) * want_tf.x + double(got_tf.y) * want_tf.y +
                                                 double(got_tf.z) * want_tf.z + double(got_tf.w) * want_tf.w);
                    worst_tf = std::max(worst_tf, 2 * std::acos(std::min(1.0, dot)));
                }
                EXPECT_LT(worst, 0.01);
                EXPECT_LT(worst_tf, 0.01);
                worst_all = std::max({worst_all, worst, worst_tf});
            }
    EXPECT_EQ(combos, 6 * 4 * 2);
    std::printf("worst IMU heading error over the clocks and arrivals: %.4f rad\n", worst_all);
}

}  // namespace
