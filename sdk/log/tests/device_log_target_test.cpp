// Decoded device lines are records of target device_log: a logger admitting only that target
// sees them and nothing else of the capture. Own binary: the logger is set up once per process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kova/testing/paths.hpp"
#include "kova/sdk/device_log.hpp"
#include "temp_dir.hpp"

namespace kova::sdk {
namespace {

class Lines final : public LogWriter {
public:
    void write(std::string_view line) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
};

class DeviceLogTarget : public testing::TempDir {};

TEST_F(DeviceLogTarget, OnlyDeviceLinesPassADeviceLogFilter) {
    auto* sink = new Lines;
    auto logger = std::make_unique<Logger>();
    logger->filter = LogFilter::parse("device_log=info");
    logger->sink.reset(sink);
    ASSERT_TRUE(install_logger(std::move(logger)));

    using kova::testing::shell_quote;
    const std::string cmd = shell_quote(KOVA_PYTHON) + " " + shell_quote(kova::testing::from_binary(KOVA_MAKE_ELF)) + " " +
                            shell_quote((dir_ / "fw.elf").string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto st = std::make_shared<DeviceLogState>();
    st->log_dir = dir_ / "logs";
    st->decoder = std::move(*load_log_decoder(dir_ / "fw.elf"));
    SymbolFileSource src;
    src.cache_root = dir_ / "elf";
    DeviceLogCapture cap("dev", std::nullopt, st, src);
    // Log site 1 ("msg", info), rzCOBS-framed, behind the 10-byte header.
    const std::uint8_t payload[] = {5, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0x01, 0x7e};
    cap.on_payload(payload);
    ASSERT_EQ(sink->lines.size(), 1u);
    EXPECT_TRUE(sink->lines[0].ends_with(" INFO  kova_sdk] [dev] [Info] msg\n")) << sink->lines[0];
}

}  // namespace
}  // namespace kova::sdk
