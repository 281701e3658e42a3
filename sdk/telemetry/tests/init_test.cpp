/*
 * Checks how telemetry starts up: reading its settings, deriving the event properties, choosing
 * the installation id and queueing the first events. The plain tests call the functions directly
 * and change this process's environment, while the `Startup` tests run a probe program through a
 * shell with HOME set to a temporary directory. They then read back what the probe left in the
 * queue there and search its output for log lines. One test also points the probe at a local
 * HttpPeer to see which events are delivered. Tests that run the probe twice rely on the queue and
 * the id file staying on disk between runs.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <regex>

#include <nlohmann/json.hpp>

#include "http_peer.hpp"
#include "kova/sdk/telemetry.hpp"
#include "kova/testing/paths.hpp"
#include "kova/sdk/telemetry/queue.hpp"
#include "kova/sdk/telemetry/state.hpp"
#include "temp_dir.hpp"

namespace kova::sdk::telemetry {
namespace {

using nlohmann::json;
using testing::LogLines;
using testing::TempDir;

// Lower-case only; the fixed 4 and the [89ab] are the version and variant digits of a random UUID.
const std::regex kUuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Letter case is ignored, but the value must otherwise match whole: "true " and " 1" are not
// trimmed and leave telemetry on.
TEST(TelemetrySwitch, DisableValues) {
    for (auto v : {"1", "true", "TRUE", "True", "tRuE"}) EXPECT_TRUE(telemetry_switch_off(v)) << v;
    for (auto v : {"", "0", "false", "yes", "true ", " 1", "11", "on"}) EXPECT_FALSE(telemetry_switch_off(v)) << v;
}

// The environment belongs to the whole process, so the variables are cleared at the start, against
// values inherited from the shell, and again at the end for the tests that follow.
TEST(TelemetrySwitch, ConfigFromEnvironmentIsEmptyByDefaultAndWhenSwitchedOff) {
    unsetenv(kTelemetryApiKeyEnv);
    unsetenv(kTelemetryHostEnv);
    unsetenv(kTelemetryDisableEnv);
    auto c = telemetry_config_from_env();
    EXPECT_EQ(c.api_key, "");
    EXPECT_EQ(c.host, "");
    EXPECT_EQ(c.client, "sdk");
    EXPECT_EQ(c.environment, "production");
    EXPECT_FALSE(c.distinct_id);
    setenv(kTelemetryApiKeyEnv, "phc_x", 1);
    setenv(kTelemetryHostEnv, "http://127.0.0.1:9", 1);
    EXPECT_EQ(telemetry_config_from_env().api_key, "phc_x");
    EXPECT_EQ(telemetry_config_from_env().host, "http://127.0.0.1:9");
    // The switch wins over settings that are present: key and host are still set here, yet both
    // come back empty.
    setenv(kTelemetryDisableEnv, "TRUE", 1);
    EXPECT_EQ(telemetry_config_from_env().api_key, "");
    EXPECT_EQ(telemetry_config_from_env().host, "");
    unsetenv(kTelemetryApiKeyEnv);
    unsetenv(kTelemetryHostEnv);
    unsetenv(kTelemetryDisableEnv);
}

// LANGUAGE comes first, then LC_ALL, LC_MESSAGES and LANG. An empty LANGUAGE counts as unset, but
// ":de" has an empty first entry and gives an empty locale without falling through to LANG. A
// value that is not UTF-8 is passed over. Codeset and modifier are dropped and the underscore
// becomes a hyphen: "sr_RS.UTF-8@latin" gives "sr-RS".
TEST(TelemetryProperties, LocaleTable) {
    struct Case {
        const char *language, *lc_all, *lc_messages, *lang, *expected;
    } cases[] = {
        {"de_AT:de", nullptr, nullptr, "en_US.UTF-8", "de-AT"},
        {":de", nullptr, nullptr, "en_US.UTF-8", ""},
        {"", nullptr, nullptr, "C.UTF-8", "C"},
        {nullptr, "fr_FR@euro", "it_IT", "en_US", "fr-FR"},
        {nullptr, nullptr, "it_IT.UTF-8", "en_US", "it-IT"},
        {nullptr, nullptr, nullptr, "sr_RS.UTF-8@latin", "sr-RS"},
        {nullptr, nullptr, nullptr, nullptr, ""},
        {"\xFF", nullptr, nullptr, "pt_BR", "pt-BR"},
    };
    for (const auto& c : cases) {
        // A null must unset the variable, or the value from the row before would leak into this
        // one.
        auto put = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
        put("LANGUAGE", c.language);
        put("LC_ALL", c.lc_all);
        put("LC_MESSAGES", c.lc_messages);
        put("LANG", c.lang);
        EXPECT_EQ(locale_from_env(), c.expected) << (c.language ? c.language : "-") << " " << (c.lang ? c.lang : "-");
    }
    for (auto n : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(n);
}

// Numeric versions are padded to three parts and parsed as numbers, so "22.04" loses its leading
// zero and becomes "22.4.0". Text such as "trixie/sid" is kept as it is, and a rolling BUILD_ID or
// no version at all gets a fixed wording.
TEST(TelemetryProperties, OsVersionForms) {
    EXPECT_EQ(os_version_from("ID=debian\nVERSION_ID=\"12\"\n"), "12.0.0");
    EXPECT_EQ(os_version_from("VERSION_ID=22.04\n"), "22.4.0");
    EXPECT_EQ(os_version_from("VERSION_ID=1.2.3\n"), "1.2.3");
    EXPECT_EQ(os_version_from("ID=arch\nBUILD_ID=rolling\n"), "Rolling Release");
    EXPECT_EQ(os_version_from("VERSION_ID=\"trixie/sid\"\n"), "trixie/sid");
    EXPECT_EQ(os_version_from("NAME=Something\n"), "Unknown");
    // This one reads the machine the test runs on, so nothing more than a non-empty result can be
    // expected.
    EXPECT_FALSE(os_version().empty());
}

// The match is case-sensitive: "Studio" is not "studio". The rejected name is logged in escaped
// form, so a quote or line feed in it cannot break up the log line.
TEST(TelemetryProperties, ClientKindTable) {
    auto& log = LogLines::install();
    EXPECT_EQ(normalize_client_kind("sdk"), "sdk");
    EXPECT_EQ(normalize_client_kind("studio"), "studio");
    EXPECT_EQ(log.count("Telemetry: invalid source"), 0u);
    EXPECT_EQ(normalize_client_kind("Studio"), "sdk");
    EXPECT_EQ(normalize_client_kind("we\"ird\n"), "sdk");
    EXPECT_EQ(log.count("Telemetry: invalid source \"Studio\", falling back to \"sdk\""), 1u);
    EXPECT_EQ(log.count("Telemetry: invalid source \"we\\\"ird\\n\", falling back to \"sdk\""), 1u);
}

class Identity : public TempDir {};

// Walks one id file through its states. A missing or blank file leads to a new UUID that is saved;
// a file with text is used trimmed and left untouched on disk.
TEST_F(Identity, CreatedReadBackTrimmedAndReplacedWhenBlank) {
    auto file = dir_ / ".kova" / "telemetry" / "telemetry_id";
    auto id = installation_id(std::nullopt, dir_);
    EXPECT_TRUE(std::regex_match(id, kUuid4)) << id;
    EXPECT_EQ(slurp(file), id);  // 36 characters, no line end
    EXPECT_EQ(installation_id(std::nullopt, dir_), id);
    spit(file, "  my-install \n");
    EXPECT_EQ(installation_id(std::nullopt, dir_), "my-install");
    EXPECT_EQ(slurp(file), "  my-install \n");  // not rewritten
    spit(file, " \n\t");
    auto fresh = installation_id(std::nullopt, dir_);
    EXPECT_TRUE(std::regex_match(fresh, kUuid4));
    EXPECT_EQ(slurp(file), fresh);
    // Bytes that are not UTF-8 are not taken as an id, even though the file is not blank.
    spit(file, "\xFF\xFE");
    EXPECT_NE(installation_id(std::nullopt, dir_), "\xFF\xFE");
    // An id given by the caller is trimmed too and goes before the file. With neither an id nor a
    // directory there is nowhere to save, so two calls give two different ids.
    EXPECT_EQ(installation_id(std::string(" given "), dir_), "given");
    EXPECT_NE(installation_id(std::nullopt, std::nullopt), installation_id(std::nullopt, std::nullopt));
}

TEST_F(Identity, UnwritableDirectoryGivesAnUnsavedIdAndADebugLine) {
    auto& log = LogLines::install();
    // A regular file where the directory belongs makes creation fail even for root, whom
    // permission bits would not stop.
    spit(dir_ / ".kova" / "telemetry", "a file");
    auto id = installation_id(std::nullopt, dir_);
    EXPECT_TRUE(std::regex_match(id, kUuid4));
    EXPECT_EQ(log.count("Telemetry: failed to create directory " + (dir_ / ".kova" / "telemetry").string() + ": "), 1u);
}

// Start-up runs once per process, so each scenario is a fresh probe process.
class Startup : public TempDir {
protected:
    // Runs the probe and returns stdout and stderr together, so tests can search the log lines.
    // Inherited telemetry and proxy variables are removed first: they could switch uploading on or
    // send the requests elsewhere. `env` and `args` go into the command unquoted, so one string
    // can carry several assignments or arguments. `env` comes after HOME, and so can also override
    // it.
    std::string run(const std::string& args, const std::string& env = "") {
        std::string cmd = "env -u KOVA_TELEMETRY_API_KEY -u KOVA_TELEMETRY_HOST -u KOVA_TELEMETRY_DISABLE "
                          "-u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY HOME=" +
                          kova::testing::shell_quote(dir_.string()) + " " + env + " " +
                          kova::testing::shell_quote(kova::testing::from_binary(KOVA_TELEMETRY_PROBE)) + " " + args + " 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        // The exit status is checked here for all callers; a failing probe shows its whole output.
        EXPECT_EQ(::pclose(p), 0) << out;
        return out;
    }
    QueueDir q(std::string kind = "sdk") const { return queue_dir_for(dir_, kind); }
    // Keeps the file boundaries, one inner vector per queue file in listing order, for tests that
    // care how events were grouped. all() flattens this.
    std::vector<std::vector<CaptureEvent>> files(std::string kind = "sdk") {
        std::vector<std::vector<CaptureEvent>> out;
        auto list = list_queue_files(q(kind));
        for (auto& f : *list) out.push_back(*read_queue_file(f));
        return out;
    }
    std::vector<CaptureEvent> all(std::string kind = "sdk") {
        std::vector<CaptureEvent> out;
        for (auto& f : files(kind)) out.insert(out.end(), f.begin(), f.end());
        return out;
    }
};

// The first number given to the probe is how many events it captures after init, so "init 2"
// leaves three with sdk.init. The event captured before init is not among them.
TEST_F(Startup, InitRecordsSdkInitWithHostAndContextProperties) {
    run("init 2 1000 capture-first");
    auto id = slurp(dir_ / ".kova" / "telemetry" / "telemetry_id");
    ASSERT_EQ(id.size(), 36u);
    auto evs = all();
    ASSERT_EQ(evs.size(), 3u);  // nothing from before init
    EXPECT_EQ(evs[0].event, "sdk.init");
    auto p = json::parse(evs[0].properties);
    std::vector<std::string> keys;
    for (auto& [k, v] : p.items()) keys.push_back(k);
    // The JSON library iterates objects in key order, so the expected list is alphabetical.
    // Comparing the full list also catches a property that was added by mistake.
    EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "arch", "env", "locale", "os_version", "platform",
                                              "session_id", "timezone"}));
    EXPECT_EQ(p["arch"], "x86_64");
    EXPECT_EQ(p["app_version"], "2026.7.2");
    EXPECT_EQ(p["env"], "production");
    EXPECT_EQ(p["platform"], "linux");
    EXPECT_TRUE(std::regex_match(p["session_id"].get<std::string>(), kUuid4));
    // The fraction may be absent or have 3, 6 or 9 digits, and UTC is written as +00:00, not Z.
    EXPECT_TRUE(std::regex_match(evs[0].timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << evs[0].timestamp;
    for (auto& e : evs) EXPECT_EQ(e.distinct_id, id);
    // A caller's own context value stays; a non-object gets only the four added properties.
    auto e0 = json::parse(evs[1].properties), e1 = json::parse(evs[2].properties);
    EXPECT_EQ(e0["platform"], "windows");
    EXPECT_EQ(e0["n"], 0);
    EXPECT_EQ(e1.size(), 4u);
    EXPECT_EQ(e1["platform"], "linux");

    // A second process: same installation, new session.
    run("init 0 1000");
    // Files are listed by name, and names begin with the time in milliseconds, so the second
    // process's event comes last, at index 3.
    auto again = all();
    ASSERT_EQ(again.size(), 4u);
    EXPECT_EQ(again[3].distinct_id, id);
    EXPECT_NE(json::parse(again[3].properties)["session_id"], p["session_id"]);
}

// Both inits run in one process, so the session id is the same as well; a new one comes with a new
// process.
TEST_F(Startup, SecondInitRecordsAgainWithTheSameIdentity) {
    run("init 0 1000 twice");
    auto evs = all();
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0].event, "sdk.init");
    EXPECT_EQ(evs[1].event, "sdk.init");
    EXPECT_EQ(evs[0].distinct_id, evs[1].distinct_id);
    EXPECT_EQ(json::parse(evs[0].properties)["session_id"], json::parse(evs[1].properties)["session_id"]);
}

// With the worker failing to start, events are not collected into batches: sdk.init and the four
// captures give five files of one event each.
TEST_F(Startup, WithoutAWorkerEachEventIsItsOwnFile) {
    auto out = run("init 4 0 fail-start");
    EXPECT_NE(out.find("Telemetry: failed to create "), std::string::npos) << out;
    auto f = files();
    ASSERT_EQ(f.size(), 5u);
    for (auto& one : f) EXPECT_EQ(one.size(), 1u);
}

// TMPDIR points into the test's own directory, so the fallback queue neither meets nor leaves
// anything in the machine's real temporary directory.
TEST_F(Startup, WithoutAHomeTheQueueIsInAPrivateTemporaryDirectory) {
    const auto tmp = dir_ / "tmp";
    std::filesystem::create_directories(tmp);
    auto out = run("init 0 1000 no-home", "TMPDIR=" + tmp.string());
    const auto queue = tmp / "kova-telemetry" / "sdk" / "queue";
    EXPECT_NE(out.find("Telemetry: HOME unavailable, using fallback: " + queue.string()), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(dir_ / ".kova"));
    struct stat st {};
    // lstat looks at the entry itself, so a link to some private directory would not pass for one.
    ASSERT_EQ(::lstat((tmp / "kova-telemetry").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto list = list_queue_files({queue, tmp / "kova-telemetry"});
    ASSERT_EQ(list->size(), 1u);
    auto first = read_queue_file((*list)[0]);
    // The second run adds a file to the same queue. It sorts after the first, so index 1 is the
    // new process's, and its id differs because none was saved.
    run("init 0 1000 no-home", "TMPDIR=" + tmp.string());
    list = list_queue_files({queue, tmp / "kova-telemetry"});
    ASSERT_EQ(list->size(), 2u);
    EXPECT_NE((*first)[0].distinct_id, (*read_queue_file((*list)[1]))[0].distinct_id);  // not saved
}

TEST_F(Startup, OtherClientNameFallsBackToSdk) {
    auto out = run("init 0 1000 client=Studio");
    EXPECT_NE(out.find("Telemetry: invalid source \"Studio\", falling back to \"sdk\""), std::string::npos) << out;
    EXPECT_EQ(all("sdk").size(), 1u);
    // The rejected name must not turn into a directory; the event lands in the sdk queue instead.
    EXPECT_FALSE(std::filesystem::exists(q("Studio").dir));
    run("init 0 1000 client=studio");
    EXPECT_EQ(all("studio").size(), 1u);
}

// The disabled run has key and host set, yet makes no connection and still queues its event. The
// second run, without the switch, must then deliver both events.
TEST_F(Startup, EventsReachTheServiceOnlyWhenSwitchedOn) {
    test::HttpPeer peer([](const test::HttpRequest&, std::size_t) { return test::HttpReply{}; });
    const std::string settings = "KOVA_TELEMETRY_API_KEY=phc_probe KOVA_TELEMETRY_HOST=" + peer.url();
    run("init 0 1000", settings + " KOVA_TELEMETRY_DISABLE=True");
    EXPECT_EQ(peer.connections(), 0u);
    EXPECT_EQ(all().size(), 1u);  // queued all the same
    run("init 0 300 until-empty", settings);
    ASSERT_GE(peer.requests().size(), 1u);
    std::size_t sent = 0;
    // Events are counted over all requests, so the test holds whether the two files travel in one
    // batch or in two.
    for (auto& r : peer.requests()) {
        auto body = json::parse(r.body);
        EXPECT_EQ(body["api_key"], "phc_probe");
        for (auto& e : body["batch"]) {
            EXPECT_EQ(e["event"], "sdk.init");
            ++sent;
        }
    }
    EXPECT_EQ(sent, 2u);  // the earlier process's file and this one's
    // Queue files are gone once their events have been delivered.
    EXPECT_TRUE(all().empty());
}

}  // namespace
}  // namespace kova::sdk::telemetry
