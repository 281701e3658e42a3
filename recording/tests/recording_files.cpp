// Writes recordings for the Python-side checks (tests/recording): every file with a manifest entry
// saying what was fed and what the engine reported.
// Usage: kova_recording_files OUTDIR [stress [ROUNDS] | thread_limit PIDS_CGROUP]
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_source.hpp"
#include "kova/rt/runtime.hpp"
#include "kova/rt/time.hpp"

namespace fs = std::filesystem;
using namespace kova::recording;
using namespace kova::recording::testing;
using nlohmann::json;
namespace rt = kova::rt;

namespace {

// A wall clock that runs behind now by a random amount up to 100 ms, so frames reach the encoder
// with out-of-order receive times. The frames of one wake-up share one reading: two readings in a
// row go backwards about half the time unless the wake-ups are far apart (3 ms of jitter missed
// whole runs on a loaded machine, where wake-ups came more than 3 ms apart).
Clocks jittered_clocks() {
    Clocks c = Clocks::system();
    // The original reading function is copied out before the member is replaced; the new function
    // calls the copy, since calling through the replaced member would make it call itself.
    auto wall = c.wall_ns;
    c.wall_ns = [wall] {
        // One generator for each calling thread, so no lock is needed. The seed comes from the
        // system, so the offsets differ from run to run.
        thread_local std::mt19937_64 rng{std::random_device{}()};
        // The offset lies between 0 and 99,999,999 ns and is only subtracted, so a reading is
        // never ahead of the real clock.
        return wall() - rng() % 100'000'000;
    };
    return c;
}

// One recording and what goes into it. frames needs one entry for each entry of config.channels,
// in the same order: run_scenario indexes it by channel without a check.
struct Scenario {
    std::string name;
    RecordingConfig config;
    std::vector<std::string> devices;
    std::vector<int> frames;  // fed per channel
};

// Describes a channel as the file is expected to show it: "t/a" becomes "/t/a", while
// "/rooted/imu" stays as it is. An identifier without schema text gets the plain object schema.
json channel_json(const ChannelSpec& s, int fed) {
    std::string topic = s.topic.starts_with('/') ? s.topic : "/" + s.topic;
    auto text = schema_text(s.schema_id);
    return {{"topic", topic}, {"schema", text ? *text : R"({"type":"object"})"}, {"fed", fed}};
}

// Payload number i of channel ch. Both numbers are in the text, so a reader can tell a lost,
// repeated or misplaced frame. The padding varies the length: none at i = 0 or 40, 39 letters at i
// = 39.
std::string frame_json(std::size_t ch, int i) {
    return json{{"channel", ch}, {"i", i}, {"pad", std::string(i % 40, 'p')}}.dump();
}

// Puts the summary's own frame total beside the one kept in its quality part, so that the two can
// be compared.
json summary_json(const RecordingSummary& s) {
    return {{"total_frames", s.total_frames}, {"file_size", s.file_size}, {"quality_total", s.quality.total_frames}};
}

// Feeds every channel, ends the sources, waits until the encoder has everything, stops. Every
// second channel's source hands its reads over one by one (a factory's NextFrameFn).
json run_scenario(const rt::Runtime& runtime, const fs::path& dir, const Scenario& sc) {
    // All frames and the end are queued before the recording starts, so every source already holds
    // its whole content when a factory hands it over.
    std::vector<Feed> feeds;
    for (std::size_t c = 0; c < sc.config.channels.size(); ++c) {
        feeds.push_back(make_feed(c % 2 ? FeedKind::OneByOne : FeedKind::Batch));
        for (int i = 0; i < sc.frames[c]; ++i) feeds.back().frame(frame_json(c, i));
        feeds.back().end();
    }
    // Both factories draw from this one index. A feed matches its channel only if the factories
    // are called once per channel, in channel order; a call too many makes at() throw.
    std::size_t next = 0;
    SubscriptionFactories f;
    f.global = [&](std::uint16_t, std::string_view, const LossCounter&) -> Result<FrameSource> {
        return std::move(feeds.at(next++).fn);
    };
    f.device = [&](std::string_view, std::uint16_t, std::string_view, const LossCounter&) -> Result<FrameSource> {
        return std::move(feeds.at(next++).fn);
    };
    const fs::path path = dir / (sc.name + ".mcap");
    // Must exist before the start, because the sources have already ended and the line awaited
    // below may be logged at once.
    LogCapture logs;
    StartOptions o;
    o.clocks = jittered_clocks();
    auto h = start_recording(runtime.handle(), path, sc.config, sc.devices, f, o);
    if (!h) throw std::runtime_error(sc.name + ": " + h.error().text());
    // Stopping only after this line keeps the stop from cutting off queued frames, so the fed
    // counts in the manifest can be compared exactly with the file.
    if (!LogCapture::wait_for("frame channel closed, waiting for Stop")) throw std::runtime_error(sc.name + ": no end");
    auto r = runtime.block_on(stop_recording(std::move(*h)));
    // Two levels can fail: block_on may give no result, or the stop itself may give an error. The
    // captured log is printed here, while the capture still lives.
    if (!r || !*r) for (auto& l : LogCapture::snapshot()) std::cerr << l << "\n";
    if (!r || !*r) throw std::runtime_error(sc.name + ": stop failed: " + (r ? r->error().text() : "block_on"));
    json ch = json::array();
    for (std::size_t c = 0; c < sc.config.channels.size(); ++c) ch.push_back(channel_json(sc.config.channels[c], sc.frames[c]));
    std::string devices;
    // Joined in the given order with no trailing comma: SN1 and SN0 give "SN1,SN0".
    for (std::size_t i = 0; i < sc.devices.size(); ++i) devices += (i ? "," : "") + sc.devices[i];
    return {{"file", path.filename().string()},
            {"kind", "complete"},
            {"compression", std::string(compression_text(sc.config.compression))},
            {"devices", devices},
            {"channels", ch},
            {"summary", summary_json(**r)}};
}

ChannelSpec spec(std::string topic, std::uint16_t schema, ChannelScope scope = ChannelScope::Global,
                 std::optional<std::string> sn = std::nullopt) {
    ChannelSpec s;
    s.topic = std::move(topic);
    s.schema_id = schema;
    s.scope = scope;
    s.device_sn = std::move(sn);
    return s;
}

// Makes the third of five subscriptions fail and expects the start to return that same error. Two
// sources have been handed over by then; no frame is fed.
json factory_failure(const rt::Runtime& runtime, const fs::path& dir) {
    RecordingConfig cfg;
    for (int i = 0; i < 5; ++i) cfg.channels.push_back(spec("ff/" + std::to_string(i), 0x0105));
    int calls = 0;
    std::vector<Feed> feeds;
    SubscriptionFactories f;
    f.global = [&](std::uint16_t, std::string_view, const LossCounter&) -> Result<FrameSource> {
        if (++calls == 3) return std::unexpected(RecordingError::unsupported_schema(0x0105));
        feeds.push_back(make_feed());
        return std::move(feeds.back().fn);
    };
    const fs::path path = dir / "factory_failure.mcap";
    auto h = start_recording(runtime.handle(), path, cfg, {}, f);
    // The text is compared in full: a start that succeeds and a start that fails for another
    // reason are both errors here.
    if (h || h.error().text() != "unsupported schema: 0x0105") throw std::runtime_error("factory failure not reported");
    json ch = json::array();
    // Lists channels 0 to 2, the two that were subscribed and the one that was refused. Channels 3
    // and 4 are left out.
    for (int i = 0; i < 3; ++i) ch.push_back(channel_json(cfg.channels[i], 0));
    return {{"file", path.filename().string()}, {"kind", "start_failed"}, {"channels", ch}};
}

json dropped_handle(const rt::Runtime& runtime, const fs::path& dir) {
    RecordingConfig cfg;
    cfg.channels = {spec("drop/a", 0x0105), spec("drop/b", 0x0107), spec("drop/c", 0xFFFE)};
    std::vector<Feed> feeds;
    // Frames per channel; 30 + 40 + 50 = 120 is the total used in the wait and in the summary
    // below. Change them together.
    std::vector<int> fed = {30, 40, 50};
    SubscriptionFactories f;
    f.global = [&](std::uint16_t, std::string_view, const LossCounter&) -> Result<FrameSource> {
        feeds.push_back(make_feed());
        return std::move(feeds.back().fn);
    };
    const fs::path path = dir / "dropped_handle.mcap";
    LogCapture logs;
    // The observer holds its own share of the counter, so the counter lives as long as any copy of
    // the observer does.
    auto written = std::make_shared<std::atomic<int>>(0);
    StartOptions o;
    o.write_observer = [written](const WriteTiming&) { ++*written; };
    {
        auto h = start_recording(runtime.handle(), path, cfg, {}, f, o);
        if (!h) throw std::runtime_error(h.error().text());
        // The factory filled feeds during the start, so their number and order follow its calls.
        for (std::size_t c = 0; c < feeds.size(); ++c)
            for (int i = 0; i < fed[c]; ++i) feeds[c].frame(frame_json(c, i));
        // The sources stay open; the writer's count tells when all is handed to it.
        for (int i = 0; i < 1000 && *written < 120; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The wait gives up after 1000 sleeps of 10 ms, about ten seconds, so the count is tested
        // once more to tell success from a timeout.
        if (*written != 120) throw std::runtime_error("dropped handle: frames not written");
    }  // handle dropped without stop, while recording
    // With no stop there is no result to wait on, so the log is the signal. The first line shows
    // that the loss of the handle was noticed, the second that the file is finished and can be
    // read.
    if (!LogCapture::wait_for("control channel closed unexpectedly") || !LogCapture::wait_for("MCAP recording finished"))
        throw std::runtime_error("dropped handle did not finish the file");
    json ch = json::array();
    for (std::size_t c = 0; c < 3; ++c) ch.push_back(channel_json(cfg.channels[c], fed[c]));
    // No summary came back, so the total is the one fed. The compression is written out by hand
    // and has to match the default of RecordingConfig, which this function leaves unset.
    return {{"file", path.filename().string()}, {"kind", "complete"}, {"compression", "Lz4"}, {"devices", ""},
            {"channels", ch}, {"summary", {{"total_frames", 120}}}};
}

// The disk fills mid-recording (and, in one file, space comes back afterwards): the file must
// hold exactly the frames reported, and no partial or spliced record.
json disk_full(const rt::Runtime& runtime, const fs::path& dir) {
    json out = json::array();
    // The room is 60000 in each case. A chunk of 16384 fits into it uncompressed three times
    // (49152) and not a fourth (65536), while a chunk of 4 << 20 is larger than the whole room.
    struct Case {
        Compression compression;
        std::uint64_t chunk;
        std::int64_t room;
        bool space_returns;
    } cases[] = {{Compression::None, 16384, 60000, false}, {Compression::Lz4, 16384, 60000, true},
                 {Compression::None, 4 << 20, 60000, true}, {Compression::Lz4, 4 << 20, 60000, false},
                 {Compression::Zstd, 16384, 60000, false}};
    int n = 0;
    for (const Case& c : cases) {
        RecordingConfig cfg;
        cfg.compression = c.compression;
        cfg.chunk_size = c.chunk;
        cfg.channels = {spec("full/a", 0x0105)};
        // Empty until the factory runs. The feeding loop uses it right after the start, so the
        // factory must have been called by the time start_recording returns.
        std::optional<Feed> feed;
        SubscriptionFactories f;
        f.global = [&](std::uint16_t, std::string_view, const LossCounter&) -> Result<FrameSource> {
            feed.emplace(make_feed());
            return std::move(feed->fn);
        };
        const fs::path path = dir / ("disk_full_" + std::to_string(n++) + ".mcap");
        // Shared with the options, so the room can be raised below while the recording is running.
        auto room = std::make_shared<std::atomic<std::int64_t>>(c.room);
        auto h = start_recording(runtime.handle(), path, cfg, {}, f, FullDisk::options(room));
        if (!h) throw std::runtime_error(h.error().text());
        auto status = h->status;
        int fed = 0;
        // Feeds 50 frames a round until the status shows an error, with a bound of 4000 rounds, or
        // 200,000 frames.
        for (int round = 0; round < 4000 && !status.borrow().error; ++round) {
            for (int k = 0; k < 50; ++k) feed->frame(noisy_frame(fed++));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!status.borrow().error) throw std::runtime_error("disk never filled");
        // Read before the space returns and before the stop, so the manifest can show whether the
        // count still moved after the error.
        const std::uint64_t reported = status.borrow().frame_count;
        if (c.space_returns) {
            // These 300 frames arrive when writing could succeed again. They count in fed, but the
            // file must still hold only what was reported.
            room->store(1 << 30);
            for (int k = 0; k < 300; ++k) feed->frame(noisy_frame(fed++));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        auto r = runtime.block_on(stop_recording(std::move(*h)));
        // A stop that returns a summary is not enough: ended_by must be set, because the error
        // ended the recording before the stop did.
        if (!r || !*r || !(*r)->ended_by) throw std::runtime_error("disk full: stop did not say how it ended");
        out.push_back({{"file", path.filename().string()},
                       {"kind", "disk_full"},
                       {"status_frames", reported},
                       {"fed", fed},
                       {"error", (*r)->ended_by->text()},
                       {"summary", summary_json(**r)}});
    }
    return out;
}

// Eight channels at random rates; pause, resume, stop or drop the handle at random moments.
json stress(const rt::Runtime& runtime, const fs::path& dir, int rounds) {
    json out = json::array();
    // The fixed seed repeats the same rates, commands and drops on each run; thread timing still
    // varies. Only this thread draws from the generator, so it needs no lock.
    std::mt19937 rng(12345);
    for (int round = 0; round < rounds; ++round) {
        RecordingConfig cfg;
        // The remainders by 3 and by 2 meet in every pairing within six rounds, the default count:
        // rounds 0 and 3 share a compression but use chunks of 4096 and 65536.
        cfg.compression = static_cast<Compression>(round % 3);
        cfg.chunk_size = round % 2 ? 65536 : 4096;
        for (int c = 0; c < 8; ++c) cfg.channels.push_back(spec("stress/" + std::to_string(c), 0x0105 + c % 3));
        std::vector<Feed> feeds;
        SubscriptionFactories f;
        f.global = [&](std::uint16_t, std::string_view, const LossCounter&) -> Result<FrameSource> {
            feeds.push_back(make_feed());
            return std::move(feeds.back().fn);
        };
        const fs::path path = dir / ("stress_" + std::to_string(round) + ".mcap");
        auto h = start_recording(runtime.handle(), path, cfg, {}, f);
        if (!h) throw std::runtime_error(h.error().text());
        std::atomic<bool> run{true};
        std::vector<std::thread> producers;
        // The producers hold references to feeds and run, so feeds must not grow from here on, and
        // both must outlive the joins below.
        for (std::size_t c = 0; c < feeds.size(); ++c) {
            // From 200 to 5199 microseconds between the frames of a channel.
            int period_us = 200 + static_cast<int>(rng() % 5000);
            producers.emplace_back([&, c, period_us] {
                for (int i = 0; run.load(); ++i) {
                    feeds[c].frame(frame_json(c, i));
                    // A source error after frames 13, 110, 207 and so on; the producer carries on
                    // with the next frame.
                    if (i % 97 == 13) feeds[c].error("transient");
                    std::this_thread::sleep_for(std::chrono::microseconds(period_us));
                }
            });
        }
        // Six commands, each after 20 to 79 ms. The kinds are drawn independently, so a pause may
        // follow a pause and a resume may come while nothing is paused.
        for (int k = 0; k < 6; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 60));
            auto kind = (rng() % 2) ? EncoderCommand::Kind::Pause : EncoderCommand::Kind::Resume;
            (void)h->control.send_blocking(EncoderCommand{kind, std::nullopt});
        }
        const bool drop = rng() % 3 == 0;
        json entry = {{"file", path.filename().string()}, {"kind", "stress"}, {"channels", 8}};
        if (drop) {
            // The capture starts before the handle goes, so the finishing line cannot be missed.
            // Moving the handle into the inner block destroys it at that block's end, while h
            // itself lives on.
            LogCapture logs;
            { auto gone = std::move(*h); }
            // The encoder finishes the file; wait for it before the producers stop.
            if (!LogCapture::wait_for("MCAP recording finished")) throw std::runtime_error("dropped stress file unfinished");
        } else {
            // The producers are still feeding, so the stop has to work against arriving frames.
            auto r = runtime.block_on(stop_recording(std::move(*h)));
            if (!r || !*r) throw std::runtime_error("stress stop failed: " + (r && !*r ? r->error().text() : ""));
            // Only a stopped round has a summary; the entry of a dropped one goes without.
            entry["summary"] = summary_json(**r);
        }
        run = false;
        for (auto& t : producers) t.join();
        out.push_back(entry);
    }
    return out;
}

void write_text(const fs::path& p, const std::string& text) {
    std::ofstream f(p);
    f << text;
    // The flush forces the write out now, so that a refusal by the kernel, as for a cgroup control
    // file, shows in the stream state tested next.
    f.flush();
    if (!f) throw std::runtime_error("cannot write " + p.string());
}

// Returns the first line without its newline, or an empty string if the file cannot be read.
std::string read_text(const fs::path& p) {
    std::ifstream f(p);
    std::string s;
    std::getline(f, s);
    return s;
}

// Starts under a pids cgroup (an empty v1 pids hierarchy group made by the caller) that lets the
// process start no thread more: one recording per compression, then Zstandard again once the limit
// is lifted. A start that fails is recorded with its error; its file must still be a whole MCAP file.
json thread_limit(const rt::Runtime& runtime, const fs::path& dir, const fs::path& cgroup) {
    // The process must join the group before the count is read: pids.current then includes its
    // existing threads, and a pids.max equal to it leaves room for none more.
    write_text(cgroup / "cgroup.procs", std::to_string(::getpid()));
    write_text(cgroup / "pids.max", read_text(cgroup / "pids.current"));
    json out = json::array();
    struct Row {
        Compression compression;
        bool limited;
    } rows[] = {{Compression::Zstd, true}, {Compression::Lz4, true}, {Compression::None, true},
                {Compression::Zstd, false}};
    int n = 0;
    for (const Row& row : rows) {
        // The limit is never set again, so unlimited rows must come after all the limited ones.
        if (!row.limited) write_text(cgroup / "pids.max", "max");
        Scenario sc;
        sc.name = "thread_limit_" + std::to_string(n++) + "_" + std::string(compression_text(row.compression));
        sc.config.compression = row.compression;
        sc.config.channels = {spec("lim/a", 0x0105), spec("lim/b", 0xFFFE)};
        sc.frames = {20, 30};
        // A start that the thread limit fails: nothing to feed, the file is what it left.
        {
            RecordingConfig probe = sc.config;
            std::vector<Feed> feeds;
            SubscriptionFactories f;
            f.global = [&](std::uint16_t, std::string_view, const LossCounter&) -> Result<FrameSource> {
                feeds.push_back(make_feed());
                // The source ends before it is handed over, so this first recording carries no
                // frames and only tests whether a start succeeds.
                feeds.back().end();
                return std::move(feeds.back().fn);
            };
            const fs::path path = dir / (sc.name + "_probe.mcap");
            auto h = start_recording(runtime.handle(), path, probe, {}, f);
            json e = {{"file", path.filename().string()}, {"kind", "thread_limit"}, {"limited", row.limited},
                      {"compression", std::string(compression_text(row.compression))}};
            if (h) {
                auto r = runtime.block_on(stop_recording(std::move(*h)));
                // A null error marks a start that succeeded; stopped then tells whether the stop
                // did too. A failed start has its error text and no stopped entry.
                e["error"] = nullptr;
                e["stopped"] = r && *r;
            } else {
                e["error"] = h.error().text();
            }
            out.push_back(e);
            // run_scenario throws when a start fails, which would end the whole program without a
            // manifest, so a refused row keeps only its probe entry.
            if (!h) continue;
        }
        // It started: a whole recording under the same limit.
        json e = run_scenario(runtime, dir, sc);
        e["kind"] = "thread_limit_run";
        e["limited"] = row.limited;
        out.push_back(e);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: kova_recording_files OUTDIR [stress [ROUNDS]]\n";
        return 2;
    }
    const fs::path dir = argv[1];
    fs::create_directories(dir);
    // Created before any scenario, so in thread_limit mode the runtime exists before the limit is
    // set.
    rt::Runtime runtime = rt::Runtime::multi_thread("recording-files", 3);
    json manifest = json::array();
    try {
        if (argc >= 4 && std::string(argv[2]) == "thread_limit") {
            manifest = thread_limit(runtime, dir, argv[3]);
        } else if (argc >= 3 && std::string(argv[2]) == "stress") {
            // A ROUNDS that is not a number makes stoi throw, which ends in the handler below with
            // exit code 1.
            manifest = stress(runtime, dir, argc >= 4 ? std::stoi(argv[3]) : 6);
        } else {
            int n = 0;
            for (Compression comp : {Compression::Lz4, Compression::Zstd, Compression::None}) {
                for (std::uint64_t chunk : {std::uint64_t{0}, std::uint64_t{65536}, std::uint64_t{4 << 20}}) {
                    Scenario sc;
                    sc.name = std::string("run_") + std::string(compression_text(comp)) + "_" + std::to_string(chunk);
                    sc.config.compression = comp;
                    sc.config.chunk_size = chunk;
                    // The chunk loop also has three steps, so the channel count goes with the
                    // chunk size: 3 channels at 0, 4 at 65536 and 5 at 4 << 20.
                    const int channels = 3 + n % 3;
                    for (int c = 0; c < channels; ++c) {
                        // One topic already rooted, one identifier without a schema.
                        std::string topic = c == 0 ? "/rooted/imu" : "SN" + std::to_string(c % 2) + "/path/" + std::to_string(c);
                        // Channels 0, 1, 3 and 4 get 0x0105, 0x0106, 0x0108 and 0x0109; channel 2
                        // gets 0xFFFE.
                        std::uint16_t id = c == 2 ? 0xFFFE : static_cast<std::uint16_t>(0x0105 + c);
                        sc.config.channels.push_back(c == 0 ? spec(topic, id)
                                                            : spec(topic, id, ChannelScope::Device, "SN" + std::to_string(c % 2)));
                        // The counts differ between the channels of a run, so swapped channels
                        // show up: with n = 2 they are 62, 99, 136 and so on.
                        sc.frames.push_back(40 + 37 * c + 11 * n);
                    }
                    sc.devices = {"SN1", "SN0"};
                    manifest.push_back(run_scenario(runtime, dir, sc));
                    ++n;
                }
            }
            // An existing file is truncated and rewritten.
            Scenario tr;
            tr.name = "truncated";
            tr.config.channels = {spec("t/a", 0x0105), spec("t/b", 0x0105), spec("t/c", 0x0105)};
            tr.frames = {5, 6, 7};
            {
                // One MiB of filler, far more than the 18 short frames written next, so anything
                // left of it would show at the end of the file. The name must match tr.name, and
                // the block closes the stream before the recording starts.
                std::ofstream junk(dir / "truncated.mcap", std::ios::binary);
                junk << std::string(1 << 20, 'j');
            }
            manifest.push_back(run_scenario(runtime, dir, tr));
            manifest.push_back(factory_failure(runtime, dir));
            manifest.push_back(dropped_handle(runtime, dir));
            // disk_full returns one entry per file; they are added singly to keep the manifest a
            // flat list.
            for (auto& e : disk_full(runtime, dir)) manifest.push_back(e);
        }
    } catch (const std::exception& e) {
        std::cerr << "kova_recording_files: " << e.what() << "\n";
        return 1;
    }
    // Reached only when every scenario has passed; a failure returns 1 above and writes no
    // manifest.
    std::ofstream(dir / "manifest.json") << manifest.dump(1);
    return 0;
}
