// The residual step and the contact decision on small hand-made models: the edge cases of the
// velocity, invalid cells, non-finite values, the support window and persistence.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kova/algorithms/contact_baseline.hpp"

namespace {

using namespace kova::algorithms;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A network whose outputs are its biases; fc1 copies input j into hidden j (for reading the input).
std::shared_ptr<BaselineMlp> bias_net(float mu, float log_sigma) {
    auto m = std::const_pointer_cast<BaselineMlp>(BaselineMlp::zeros());
    auto n = std::make_shared<BaselineMlp>(*m);
    std::fill(n->mu_b.begin(), n->mu_b.end(), mu);
    std::fill(n->log_sigma_b.begin(), n->log_sigma_b.end(), log_sigma);
    return n;
}

ContactCalibration all_valid() {
    auto c = ContactCalibration::defaults();
    std::fill(c.valid_mask.begin(), c.valid_mask.end(), 1);
    return c;
}

std::vector<double> q0(double v = 0.0) { return std::vector<double>(20, v); }

TEST(ContactBaseline, DefaultModelGivesZerosAndMarksNegativeCells) {
    auto m = ContactBaseline::defaults();
    std::vector<float> raw(kTactileCells, 0.7f);
    raw[10] = -0.5f;
    auto [res, score] = m.step(raw, q0(), 1.0);
    for (std::size_t i = 0; i < kTactileCells; ++i) {
        EXPECT_EQ(res[i], i == 10 ? -1.0f : 0.0f);
        EXPECT_EQ(score[i], i == 10 ? -1.0f : 0.0f);
    }
}

TEST(ContactBaseline, ResidualCellCases) {
    // mu 0.5, sigma = softplus(0) + 0.1
    const float sigma = std::log(2.0f) + 0.1f;
    auto cal = all_valid();
    cal.valid_mask[2] = 0;
    cal.bias_offset[2] = -0.3f;  // invalid cell: residual 0, score follows max(-bias, 0) / sigma
    cal.bias_offset[5] = 0.1f;
    ContactBaseline m(cal, bias_net(0.5f, 0.0f));
    std::vector<float> raw(kTactileCells, 0.5f);
    raw[0] = 3.5f;   // clamped to 2
    raw[1] = kNaN;   // res 0
    raw[2] = 1.0f;
    raw[3] = kInf;   // res 0
    raw[4] = -2.0f;  // marked
    raw[5] = 1.0f;
    auto [res, score] = m.step(raw, q0(), 1.0);
    struct Cell { std::size_t i; float res, score; };
    const Cell cells[] = {
        {0, 2.0f, 2.0f / sigma}, {1, 0.0f, 0.0f}, {2, 0.0f, 0.3f / sigma}, {3, 0.0f, 0.0f},
        {4, -1.0f, -1.0f},       {5, 0.4f, 0.4f / sigma}, {6, 0.0f, 0.0f},
    };
    for (const Cell& c : cells) {
        EXPECT_NEAR(res[c.i], c.res, 1e-6) << c.i;
        EXPECT_NEAR(score[c.i], c.score, 1e-6) << c.i;
    }
    // Smoothing: 0.4 new + 0.6 old.
    raw[0] = 0.5f;
    auto [res2, score2] = m.step(raw, q0(), 1.01);
    EXPECT_NEAR(score2[0], 0.6f * 2.0f / sigma, 1e-6);
    // A reset re-seeds the smoothed residual.
    m.reset_hand_state_history();
    auto [res3, score3] = m.step(raw, q0(), 1.02);
    EXPECT_NEAR(score3[0], 0.0f, 1e-7);
}

TEST(ContactBaseline, NonFiniteMuCountsAsZero) {
    ContactBaseline m(all_valid(), bias_net(kInf, 0.0f));
    std::vector<float> raw(kTactileCells, 0.25f);
    auto [res, score] = m.step(raw, q0(), 1.0);
    EXPECT_EQ(res[7], 0.25f);
}

// The velocity reaches the network through input 20 + j: a net whose fc1 row 0 reads input 20,
// passing through fc2 and into mu, shows v_0 (state mean 0, std 1).
TEST(ContactBaseline, VelocityCases) {
    auto n = bias_net(0.0f, 0.0f);
    n->fc1_w[20] = 1.0f;  // h1[0] = x[20] (ReLU keeps positives)
    n->fc2_w[0] = 1.0f;   // h2[0] = h1[0]
    for (std::size_t o = 0; o < kTactileCells; ++o) n->mu_w[o * 256] = 0.1f;  // mu = 0.1 * x[20]
    struct Case { double dq, dt, mu; };
    const Case cases[] = {
        {0.001, 0.01, 0.01},   // v = 0.1
        {1.0, 0.01, 0.5},      // v = 100 -> 50, normalised then clamped to 5
        {0.2, 0.0, 0.02},      // equal timestamps: divisor 1, v = 0.2
        {0.3, -0.5, 0.03},     // backward jump: divisor 1, v = 0.3
    };
    for (const Case& c : cases) {
        auto cal = all_valid();
        std::fill(cal.state_std.begin(), cal.state_std.end(), 1.0);
        ContactBaseline m(cal, n);
        std::vector<float> raw(kTactileCells, 1.0f);
        m.step(raw, q0(0.0), 5.0);
        auto [res, score] = m.step(raw, q0(c.dq), 5.0 + c.dt);
        const double v = c.dt > 1e-6 ? std::clamp(c.dq / c.dt, -50.0, 50.0) : c.dq;
        const float mu = 0.1f * std::clamp(static_cast<float>(v), -5.0f, 5.0f);
        EXPECT_NEAR(res[0], 1.0f - mu, 1e-6) << c.dq << ' ' << c.dt;
    }
}

// A net with zero weights gives its biases for every hand state, NaN angles included: the same
// results, frame by frame, as its twin whose first layer reads the input (and so computes fully)
// but whose zero second layer keeps that from reaching the outputs.
TEST(ContactBaseline, ZeroWeightNetMatchesAFullyComputedTwin) {
    struct Case { const char* name; float mu, log_sigma, hidden_bias; };
    const Case cases[] = {{"default", 0.0f, 0.0f, 0.0f}, {"biases", 0.3f, -1.5f, 0.0f}, {"hidden biases", -0.2f, 2.0f, 0.7f}};
    for (const Case& c : cases) {
        auto fixed = bias_net(c.mu, c.log_sigma);
        for (std::size_t o = 0; o < kTactileCells; ++o) fixed->mu_b[o] += 0.001f * static_cast<float>(o % 17);
        std::fill(fixed->fc1_b.begin(), fixed->fc1_b.end(), c.hidden_bias);
        std::fill(fixed->fc2_b.begin(), fixed->fc2_b.end(), c.hidden_bias);
        auto twin = std::make_shared<BaselineMlp>(*fixed);
        for (std::size_t k = 0; k < twin->fc1_w.size(); ++k) twin->fc1_w[k] = 0.01f * static_cast<float>(k % 13) - 0.05f;
        ContactBaseline a(all_valid(), fixed), b(all_valid(), twin);
        std::vector<float> raw(kTactileCells);
        for (int frame = 0; frame < 4; ++frame) {
            for (std::size_t i = 0; i < kTactileCells; ++i) raw[i] = 0.002f * static_cast<float>((i * 7 + frame) % 500) - 0.1f;
            auto q = q0(0.1 * frame);
            if (frame == 2) q[3] = kNaN;
            auto [ra, sa] = a.step(raw, q, 1.0 + 0.01 * frame);
            auto [rb, sb] = b.step(raw, q, 1.0 + 0.01 * frame);
            EXPECT_EQ(ra, rb) << c.name << " frame " << frame;
            EXPECT_EQ(sa, sb) << c.name << " frame " << frame;
        }
    }
}

struct Grid {
    std::vector<float> scores = std::vector<float>(kTactileCells, 0.0f);
    void set(int r, int c, float v = 5.0f) { scores[r * 31 + c] = v; }
};

std::vector<float> decide(const Grid& g, ContactDecisionState& st, float sens = 1.0f, float thr = 1.0f, float scale = 1.0f) {
    std::vector<float> z(kTactileCells, thr);
    return contact_decision(g.scores, z, scale, sens, st);
}

TEST(ContactDecision, SupportWindows) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> cells;
        std::pair<int, int> probe;
        bool contact;
    };
    const Case cases[] = {
        {"isolated inside (1 of 4)", {{10, 10}}, {10, 10}, false},
        {"inside, 4 of 9", {{10, 10}, {10, 11}, {11, 10}, {11, 11}}, {10, 10}, true},
        {"inside, 3 of 9", {{10, 10}, {10, 11}, {11, 10}}, {10, 10}, false},
        {"corner 2x2", {{0, 0}, {0, 1}, {1, 0}, {1, 1}}, {0, 0}, true},
        {"corner pair (2 of 4)", {{23, 30}, {23, 29}}, {23, 30}, true},
        {"edge, 3 of 6", {{0, 10}, {0, 11}, {1, 10}}, {0, 10}, true},
        {"edge, 2 of 6", {{0, 10}, {0, 11}}, {0, 10}, false},
    };
    for (const Case& c : cases) {
        Grid g;
        for (auto [r, cc] : c.cells) g.set(r, cc);
        ContactDecisionState st;
        auto first = decide(g, st);
        auto second = decide(g, st);
        const int i = c.probe.first * 31 + c.probe.second;
        EXPECT_EQ(first[i], 0.0f) << c.what;  // never on the first frame
        EXPECT_EQ(second[i], c.contact ? 1.0f : 0.0f) << c.what;
    }
}

TEST(ContactDecision, PersistenceThresholdsAndMarks) {
    Grid on;
    for (int r = 5; r < 8; ++r)
        for (int c = 5; c < 8; ++c) on.set(r, c);
    Grid off;
    ContactDecisionState st;
    const int i = 6 * 31 + 6;
    // Supported on frames 1, 2, 4, 5, not 3: contact on 2 and 5 only.
    const Grid* frames[] = {&on, &on, &off, &on, &on};
    const float want[] = {0, 1, 0, 0, 1};
    for (int f = 0; f < 5; ++f) EXPECT_EQ(decide(*frames[f], st)[i], want[f]) << f + 1;

    // Sensitivity 2 halves the threshold: score 0.6 against threshold 1.0 passes.
    Grid mid;
    for (int r = 5; r < 8; ++r)
        for (int c = 5; c < 8; ++c) mid.set(r, c, 0.6f);
    ContactDecisionState s1, s2;
    decide(mid, s1, 1.0f);
    EXPECT_EQ(decide(mid, s1, 1.0f)[i], 0.0f);
    decide(mid, s2, 2.0f);
    EXPECT_EQ(decide(mid, s2, 2.0f)[i], 1.0f);

    // Default thresholds (+inf) never pass; NaN is never a candidate; negative scores are marked.
    Grid g = on;
    g.set(6, 6, kNaN);
    g.set(0, 0, -1.0f);
    ContactDecisionState s3;
    decide(g, s3, 3.0f, kInf);
    auto out = decide(g, s3, 3.0f, kInf);
    EXPECT_EQ(out[i], 0.0f);
    EXPECT_EQ(out[0], -1.0f);
    ContactDecisionState s4;
    decide(g, s4);
    EXPECT_EQ(decide(g, s4)[i], 0.0f);

    // Reset counters: no contact on the first frame after.
    ContactDecisionState s5;
    decide(on, s5);
    EXPECT_EQ(decide(on, s5)[i], 1.0f);
    s5.reset_counters();
    EXPECT_EQ(decide(on, s5)[i], 0.0f);
    EXPECT_EQ(decide(on, s5)[i], 1.0f);
}

TEST(ContactFiles, PathsAndDirText) {
    EXPECT_FALSE(contact_model_paths(std::nullopt));
    EXPECT_FALSE(contact_model_paths(std::string()));
    EXPECT_FALSE(contact_model_paths(std::string("models/contact")));
    auto p = contact_model_paths(std::string("/m"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->weights, "/m/contact.safetensors");
    EXPECT_EQ(p->npz, "/m/contact.npz");
    EXPECT_EQ(debug_dir_text(std::nullopt), "None");
    EXPECT_EQ(debug_dir_text(std::string("/m")), "Some(\"/m\")");
}

}  // namespace

#include "kova/sdk/param_store.hpp"

namespace {

kova::sdk::ParamStorePtr store_with(std::optional<kova::param::Value> sensitivity, std::optional<kova::param::Value> dir) {
    kova::param::Table tb;
    if (sensitivity) tb.emplace("sensitivity", *sensitivity);
    if (dir) tb.emplace("model_dir", *dir);
    kova::param::Table alg;
    alg.emplace("tactile_binary", kova::param::Value(tb));
    kova::param::Table root;
    root.emplace("algorithms", kova::param::Value(alg));
    return kova::sdk::param_store_new("SN", kova::sdk::kDeviceTypeGlove, std::string(), root);
}

TEST(ContactParams, SensitivityAndModelDir) {
    using V = kova::param::Value;
    struct Case { std::optional<V> v; float want; };
    const Case cases[] = {{std::nullopt, 1.0f}, {V(2), 2.0f}, {V(true), 1.0f}, {V("2"), 1.0f},
                          {V(10.0), 3.0f},     {V(0.1), 0.5f}, {V(std::nan("")), 1.0f}, {V(1.5), 1.5f}};
    for (const Case& c : cases) EXPECT_EQ(effective_sensitivity(*store_with(c.v, std::nullopt)), c.want);
    EXPECT_EQ(read_model_dir_param(*store_with(std::nullopt, V("/models/c"))), std::optional<std::string>("/models/c"));
    EXPECT_FALSE(read_model_dir_param(*store_with(std::nullopt, V(""))));
    EXPECT_FALSE(read_model_dir_param(*store_with(std::nullopt, V(3))));
    EXPECT_FALSE(read_model_dir_param(*store_with(std::nullopt, std::nullopt)));

    // Read on the first decided frame, then on every tenth.
    auto st2 = store_with(V(2.0), std::nullopt);
    SensitivityReader reader;
    EXPECT_EQ(reader.next(*st2), 2.0f);
    kova::sdk::param_store_set(*st2, kSensitivityParam, V(0.7));
    for (int k = 2; k <= 10; ++k) EXPECT_EQ(reader.next(*st2), 2.0f) << k;
    EXPECT_FLOAT_EQ(reader.next(*st2), 0.7f);

    // The store-reading reload check: nothing before the 30th frame, then the changed directory.
    auto st = store_with(std::nullopt, V("/models/c"));
    ModelFilesFingerprint fp = new_model_files_fingerprint(std::nullopt);
    for (int k = 1; k < 30; ++k) EXPECT_FALSE(check_model_reload(fp, *st)) << k;
    auto r = check_model_reload(fp, *st);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::optional<std::string>("/models/c"));
    for (int k = 1; k <= 30; ++k) EXPECT_FALSE(check_model_reload(fp, *st)) << k;
}

}  // namespace

namespace {

TEST(ContactBaseline, HandStateStaleness) {
    kova::core::schemas::HandJointAngles a;
    a.header.timestamp_us = 1'000'000;
    a.fingers.resize(5);
    for (std::size_t f = 0; f < 5; ++f)
        for (std::size_t k = 0; k < 5; ++k) a.fingers[f].angles[k] = 10.0 * f + k;
    struct Case { std::uint64_t frame_ts; bool current; };
    for (Case c : {Case{1'150'000, true}, {1'150'001, false}, {900'000, true}, {0, false}})
        EXPECT_EQ(current_hand_state(&a, c.frame_ts).has_value(), c.current) << c.frame_ts;
    auto q = current_hand_state(&a, 1'000'000);
    ASSERT_TRUE(q);
    EXPECT_EQ((*q)[4 * 2 + 3], 23.0);  // the fifth slot is skipped
    EXPECT_FALSE(current_hand_state(nullptr, 1'000'000));
    a.fingers.resize(4);
    EXPECT_FALSE(current_hand_state(&a, 1'000'000));
    a.fingers.resize(5);
    a.header.timestamp_us = 0;
    EXPECT_FALSE(current_hand_state(&a, 1'000'000));
    EXPECT_EQ(no_hand_state_output(std::vector<float>{0.5f, -0.1f, 0.0f}), (std::vector<float>{0.0f, -1.0f, 0.0f}));
}

}  // namespace
