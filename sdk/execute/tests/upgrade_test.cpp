// The upgrade's device forms and the checks made before anything is sent.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "kova/sdk/execute/upgrade.hpp"

namespace kova::sdk::upgrade {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(UpgradeForms, StatusDecoding) {
    auto s = decode_upgrade_status(Bytes{4, 0, 1, 13});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, DeviceState::Failed);
    EXPECT_EQ(s->error_code, 13);
    EXPECT_EQ(decode_upgrade_status(Bytes{2, 50, 0})->progress, 50);
    for (const Bytes& bad : {Bytes{}, Bytes{8, 0, 0}, Bytes{1, 0}, Bytes{1, 0, 2}, Bytes{4, 0, 1}}) {
        EXPECT_FALSE(decode_upgrade_status(bad));
    }
    EXPECT_EQ(upgrade_device_error_text(13), "Firmware product does not match this device");
    EXPECT_EQ(upgrade_device_error_text(2), "SHA-256 verification failed");
    EXPECT_EQ(upgrade_device_error_text(std::nullopt), "Unknown error");
    EXPECT_EQ(upgrade_device_error_text(7), "Unknown error");
}

TEST(UpgradeForms, RequestsAndBundleTarget) {
    EXPECT_EQ(encode_data_request(3000, 0, Bytes{9}, true), (Bytes{0xB8, 0x17, 0, 1, 9, 1}));
    EXPECT_EQ(encode_prepare_request(300), (Bytes{1, 0xAC, 0x02}));
    EXPECT_EQ(encode_bundle_target({}), (Bytes{8, 0x02, 0x00, 0x00, 0xEF, 0xBD, 0xF7, 0x00, 0x01}));
    EXPECT_EQ(encode_bundle_target({0x01020304, 0xA1B2, false}), (Bytes{8, 2, 0xB2, 0xA1, 4, 3, 2, 1, 0}));
    EXPECT_EQ(decode_capability(Bytes{2, 99}), (std::pair<std::uint16_t, std::uint32_t>{2, 99}));
}

TEST(UpgradeChecks, ChunkSize) {
    using client::BackendKind;
    struct Case {
        BackendKind kind;
        const char* env;
        std::optional<std::size_t> size;  // none: refused
    };
    const Case cases[]{
        {BackendKind::Direct, "512", 1400}, {BackendKind::Direct, "0", 1400}, {BackendKind::Zenoh, nullptr, 1400},
        {BackendKind::Zenoh, "512", 512},   {BackendKind::Zenoh, "abc", 1400}, {BackendKind::Zenoh, "0", std::nullopt},
        {BackendKind::Zenoh, "2035", 2035}, {BackendKind::Zenoh, "2036", std::nullopt},
        {BackendKind::Zenoh, "99999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        auto r = upgrade_chunk_size(c.kind, c.env);
        ASSERT_EQ(r.has_value(), c.size.has_value());
        if (r) EXPECT_EQ(*r, *c.size);
    }
    EXPECT_TRUE(check_image_size(0xFFFFFFFFull));
    EXPECT_FALSE(check_image_size(0x100000000ull));
}


// -- whose image the device handles ----------------------------------------------------------

// One upgrade as the device goes through it, state after state: Erasing rising, Ready, then per
// board Receiving rising and Upgrading rising, and last Rebooting or Completed. Statuses that can
// all be found along it, in their order (each as often as the device repeats it), belong to one
// upgrade; any other is another upgrade's. This list, not a comparison of ranks, is the oracle.
struct Timeline {
    struct Label {
        DeviceState state;
        int progress;  // -1: any
    };
    std::vector<Label> at;
    std::size_t transfer = 0;  // the first board's Receiving 0 %

    Timeline(int boards, std::span<const int> progress) {
        for (int p : progress) at.push_back({DeviceState::Erasing, p});
        at.push_back({DeviceState::Ready, -1});
        transfer = at.size();
        for (int b = 0; b < boards; ++b) {
            for (int p : progress) at.push_back({DeviceState::Receiving, p});
            for (int p : progress) at.push_back({DeviceState::Upgrading, p});
        }
        at.push_back({DeviceState::Rebooting, -1});  // Rebooting or Completed: where it ends
    }
    bool matches(const Label& l, const DeviceStatus& st) const {
        if (l.state == DeviceState::Rebooting) return st.state == DeviceState::Rebooting || st.state == DeviceState::Completed;
        return l.state == st.state && (l.progress < 0 || l.progress == st.progress);
    }
    // The index of the first status that cannot follow the ones before it along the upgrade, from
    // position `from`; none when all can. Earliest matches leave the most room for what follows.
    std::optional<std::size_t> first_foreign(std::span<const DeviceStatus> seq, std::size_t from) const {
        std::size_t pos = from;
        for (std::size_t i = 0; i < seq.size(); ++i) {
            if (seq[i].state == DeviceState::Idle || seq[i].state == DeviceState::Failed) continue;
            std::size_t j = pos;
            while (j < at.size() && !matches(at[j], seq[i])) ++j;
            if (j == at.size()) return i;
            pos = j;
        }
        return std::nullopt;
    }
};

enum class Start { Fresh, AfterTransfer, AfterReboot };

std::optional<std::size_t> first_refused(std::span<const DeviceStatus> seq, std::uint32_t boards, Start start) {
    UpgradeEvidence e = start == Start::Fresh           ? UpgradeEvidence(boards)
                        : start == Start::AfterTransfer ? UpgradeEvidence::after_transfer(boards)
                                                        : UpgradeEvidence::after_reboot();
    for (std::size_t i = 0; i < seq.size(); ++i) {
        if (e.observe(seq[i])) return i;
    }
    return std::nullopt;
}

std::size_t start_index(const Timeline& t, Start start) {
    return start == Start::Fresh ? 0 : start == Start::AfterTransfer ? t.transfer : t.at.size() - 1;
}

// Every sequence of up to four statuses, over every state and three progress figures, for one to
// three boards and each place a run starts judging from: the run fails at the first status the
// oracle finds foreign, and never before.
TEST(UpgradeEvidence, EverySmallSequenceIsJudgedAsTheOracleDoes) {
    const int progress[] = {0, 50, 100};
    std::vector<DeviceStatus> alphabet;
    for (auto st : {DeviceState::Erasing, DeviceState::Receiving, DeviceState::Upgrading})
        for (int p : progress) alphabet.push_back({st, std::uint8_t(p), std::nullopt});
    for (auto st : {DeviceState::Ready, DeviceState::Rebooting, DeviceState::Completed, DeviceState::Idle, DeviceState::Failed})
        alphabet.push_back({st, std::uint8_t(st == DeviceState::Ready || st == DeviceState::Idle ? 0 : 100), std::nullopt});
    std::size_t cases = 0, foreign = 0;
    for (std::uint32_t boards = 1; boards <= 3; ++boards) {
        const Timeline t(int(boards), progress);
        for (Start start : {Start::Fresh, Start::AfterTransfer, Start::AfterReboot}) {
            std::vector<DeviceStatus> seq;
            std::function<void()> walk = [&] {
                const auto want = t.first_foreign(seq, start_index(t, start));
                const auto got = first_refused(seq, boards, start);
                ++cases;
                foreign += want.has_value();
                if (want != got) {
                    std::string text;
                    for (const auto& x : seq) text += std::string(state_name(x.state)) + " " + std::to_string(x.progress) + "; ";
                    ADD_FAILURE() << "boards " << boards << ", start " << int(start) << ": " << text << "oracle "
                                  << (want ? std::to_string(*want) : "none") << ", checker " << (got ? std::to_string(*got) : "none");
                }
                if (seq.size() == 4 || want) return;  // past a foreign status the run has ended
                for (const auto& a : alphabet) {
                    seq.push_back(a);
                    walk();
                    seq.pop_back();
                }
            };
            walk();
        }
    }
    EXPECT_GT(foreign, 1000u);
    EXPECT_GT(cases - foreign, 1000u);
}

// Long runs as a device reports them (repeats, skipped statuses, Idle and Failed between), some
// overtaken by another upgrade that starts over at an earlier point: judged as the oracle judges.
TEST(UpgradeEvidence, GeneratedLongSequencesAreJudgedAsTheOracleDoes) {
    const int progress[] = {0, 25, 50, 75, 100};
    std::mt19937 rng(20261226);
    std::size_t overtaken = 0, refused = 0;
    for (int n = 0; n < 100000; ++n) {
        const auto boards = std::uint32_t(1 + rng() % 6);
        const Timeline t(int(boards), progress);
        const Start start = Start(rng() % 3);
        std::size_t pos = start_index(t, start);
        std::vector<DeviceStatus> seq;
        const std::size_t len = 1 + rng() % 60;
        const bool overtake = rng() % 2;
        const std::size_t at_step = rng() % len;
        for (std::size_t i = 0; i < len; ++i) {
            if (overtake && i == at_step) {
                pos = rng() % (t.transfer + 1);  // another Prepare: its erase, its Ready, its transfer
                ++overtaken;
            }
            if (rng() % 10 == 0) {
                seq.push_back({rng() % 2 ? DeviceState::Idle : DeviceState::Failed, 0, std::nullopt});
                continue;
            }
            const auto& l = t.at[pos];
            DeviceStatus st{l.state, std::uint8_t(l.progress < 0 ? 0 : l.progress), std::nullopt};
            if (l.state == DeviceState::Rebooting && rng() % 2) st.state = DeviceState::Completed;
            seq.push_back(st);
            pos = std::min(t.at.size() - 1, pos + rng() % 4);
        }
        const auto want = t.first_foreign(seq, start_index(t, start));
        const auto got = first_refused(seq, boards, start);
        refused += got.has_value();
        ASSERT_EQ(want, got) << "case " << n;
    }
    EXPECT_GT(refused, 10000u);
    EXPECT_GT(overtaken - refused, 1000u);  // an overtaking that lands ahead leaves nothing to see
}

TEST(UpgradeEvidence, TheFailureNamesTheStepBack) {
    UpgradeEvidence e = UpgradeEvidence::after_transfer(1);
    EXPECT_FALSE(e.observe({DeviceState::Receiving, 80, std::nullopt}));
    auto back = e.observe({DeviceState::Receiving, 0, std::nullopt});
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, "the device's upgrade status went back from Receiving 80% to Receiving 0%: the device started another upgrade");
    UpgradeEvidence r = UpgradeEvidence::after_transfer(1);
    EXPECT_EQ(*r.observe({DeviceState::Erasing, 3, std::nullopt}),
              "the device's upgrade status went back from Receiving 0% to Erasing 3%: the device started another upgrade");
}

}  // namespace
}  // namespace kova::sdk::upgrade
