// The upgrade's device forms and the checks made before anything is sent.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kova::sdk::upgrade
