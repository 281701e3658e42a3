#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "encoder.hpp"
#include "kova/rt/cores.hpp"
#include "log.hpp"

namespace kova::recording {

namespace {

constexpr std::string_view kObjectSchema = R"({"type":"object"})";

std::string mcap_topic(std::string_view topic) {
    return topic.starts_with('/') ? std::string(topic) : "/" + std::string(topic);
}

// Output files of the recordings of this process that have not finished their file yet, by device
// and inode: the file, not the name, is claimed. Another name of it (a hard link, a symbolic link,
// the name it was renamed to) is the same file; a name that no longer leads to it (renamed away,
// removed) is free for a new file.
std::mutex g_files_mu;
std::set<std::pair<dev_t, ino_t>> g_files;

// The descriptors of those files, from their open to their close. The lock on a file (flock)
// belongs to its open file description, which lasts while any copy of the descriptor is open: a
// forked child's copy would keep the parent's file locked past the parent's stop, and refuse the
// file to the child itself. So the child lets go of its copies, pointing them at /dev/null (its
// abandoned copies of the recordings may still close or write them: never the parent's file, nor
// a file of the child's own). A fork waits for both locks, so it sees each table whole.
std::mutex g_fds_mu;
std::vector<int> g_output_fds;
std::uint64_t g_forks = 0;  // forks begun so far

void before_fork() {
    g_files_mu.lock();
    g_fds_mu.lock();
    ++g_forks;
}
void after_fork_in_parent() {
    g_fds_mu.unlock();
    g_files_mu.unlock();
}
void after_fork_in_child() {
    // The parent's recordings are not the child's: their files are free here.
    g_files.clear();
    if (!g_output_fds.empty()) {
        const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd : g_output_fds)
            if (null_fd < 0 || ::dup3(null_fd, fd, O_CLOEXEC) < 0) ::close(fd);
        if (null_fd >= 0) ::close(null_fd);
        g_output_fds.clear();
    }
    after_fork_in_parent();
}
const bool g_fork_handlers = pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;

// Opens an output listed for forks. A fork between the open and the listing would leave the child
// a copy it cannot let go of: then the file is opened again (it is not locked yet, so that copy
// holds nothing); forks coming faster than opens leave it listed late after a few tries.
int open_listed(const char* path, int flags) {
    for (int attempt = 0;; ++attempt) {
        std::uint64_t forks = 0;
        {
            std::lock_guard l(g_fds_mu);
            forks = g_forks;
        }
        const int fd = ::open(path, flags, 0666);
        if (fd < 0) return fd;
        std::lock_guard l(g_fds_mu);
        if (g_forks == forks || attempt == 8) {
            g_output_fds.push_back(fd);
            return fd;
        }
        ::close(fd);
    }
}

// Closes an output opened by open_listed: a fork sees it either open and listed or closed.
// The lock goes first: a child made by vfork or posix_spawn runs no fork handler and holds copies
// of the descriptors until its exec (a forked child until its handler runs), and a close alone
// would leave the file locked through that copy, refusing a new recording of it here although no
// recording of it runs. The unlock reaches every copy; the file is finished before this.
void close_output(int fd) noexcept {
    std::lock_guard l(g_fds_mu);
    std::erase(g_output_fds, fd);
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

struct PathClaim {
    std::pair<dev_t, ino_t> file;
    ~PathClaim() {
        std::lock_guard l(g_files_mu);
        g_files.erase(file);
    }
};

// The claim's lock is shared by every start and by every encoder that ends its file, so nothing
// under it touches the file system: the file is known by its open descriptor.
std::shared_ptr<PathClaim> claim_output(const struct stat& st) {
    const std::pair<dev_t, ino_t> file{st.st_dev, st.st_ino};
    std::lock_guard l(g_files_mu);
    if (!g_files.insert(file).second) return nullptr;
    auto c = std::make_shared<PathClaim>();
    c->file = file;
    return c;
}

class NotRegularFileCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "kova_recording"; }
    std::string message(int) const override { return "not a regular file"; }
};

std::error_code not_regular_file() {
    static const NotRegularFileCategory category;
    return {1, category};
}

// The output, opened for writing but not yet truncated: a running recording's file must survive a
// start that is refused. Only a regular file: a FIFO would block the open until a reader came (and
// then take the recording), a device or socket is no recording. The open never waits.
struct OpenedOutput {
    int fd = -1;
    struct stat st {};
};

// The descriptor is listed for forks: close it with close_output.
std::expected<OpenedOutput, std::error_code> open_output_file(const std::filesystem::path& p) {
    auto fail = [](int err) { return std::unexpected(std::error_code(err, std::generic_category())); };
    struct stat before {};
    if (::stat(p.c_str(), &before) == 0 && !S_ISREG(before.st_mode) && !S_ISDIR(before.st_mode))
        return std::unexpected(not_regular_file());
    constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    OpenedOutput o;
    o.fd = open_listed(p.c_str(), kFlags | O_CREAT);
    if (o.fd < 0) return fail(errno);
    // The name may have been swapped for something else between the look and the open.
    int err = 0;
    if (::fstat(o.fd, &o.st) != 0) err = errno;
    else if (!S_ISREG(o.st.st_mode)) err = -1;
    if (err != 0) {
        close_output(o.fd);
        if (err < 0) return std::unexpected(not_regular_file());
        return fail(err);
    }
    return o;
}

bool disk_full_errno(int err) { return err == ENOSPC || err == EDQUOT; }

// A start that failed on a full disk leaves no empty file behind, but keeps one that holds anything.
void remove_if_empty(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(p.c_str());
}

// A start that found the disk full: the sources go first, then the writer ends the file, which is
// removed only if it holds nothing.
RecordingError disk_full_at_start(mcap::Writer& writer, std::vector<RecordedChannel>& kept,
                                  const std::filesystem::path& p) {
    kept.clear();
    { auto finished = std::move(writer); }
    remove_if_empty(p);
    return RecordingError::disk_full(p.string());
}

mcap::Compression writer_compression(Compression c) {
    switch (c) {
    case Compression::Zstd: return mcap::Compression::Zstd;
    case Compression::None: return mcap::Compression::None;
    case Compression::Lz4: break;
    }
    return mcap::Compression::Lz4;
}

Result<std::uint16_t> register_channel(mcap::Writer& w, std::string_view topic, std::string_view schema) {
    const std::string t = mcap_topic(topic);
    auto sid = w.add_schema(t, "jsonschema", schema);
    if (!sid) {
        log(LogLevel::Error, log_target::kEncoder, "failed to add schema for topic '{}': {}", t, sid.error());
        return std::unexpected(RecordingError::mcap_write(sid.error()));
    }
    auto cid = w.add_channel(*sid, t, "json");
    if (!cid) {
        log(LogLevel::Error, log_target::kEncoder, "failed to add channel for topic '{}': {}", t, cid.error());
        return std::unexpected(RecordingError::mcap_write(cid.error()));
    }
    log(LogLevel::Debug, log_target::kEncoder, "registered channel '{}' with channel_id={}, schema_id={}", t, *cid,
        *sid);
    return *cid;
}

}  // namespace

std::uint32_t physical_core_count() {
    std::ifstream in("/proc/cpuinfo");
    std::map<std::string, std::uint32_t> packages;
    std::string line, phys;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        std::string value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (key == "physical id") phys = value;
        else if (key == "cpu cores" && !phys.empty()) {
            try {
                packages[phys] = static_cast<std::uint32_t>(std::stoul(value));
            } catch (...) {
            }
        }
    }
    std::uint32_t n = 0;
    for (const auto& [id, cores] : packages) n += cores;
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    return n;
}

Result<RecordingEngineHandle> start_recording(const rt::Handle& runtime, const std::filesystem::path& path,
                                              const RecordingConfig& config, const std::vector<std::string>& devices,
                                              const SubscriptionFactories& factories, StartOptions options) {
    if (config.channels.empty()) return std::unexpected(RecordingError::invalid_config("no channels configured"));
    // Two channels of one topic would share one MCAP channel and mix their frames.
    {
        std::set<std::string> topics;
        for (const auto& c : config.channels)
            if (!topics.insert(mcap_topic(c.topic)).second)
                return std::unexpected(RecordingError::duplicate_channel(c.topic));
    }
    // The system would cut the path at a NUL and write another file.
    if (path.native().find('\0') != std::string::npos)
        return std::unexpected(RecordingError::invalid_config("embedded null byte"));

    mcap::WriterOptions wo;
    wo.compression = writer_compression(config.compression);
    wo.chunk_size = config.chunk_size;
    wo.compression_threads = physical_core_count();
    wo.buffer_size = 8192;
    auto opened = open_output_file(path);
    if (!opened) {
        log(LogLevel::Error, log_target::kEncoder, "failed to create MCAP file at {}: {}", path.string(),
            opened.error().message());
        if (opened.error().category() == std::generic_category() && disk_full_errno(opened.error().value()))
            return std::unexpected(RecordingError::disk_full(path.string()));
        return std::unexpected(RecordingError::io(opened.error()));
    }
    // Truncating the file of a running recording would destroy it.
    std::shared_ptr<PathClaim> claim = claim_output(opened->st);
    if (!claim) {
        // A file created here is left (empty): another start may already have it open by another name.
        close_output(opened->fd);
        return std::unexpected(RecordingError::already_recording());
    }
    // Another process may be recording into the same file: its lock lives as long as its file is
    // open (in that process: see g_output_fds), so a second start neither truncates nor
    // interleaves with it.
    if (::flock(opened->fd, LOCK_EX | LOCK_NB) != 0) {
        close_output(opened->fd);
        return std::unexpected(RecordingError::already_recording());
    }
    std::unique_ptr<mcap::Output> out = std::make_unique<mcap::FileOutput>(opened->fd, &close_output);
    ::fcntl(opened->fd, F_SETFL, ::fcntl(opened->fd, F_GETFL) & ~O_NONBLOCK);
    if (auto t = out->truncate(0); !t) {
        log(LogLevel::Error, log_target::kEncoder, "failed to create MCAP file at {}: {}", path.string(),
            std::generic_category().message(t.error()));
        return std::unexpected(RecordingError::io(std::error_code(t.error(), std::generic_category())));
    }
    if (options.wrap_output) out = options.wrap_output(std::move(out));
    auto created = mcap::Writer::create(std::move(out), wo);
    if (!created) {
        log(LogLevel::Error, log_target::kEncoder, "failed to initialize MCAP writer: {}", created.error().text);
        if (disk_full_errno(created.error().output_error)) {
            remove_if_empty(path);
            return std::unexpected(RecordingError::disk_full(path.string()));
        }
        return std::unexpected(RecordingError::mcap_write(created.error().text));
    }
    mcap::Writer writer = std::move(*created);

    auto [frame_tx, frame_rx] = rt::mpsc::channel<RecordingFrame>(options.frame_buffer_capacity);
    ChannelTables tables;
    rt::CancellationToken token;
    PausedFlag paused = std::make_shared<std::atomic<bool>>(false);
    std::vector<RecordedChannel> kept;  // destroyed before the writer on failure: sources first, file last
    std::vector<LossCounter> losses;

    for (const ChannelSpec& spec : config.channels) {
        std::optional<std::string> text = schema_text(spec.schema_id);
        auto id = register_channel(writer, spec.topic, text ? std::string_view(*text) : kObjectSchema);
        if (!id) {
            if (disk_full_errno(writer.output_error())) return std::unexpected(disk_full_at_start(writer, kept, path));
            return std::unexpected(id.error());
        }
        tables.rate[*id] = spec.expected_rate;
        tables.order.push_back(*id);
        tables.topic[*id] = spec.topic;
        LossCounter lost = std::make_shared<ChannelLoss>(paused);
        tables.lost[*id] = lost;
        losses.push_back(lost);
        const std::string& sub_path = spec.path ? *spec.path : spec.topic;
        Result<FrameSource> fn = std::unexpected(RecordingError::invalid_config("no subscription factory"));
        if (spec.scope == ChannelScope::Global) {
            if (factories.global) fn = factories.global(spec.schema_id, sub_path, lost);
        } else {
            if (!spec.device_sn) {
                log(LogLevel::Error, log_target::kRecorder, "Device-scope channel missing device_sn channel={}",
                    spec.topic);
                return std::unexpected(
                    RecordingError::invalid_config(client::format("channel '{}' has Device scope but no device_sn", spec.topic)));
            }
            if (std::find(devices.begin(), devices.end(), *spec.device_sn) == devices.end()) {
                log(LogLevel::Error, log_target::kRecorder,
                    "Device not found for channel subscription channel={} device_sn={}", spec.topic, *spec.device_sn);
                return std::unexpected(
                    RecordingError::invalid_config(client::format("device '{}' not found", *spec.device_sn)));
            }
            if (factories.device) fn = factories.device(*spec.device_sn, spec.schema_id, sub_path, lost);
        }
        if (!fn) return std::unexpected(fn.error());
        kept.push_back(RecordedChannel{std::move(*fn), *id, std::move(lost)});
    }

    const std::uint64_t start_time = options.clocks.wall_ns() / 1'000'000'000;
    std::string device_list;
    for (std::size_t i = 0; i < devices.size(); ++i) device_list += (i ? "," : "") + devices[i];
    mcap::Entries info{
        {"start_time", std::to_string(start_time)},
        {"channel_count", std::to_string(config.channels.size())},
        {"compression", std::string(compression_text(config.compression))},
        {"devices", device_list},
    };
    // Flushed, so that the file can be cut back to here if it fills before the first chunk ends.
    auto wrote = writer.write_metadata("recording_info", info);
    if (wrote) wrote = writer.flush();
    if (!wrote) {
        log(LogLevel::Error, log_target::kEncoder, "failed to write metadata '{}': {}", "recording_info", wrote.error());
        if (disk_full_errno(writer.output_error())) return std::unexpected(disk_full_at_start(writer, kept, path));
        return std::unexpected(RecordingError::mcap_write(wrote.error()));
    }
    log(LogLevel::Debug, log_target::kEncoder, "wrote metadata '{}' with {} entries", "recording_info", info.size());

    auto [control_tx, control_rx] = rt::mpsc::channel<EncoderCommand>(8);
    auto [status_tx, status_rx] = rt::watch::channel<RecordingStatus>({});
    auto [metrics_tx, metrics_rx] = rt::watch::channel<QualityMetrics>({});
    auto alerts_tx = rt::broadcast::channel<RecordingAlert>(64).first;
    RecordingEngineHandle h{{}, std::move(control_tx), std::move(status_rx), std::move(metrics_rx),
                            alerts_tx, token, {}, {}, std::move(losses)};
    // Recorder tasks, one per worker of the runtime but one. While the first keeps up, it records
    // every channel: one wake-up serves a burst on all of them. Once its sources outrun it, it shares
    // the channels out among the tasks: converting samples to JSON, the costliest stage, then runs
    // on several workers while the encoder keeps a worker to itself. (With a recorder task on every
    // worker the encoder waits behind them: its buffer fills, the samples converted past it are
    // dropped and fewer are written than with one task.)
    const std::size_t workers = rt::worker_count(runtime);
    const std::size_t tasks = std::min(kept.size(), workers > 1 ? workers - 1 : 1);
    for (auto& t : channel_recorder_tasks(std::move(kept), tasks, frame_tx, paused, token, options.clocks))
        h.channel_tasks.push_back(runtime.spawn(std::move(t)));
    kept.clear();

    QualityState quality(std::move(tables), std::move(metrics_tx), std::move(alerts_tx), options.clocks);
    auto state = std::make_unique<EncoderState>(std::move(writer), path, std::move(frame_rx), std::move(control_rx),
                                                std::move(status_tx), paused, std::move(quality), options.clocks,
                                                token, std::move(claim));
    state->write_observer = std::move(options.write_observer);
    state->finished = h.finished;
    h.encoder = runtime.spawn(run_encoder(std::move(state)));
    { auto drop = std::move(frame_tx); }
    log(LogLevel::Info, log_target::kRecorder, "Recording started path={} channels={}", path.string(),
        config.channels.size());
    return h;
}

}  // namespace kova::recording
