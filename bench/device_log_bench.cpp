// Device-log frames as the capture handles them: each payload appended to the day's file,
// decoded with the firmware table and logged (info) to a file sink, in a scratch /tmp directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "kova/sdk/device_log.hpp"
#include "kova/sdk/log.hpp"

namespace {

using namespace kova::sdk;
namespace fs = std::filesystem;

class FileSink final : public LogWriter {
public:
    explicit FileSink(int fd) : fd_(fd) {}
    void write(std::string_view line) override { (void)!::write(fd_, line.data(), line.size()); }

private:
    int fd_;
};

struct Scratch {
    fs::path dir;
    std::shared_ptr<DeviceLogState> state = std::make_shared<DeviceLogState>();
    Scratch() {
        char tmpl[] = "/tmp/kova-bench-devlog-XXXXXX";
        dir = mkdtemp(tmpl);
        const std::string cmd = std::string("python3 '") + KOVA_MAKE_DEFMT_ELF + "' '" + (dir / "fw.elf").string() + "'";
        if (std::system(cmd.c_str()) != 0) std::abort();
        state->log_dir = dir / "logs";
        state->decoder = std::move(*load_log_decoder(dir / "fw.elf"));
        auto logger = std::make_unique<Logger>();
        logger->filter = LogFilter::parse("info");
        logger->sink = std::make_unique<FileSink>(::open((dir / "sdk.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        install_logger(std::move(logger));
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void BM_device_log_frame(benchmark::State& state) {
    static Scratch s;
    SymbolFileSource src;
    src.cache_root = s.dir / "elf";
    DeviceLogCapture cap("bench-hand", DeviceIdent{"AB12-1", "1.4.0"}, s.state, src);
    // Log site 2 ("value={=u8}") with argument 7, rzCOBS-framed, behind the 10-byte header.
    const std::uint8_t payload[] = {1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0x02, 0x07, 0x7a};
    for (auto _ : state) cap.on_payload(payload);
    state.SetItemsProcessed(state.iterations());
    if (s.state->hub.replay().back().message != "value=7") state.SkipWithError("frame not decoded");
}
BENCHMARK(BM_device_log_frame)->UseRealTime();

}  // namespace
