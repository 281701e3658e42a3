// Test helper for the Python checks of the JSON and parameter-store forms.
//   kova_json_tool samples N SEED    "<id>\t<json>" for N random finite values of every JSON type
//   kova_json_tool toml-write SEED   a TOML document with one random value per catalogue type under
//                                    "t<id>" (u64 values within the store's range, floats
//                                    including NaN and infinities), then a line
//                                    "---", then "<id>\t<json>" of each value
//   kova_json_tool toml-read FILE    reads such a document back, prints "<id>\t<json>" per value
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "kova/core/schemas.hpp"
#include "kova/json/param_toml.hpp"
#include "kova/json/param_value.hpp"
#include "kova/json/writer.hpp"
#include "random_values.hpp"

using namespace kova;

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "samples" && argc == 4) {
        json::test::RandomValues gen(std::stoull(argv[3]));
        const int n = std::stoi(argv[2]);
        for (const auto& info : core::schemas::kCatalogue) {
            if (!info.json) continue;
            core::schemas::visit_schema_id(info.schema_id, [&]<class T>() {
                for (int i = 0; i < n; ++i) std::cout << info.schema_id << '\t' << json::to_json(gen.make<T>()) << '\n';
            });
        }
        return 0;
    }
    if (cmd == "toml-write" && argc == 3) {
        json::test::RandomValues gen(std::stoull(argv[2]));
        gen.u64_to_i64max = true;
        gen.non_finite = true;
        param::Table root;
        std::string lines;
        for (const auto& info : core::schemas::kCatalogue) {
            if (!info.json) continue;
            core::schemas::visit_schema_id(info.schema_id, [&]<class T>() {
                const T v = gen.make<T>();
                root["t" + std::to_string(info.schema_id)] = *param::encode(v);
                lines += std::to_string(info.schema_id) + '\t' + json::to_json(v) + '\n';
            });
        }
        std::cout << param::to_toml_text(root) << "---\n" << lines;
        return 0;
    }
    if (cmd == "toml-read" && argc == 3) {
        std::ifstream in(argv[2], std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        auto root = param::parse_toml_text(ss.str());
        if (!root) {
            std::cerr << root.error() << '\n';
            return 1;
        }
        for (const auto& info : core::schemas::kCatalogue) {
            if (!info.json) continue;
            auto it = root->find("t" + std::to_string(info.schema_id));
            if (it == root->end()) continue;
            bool ok = true;
            core::schemas::visit_schema_id(info.schema_id, [&]<class T>() {
                auto v = param::decode<T>(it->second);
                if (!v) {
                    std::cerr << info.name << ": " << v.error().to_string();
                    ok = false;
                    return;
                }
                std::cout << info.schema_id << '\t' << json::to_json(*v) << '\n';
            });
            if (!ok) return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "usage: kova_json_tool samples N SEED | toml-write SEED | toml-read FILE\n");
    return 2;
}
