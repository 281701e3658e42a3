#include <fcntl.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "kova/testing/paths.hpp"
#include "kova/sdk/sdk_logger.hpp"

namespace kova::sdk {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    if (!fs::is_regular_file(p)) return {};
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The message part of every record line; fails the test on a line of another shape.
std::vector<std::string> messages(const std::string& text) {
    static const std::regex kLine(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d (ERROR|WARN |INFO |DEBUG|TRACE) kova_sdk\] (.*))");
    std::vector<std::string> out;
    for (const std::string& l : lines_of(text)) {
        std::smatch m;
        if (std::regex_match(l, m, kLine)) out.push_back(m[2]);
        else ADD_FAILURE() << "not a record line: " << l;
    }
    return out;
}

bool has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[16];
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm));
}

class LoggerProcess : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kova-sdk-log-XXXXXX";
        home_ = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(home_); }

    fs::path log_dir() const { return home_ / ".kova" / "logs"; }
    fs::path log_file() const { return log_dir() / ("sdk_" + today() + ".log"); }

    struct Run {
        int status;
        std::string err;
        std::string file;
    };
    // Runs the probe with HOME pointing at the test's directory. With `homeless_uid` the probe
    // runs without HOME, under a user id that has no account, in the test's directory.
    Run run(std::vector<std::string> steps, const std::map<std::string, std::string>& env = {},
            uid_t homeless_uid = 0) {
        const fs::path err_path = home_ / "stderr.txt";
        std::string probe = kova::testing::from_binary(KOVA_LOG_PROBE);  // before the child's chdir
        if (homeless_uid != 0) {
            // The other user id may not be able to reach the build tree (a clone under a 0700
            // directory): it runs a copy in the test's directory, which is open to everyone.
            const fs::path copy = home_ / fs::path(probe).filename();
            fs::copy_file(probe, copy, fs::copy_options::overwrite_existing);
            fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
            probe = copy.string();
        }
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("HOME", home_.c_str(), 1);
            if (homeless_uid != 0) {
                unsetenv("HOME");
                // The other user id cannot read the clone's sanitizer suppression files either.
                unsetenv("TSAN_OPTIONS");
                unsetenv("LSAN_OPTIONS");
                if (chdir(home_.c_str()) != 0 || setgid(homeless_uid) != 0 || setuid(homeless_uid) != 0) _exit(126);
            }
            unsetenv(kLogFilterEnv);
            for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            std::vector<char*> argv{probe.data()};
            for (auto& s : steps) argv.push_back(s.data());
            argv.push_back(nullptr);
            execv(probe.c_str(), argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return Run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(err_path), slurp(log_file())};
    }

    fs::path home_;
};

TEST(LogFormat, ExactLine) {
    const std::pair<LogLevel, std::string> cases[] = {
        {LogLevel::Error, "ERROR"}, {LogLevel::Warn, "WARN "}, {LogLevel::Info, "INFO "},
        {LogLevel::Debug, "DEBUG"}, {LogLevel::Trace, "TRACE"},
    };
    for (const auto& [level, name] : cases) {
        std::string line;
        format_log_record(line, level, "[SN1] msg");
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d )" + name +
                                                       R"( kova_sdk\] \[SN1\] msg\n)")))
            << line;
    }
}

// A message carrying a path's bytes that are not UTF-8 is written in its display form: each
// undecodable run becomes U+FFFD, valid text (accents, NUL included) stays as it is.
TEST(LogFormat, BytesThatAreNotUtf8AreShownReplaced) {
    const std::pair<std::string, std::string> cases[] = {
        {"at /tmp/caf\xe9/e.mcap", "at /tmp/caf\xEF\xBF\xBD/e.mcap"},
        {"caf\xc3\xa9 ok", "caf\xc3\xa9 ok"},
        {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"cut \xe2\x82", "cut \xEF\xBF\xBD"},
        {std::string("nul\0in", 6), std::string("nul\0in", 6)},
        {"", ""},
    };
    for (const auto& [message, shown] : cases) {
        std::string line;
        format_log_record(line, LogLevel::Info, message);
        const auto at = line.find("kova_sdk] ");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(line.substr(at + 10), shown + "\n");
    }
}

TEST(LogFilterRules, Table) {
    struct Case { const char* spec; LogLevel level; const char* target; bool admitted; };
    const Case cases[] = {
        {"info", LogLevel::Info, "kova_sdk::device", true},
        {"info", LogLevel::Debug, "kova_sdk::device", false},
        {"warn,kova_sdk=debug", LogLevel::Debug, "kova_sdk::device", true},
        {"warn,kova_sdk=debug", LogLevel::Info, "kova_client::stream", false},
        {"kova_sdk=debug,kova_sdk::device=error", LogLevel::Warn, "kova_sdk::device", false},  // longest wins
        {"kova_sdk=debug,kova_sdk::device=error", LogLevel::Warn, "kova_sdk::manager", true},
        {"kova_sdk=debug", LogLevel::Error, "device_log", false},  // no bare level, no match
        {"kova_sdk", LogLevel::Trace, "kova_sdk::x", true},         // a bare name is trace
        {"info,zenoh=warn", LogLevel::Info, "zenoh::net::runtime", false},
        {"info,zenoh=warn", LogLevel::Info, "zenohx", false},       // plain prefix, as target names go
        {"info,zenoh=warn", LogLevel::Warn, "zenoh_link::tcp", true},
        {"debug,zenoh=off", LogLevel::Error, "zenoh", false},
        {"INFO,x=Debug", LogLevel::Debug, "x", true},
        {"info,x=loud", LogLevel::Debug, "x", false},               // bad directive skipped
        {"x=trace,x=warn", LogLevel::Info, "x", false},             // the later one counts
        {"", LogLevel::Error, "any", true},                         // empty: error
        {"", LogLevel::Warn, "any", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LogFilter::parse(c.spec).admits(c.level, c.target), c.admitted) << c.spec << " / " << c.target;
    }
    EXPECT_EQ(LogFilter::parse("warn,a=trace,b=info").most_verbose(), LogLevel::Trace);
    EXPECT_EQ(LogFilter::parse("off").most_verbose(), LogLevel::Off);
}

TEST(LogFilterRules, DefaultFilter) {
    EXPECT_EQ(default_log_filter(LogLevel::Info), "info,zenoh=warn,zenoh_transport=warn,zenoh_link=warn");
    EXPECT_EQ(default_log_filter(LogLevel::Trace), "trace,zenoh=warn,zenoh_transport=warn,zenoh_link=warn");
    EXPECT_EQ(default_log_filter(LogLevel::Warn), "warn,zenoh=warn,zenoh_transport=warn,zenoh_link=warn");
    EXPECT_EQ(default_log_filter(LogLevel::Error), "error,zenoh=error,zenoh_transport=error,zenoh_link=error");
    EXPECT_EQ(default_log_filter(LogLevel::Off), "off,zenoh=off,zenoh_transport=off,zenoh_link=off");
    EXPECT_EQ(level_filter_name(static_cast<LogLevel>(9)), "off");
}

TEST(LogTee, StandardErrorAndFileGetWholeLines) {
    char tmpl[] = "/tmp/kova-tee-XXXXXX";
    const int file = mkstemp(tmpl);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const int saved = dup(2);
    dup2(pipefd[1], 2);
    {
        LogTeeWriter tee(file);
        tee.write("one\n");
        tee.write("two\n");
    }
    dup2(saved, 2);
    close(saved);
    close(pipefd[1]);
    char buf[64];
    const ssize_t n = read(pipefd[0], buf, sizeof buf);
    close(pipefd[0]);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "one\ntwo\n");
    EXPECT_EQ(slurp(tmpl), "one\ntwo\n");
    unlink(tmpl);
}

TEST_F(LoggerProcess, DefaultSetUpWritesBothSinks) {
    auto r = run({"emit|info|kova_sdk::device|[SN1] hello", "emit|debug|kova_sdk::device|hidden",
                  "emit|warn|zenoh_transport::unicast|z-warn", "emit|info|zenoh::net|z-info",
                  "client|info|from client", "client|debug|client debug", "tarsel|warn|from tarsel"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");  // no logger before the set-up: records go nowhere
    r = run({"init", "emit|info|kova_sdk::device|[SN1] hello", "emit|debug|kova_sdk::device|hidden",
             "emit|warn|zenoh_transport::unicast|z-warn", "emit|info|zenoh::net|z-info",
             "client|info|from client", "client|debug|client debug", "tarsel|warn|from tarsel", "init"});
    ASSERT_EQ(r.status, 0);
    const std::vector<std::string> want = {"SDK log file: " + log_file().string(), "[SN1] hello", "z-warn",
                                           "from client", "from tarsel"};
    EXPECT_EQ(messages(r.err), want);
    EXPECT_EQ(messages(r.file), want);  // a second set-up call adds no "SDK log file" line
}

// Frames the decoder crate panics on (a date out of range, a zero-pad width past 65535, an ASCII
// view of mixed enum elements): each panic is caught there and reaches the SDK's logger as one
// debug line, never standard error through Rust's own hook, backtrace requested or not.
TEST_F(LoggerProcess, DecoderPanicsReachOnlyTheLogger) {
    const fs::path elf = home_ / "fw.elf";
    const std::string cmd = kova::testing::shell_quote(KOVA_PYTHON) + " " +
                            kova::testing::shell_quote(kova::testing::from_binary(KOVA_MAKE_ELF)) + " " +
                            kova::testing::shell_quote(elf.string()) + " --all-forms";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Site index, the table's timestamp byte, the arguments.
    const std::string frames[] = {"170007ffffffffffffffff", "18000705", "1900070200000026000005" "01"};
    for (const std::string level : {"info", "debug"}) {
        SCOPED_TRACE(level);
        std::vector<std::string> steps{"init"};
        for (const auto& f : frames) steps.push_back("defmt|" + elf.string() + "|" + f);
        auto r = run(steps, {{"KOVA_LOG", level}, {"RUST_BACKTRACE", "1"}});
        ASSERT_EQ(r.status, 0);
        std::istringstream err(r.err);
        for (std::string line; std::getline(err, line);) EXPECT_TRUE(line.starts_with("[")) << line;
        std::size_t panics = 0;
        std::istringstream file(r.file);
        for (std::string line; std::getline(file, line);) panics += line.find(" DEBUG kova_sdk] Rust panic: ") != std::string::npos;
        EXPECT_EQ(panics, level == "debug" ? 3u : 0u);
    }
}

TEST_F(LoggerProcess, PendingLevelShapesTheDefaultFilter) {
    auto r = run({"pending|trace", "pending|debug", "init", "emit|debug|kova_sdk::manager|sdk-debug",
                  "emit|debug|zenoh::net|z-debug", "emit|warn|zenoh_link::tcp|z-warn"});
    EXPECT_EQ(messages(r.file), (std::vector<std::string>{"SDK log file: " + log_file().string(), "sdk-debug", "z-warn"}));

    r = run({"pending|error", "init", "emit|warn|kova_sdk::manager|sdk-warn", "emit|warn|zenoh::net|z-warn",
             "emit|error|zenoh::net|z-error"});
    EXPECT_EQ(messages(r.err), std::vector<std::string>{"z-error"});

    // The variable overrides the pending level completely.
    r = run({"pending|trace", "init", "emit|debug|kova_sdk::manager|m-debug", "emit|trace|kova_sdk::device|d-trace"},
            {{kLogFilterEnv, "kova_sdk::device=trace"}});
    EXPECT_EQ(messages(r.err), std::vector<std::string>{"d-trace"});
}

TEST_F(LoggerProcess, LevelAfterSetUpMovesOnlyTheMaximum) {
    auto r = run({"init", "apply|trace", "emit|debug|kova_sdk::device|still-refused", "emit|info|kova_sdk::device|i1",
                  "apply|error", "emit|warn|kova_sdk::device|w-refused", "emit|info|kova_sdk::device|i-refused",
                  "emit|error|kova_sdk::device|e1", "client|warn|client-refused", "apply|info",
                  "client|info|client-info"});
    EXPECT_EQ(messages(r.file),
              (std::vector<std::string>{"SDK log file: " + log_file().string(), "i1", "e1", "client-info"}));
}

TEST_F(LoggerProcess, CleanerKeepsSevenPerGroup) {
    fs::create_directories(log_dir());
    auto touch = [&](const std::string& name) { std::ofstream(log_dir() / name) << "x"; };
    for (int d = 1; d <= 10; ++d) touch("sdk_2026-07-" + std::string(d < 10 ? "0" : "") + std::to_string(d) + ".log");
    touch("device_2026-07-10.bin");
    for (const char* n : {"sdk_notadate.log", "sdk_2026-13-01.log", "sdk_2026-07-0.log", "notes.txt",
                          "sdk_2026-02-30.log", "sdk_2026-07-0\xc3\xa9.log"})
        touch(n);
    fs::create_directories(log_dir() / "sdk_2001-01-01.log");
    auto r = run({"init"});
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(log_dir())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> want = {"device_2026-07-10.bin", "notes.txt", "sdk_2001-01-01.log",
                                     "sdk_2026-02-30.log", "sdk_2026-07-0.log", "sdk_2026-07-05.log",
                                     "sdk_2026-07-06.log", "sdk_2026-07-07.log", "sdk_2026-07-08.log",
                                     "sdk_2026-07-09.log", "sdk_2026-07-0\xc3\xa9.log", "sdk_2026-07-10.log",
                                     "sdk_2026-13-01.log", "sdk_" + today() + ".log", "sdk_notadate.log"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
}

TEST_F(LoggerProcess, SameDateVariantsCountInTheGroup) {
    fs::create_directories(log_dir());
    for (const char* n : {"sdk_2020-01-01-old.log", "sdk_2020-01-01.log.1", "sdk_2020-01-02.log", "sdk_2020-01-03.log",
                          "sdk_2020-01-04.log", "sdk_2020-01-05.log", "sdk_2020-01-06.log"})
        std::ofstream(log_dir() / n) << "x";
    ASSERT_EQ(run({"init"}).status, 0);
    // Eight dated files with today's: the two of the oldest date go, in listing order one of them
    // may stay; at most seven remain.
    int sdk = 0;
    for (const auto& e : fs::directory_iterator(log_dir())) sdk += e.path().filename().string().starts_with("sdk_");
    EXPECT_EQ(sdk, 7);
    EXPECT_TRUE(fs::exists(log_dir() / "sdk_2020-01-02.log"));
}

TEST_F(LoggerProcess, OpenFailureFallsBackToStandardError) {
    fs::create_directories(log_file());  // a directory where the file should be
    fs::create_directories(log_dir());
    for (int d = 1; d <= 9; ++d) std::ofstream(log_dir() / ("sdk_2020-01-0" + std::to_string(d) + ".log")) << "x";
    auto r = run({"init", "emit|warn|kova_sdk::device|after"});
    const auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0], "Failed to open SDK log file " + log_file().string() + ": Is a directory (os error 21)");
    EXPECT_EQ(messages(lines[1] + "\n"), std::vector<std::string>{"after"});
    EXPECT_TRUE(fs::exists(log_dir() / "sdk_2020-01-01.log"));  // no cleaning on this road
}

TEST_F(LoggerProcess, NoHomeUsesWorkingDirectory) {
    constexpr uid_t kNobodyKnows = 54321;
    if (geteuid() != 0 || getpwuid(kNobodyKnows)) GTEST_SKIP() << "needs root and a user id without an account";
    fs::permissions(home_, fs::perms::all);
    auto r = run({"init", "emit|warn|kova_sdk::device|w"}, {}, kNobodyKnows);
    ASSERT_EQ(r.status, 0) << r.err;
    // home_ is the working directory here, so the tree lands where HOME would have put it.
    EXPECT_EQ(messages(r.file), (std::vector<std::string>{"SDK log file: ./.kova/logs/sdk_" + today() + ".log", "w"}));
}

TEST_F(LoggerProcess, ZenohRecordsFollowTheFilter) {
    // Opening a session logs at info on Zenoh's targets: refused by the default filter, admitted
    // when the variable lets them through.
    auto quiet = run({"init", "zenoh"});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(messages(quiet.file).size(), 1u) << quiet.file;
    auto loud = run({"init", "zenoh"}, {{kLogFilterEnv, "warn,zenoh=info"}});
    ASSERT_EQ(loud.status, 0) << loud.err;
    EXPECT_GT(messages(loud.err).size(), 0u) << loud.err;
}

TEST_F(LoggerProcess, ManyThreadsWholeLines) {
    auto r = run({"init", "threads"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(messages(r.err).size(), 1601u);
    EXPECT_EQ(messages(r.file).size(), 1601u);
}

}  // namespace
}  // namespace kova::sdk
