// Test helper: exposes core operations to the Python checks.
//   kova_core_tool schemas      one line per identifier: "<id>\t<compact schema text>"
//   kova_core_tool crc          reads hex frames, one per line, prints frame_crc16 of each in hex
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "kova/core/frame.hpp"
#include "kova/core/json_schema.hpp"
#include "kova/core/schemas.hpp"

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "schemas") {
        for (const auto& t : kova::core::schemas::kCatalogue)
            std::cout << t.schema_id << '\t' << *kova::core::json_schema_text(t.schema_id) << '\n';
        return 0;
    }
    if (cmd == "crc") {
        std::string line;
        while (std::getline(std::cin, line)) {
            std::vector<std::uint8_t> b;
            for (std::size_t i = 0; i + 1 < line.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
            std::printf("%04x\n", kova::core::frame_crc16(b));
        }
        return 0;
    }
    std::fprintf(stderr, "usage: kova_core_tool schemas|crc\n");
    return 2;
}
