// Runs one logger scenario in its own process (the logger is set up once per process). Each
// argument is a step, its fields separated by '|':
//   pending|<level>            apply_log_level before the set-up
//   init                       claim and run the set-up (a second "init" finds it claimed)
//   apply|<level>              apply_log_level
//   emit|<level>|<target>|<msg>
//   client|<level>|<msg>       through the device client's hook
//   tarsel|<level>|<msg>       through tarsel's hook
//   zenoh                      opens and closes a loopback Zenoh session (Zenoh logs on its own)
//   threads                    8 threads, 200 records each
//   defmt|<file>|<hex>          decodes a device-log frame (raw, hex) with the symbol file
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kova/client/log.hpp"
#include "kova/defmt/decoder.hpp"
#include "kova/sdk/sdk_logger.hpp"
#include "kova/zenoh/loopback.hpp"
#include "rzcobs.hpp"
#include "tarsel/log.hpp"

using namespace kova::sdk;

namespace {

LogLevel level_of(std::string_view s) {
    LogLevel l{};
    parse_log_level(s, l);
    return l;
}

std::vector<std::string_view> split(std::string_view s, std::size_t parts) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < parts) {
        const std::size_t c = s.find('|');
        if (c == std::string_view::npos) break;
        out.push_back(s.substr(0, c));
        s.remove_prefix(c + 1);
    }
    out.push_back(s);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const auto p = split(argv[i], 4);
        const std::string_view cmd = p[0];
        if (cmd == "pending" || cmd == "apply") {
            apply_log_level(level_of(p[1]));
        } else if (cmd == "init") {
            if (claim_sdk_logger()) init_sdk_logger();
        } else if (cmd == "emit") {
            log(level_of(p[1]), p[2], "{}", p[3]);
        } else if (cmd == "client") {
            const auto q = split(argv[i], 3);
            static constexpr kova::client::LogLevel kLevels[] = {
                kova::client::LogLevel::Error, kova::client::LogLevel::Error, kova::client::LogLevel::Warn,
                kova::client::LogLevel::Info, kova::client::LogLevel::Debug, kova::client::LogLevel::Trace};
            kova::client::log(kLevels[static_cast<int>(level_of(q[1]))], "kova_client::stream", "{}", q[2]);
        } else if (cmd == "tarsel") {
            const auto q = split(argv[i], 3);
            if (auto* s = tarsel::log_sink(); s && s->enabled(tarsel::LogLevel::Warn, "tarsel::ik"))
                s->write(tarsel::LogLevel::Warn, "tarsel::ik", q[2]);
        } else if (cmd == "zenoh") {
            namespace lb = kova::zenoh::loopback;
            auto s = kova::zenoh::Session::open(lb::peer_config({lb::endpoint(lb::free_port())}, {}));
            if (!s) return 3;
        } else if (cmd == "threads") {
            std::vector<std::thread> ts;
            for (int t = 0; t < 8; ++t) {
                ts.emplace_back([t] {
                    for (int k = 0; k < 200; ++k) log(LogLevel::Info, "kova_sdk::stress", "thread {} record {}", t, k);
                });
            }
            for (auto& t : ts) t.join();
        } else if (cmd == "defmt") {
            const auto q = split(argv[i], 3);
            std::ifstream in{std::string(q[1]), std::ios::binary};
            const std::vector<std::uint8_t> elf{std::istreambuf_iterator<char>(in), {}};
            auto table = kova::defmt::Table::parse(elf);
            if (!table) return 4;
            std::vector<std::uint8_t> raw;
            for (std::size_t k = 0; k + 1 < q[2].size(); k += 2)
                raw.push_back(static_cast<std::uint8_t>(std::stoi(std::string(q[2].substr(k, 2)), nullptr, 16)));
            (void)table->decode(kova::sdk::testing::rzcobs(raw));
        } else {
            return 2;
        }
    }
    return 0;
}
