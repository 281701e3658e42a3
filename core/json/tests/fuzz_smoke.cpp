// A short random-mutation run of the compact (postcard) decoder and the JSON reader, meant for a
// sanitizer build: valid encodings of random values are mutated (bytes flipped, inserted, removed,
// cut) and decoded again. Nothing is checked beyond "returns"; the sanitizers catch the rest.
//
// usage: kova_fuzz_smoke postcard|json SECONDS [SEED]
// The seed is printed first, so a failing run can be replayed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "kova/core/postcard.hpp"
#include "kova/core/schemas.hpp"
#include "kova/json/reader.hpp"
#include "kova/json/writer.hpp"
#include "random_value.hpp"
#include "test_types.hpp"

namespace {

using namespace kova;
using Clock = std::chrono::steady_clock;

// Bytes worth inserting: structure of both forms, varint continuation and UTF-8 lead bytes.
constexpr std::uint8_t kInteresting[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0xC3, 0xED, 0xF4, '{', '}', '[', ']',
                                         ',',  ':',  '"',  '\\', '-',  '.',  'e',  '0',  '9', 'n', 't', 'u'};

template <class Buf>
void mutate(Buf& b, std::mt19937_64& rng) {
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits; ++i) {
        const std::size_t pos = b.empty() ? 0 : rng() % b.size();
        using E = typename Buf::value_type;
        switch (rng() % 5) {
            case 0: if (!b.empty()) b.erase(b.begin() + static_cast<long>(pos)); break;
            case 1: b.insert(b.begin() + static_cast<long>(pos), static_cast<E>(kInteresting[rng() % sizeof kInteresting])); break;
            case 2: if (!b.empty()) b[pos] = static_cast<E>(rng()); break;
            case 3: b.resize(pos); break;
            default: if (!b.empty()) b[pos] = static_cast<E>(b[pos] ^ (1u << (rng() % 8))); break;
        }
    }
}

// Types with every shape the codecs know: vectors of bytes and floats (empty ones included),
// strings, options, enums, nested records, fixed arrays.
template <class F>
void for_each_type(F&& f) {
    using namespace core::schemas;
    f.template operator()<EffortLimitVec>();
    f.template operator()<UpgradeDataRequest>();
    f.template operator()<UpgradeStatusResponse>();
    f.template operator()<FbMotionFrame>();
    f.template operator()<TactileDeviceInfo>();
    f.template operator()<JointCommandFrame>();
    f.template operator()<MitParams>();
    f.template operator()<ErrorLogEntry>();
}

template <class F>
void for_each_json_type(F&& f) {
    for_each_type(f);
    f.template operator()<json::test::Header>();
    f.template operator()<json::test::Sample>();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s postcard|json SECONDS [SEED]\n", argv[0]);
        return 2;
    }
    const std::string target = argv[1];
    const double seconds = std::atof(argv[2]);
    const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10)
                                        : static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    std::printf("fuzz %s: seed %llu\n", target.c_str(), static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    std::mt19937_64 rng(seed);
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::uint64_t runs = 0, accepted = 0;
    if (target == "postcard") {
        while (Clock::now() < end) {
            for_each_type([&]<class T>() {
                T v{};
                kova::test::randomize(v, rng, true);
                auto bytes = core::postcard_to_vec(v);
                for (int k = 0; k < 64; ++k) {
                    auto b = bytes;
                    mutate(b, rng);
                    auto r = core::decode_postcard<T>(b);
                    ++runs;
                    if (r) {
                        ++accepted;
                        (void)core::postcard_to_vec(*r);
                    }
                }
            });
        }
    } else if (target == "json") {
        while (Clock::now() < end) {
            for_each_json_type([&]<class T>() {
                T v{};
                kova::test::randomize(v, rng);
                const std::string text = json::to_json(v);
                for (int k = 0; k < 64; ++k) {
                    std::string t = text;
                    mutate(t, rng);
                    auto r = json::from_json<T>(t);
                    ++runs;
                    if (r) {
                        ++accepted;
                        (void)json::to_json(*r);
                    }
                }
            });
        }
    } else {
        std::fprintf(stderr, "unknown target %s\n", target.c_str());
        return 2;
    }
    std::printf("fuzz %s: %llu inputs, %llu decoded\n", target.c_str(), static_cast<unsigned long long>(runs),
                static_cast<unsigned long long>(accepted));
    return 0;
}
