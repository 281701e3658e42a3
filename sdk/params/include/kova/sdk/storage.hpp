// Where the SDK keeps its per-user files, and the identifier checks applied before an SDK user id
// or a device serial number becomes part of a path. Nothing here touches the file system except
// ensure_parent_dir.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kova/sdk/error.hpp"
#include "kova/sdk/os.hpp"

namespace kova::sdk {

using std::filesystem::path;

// <home>/.kova/sdk (or ./.kova/sdk without a home directory).
path sdk_base_dir();
path sdk_users_dir();
// The storage directory of a named user; the id is checked first, so a hand-edited registry
// entry such as ".." can never name a directory outside users/.
SdkResult<path> sdk_user_dir(std::string_view user_id);
path user_registry_path();

SdkResult<> validate_storage_user_id(std::string_view user_id);
// Whether `sn` is a safe storage name as it is: 1 to 64 bytes of [0-9A-Za-z._-], neither "." nor "..".
SdkResult<> validate_storage_device_sn(std::string_view sn);
// The one name a device's serial number has in every stored file name ("<name>.toml",
// "<name>_hand.urdf", ...), and the only one any other serial number never has:
// - a safe serial number is its own name;
// - any other of 1 to 64 bytes (a space, '#', a non-ASCII letter, "..") has each byte outside
//   [0-9A-Za-z._-], and a leading '.', written '%' and two upper-case hexadecimal digits. That form
//   always holds a '%', which no safe name does, names no other directory, and gives the serial
//   number back when decoded;
// - one over 64 bytes (too long for a file name once escaped) is its first 32 bytes in that form,
//   '~' and the 64 lower-case hexadecimal digits of the SHA-256 of the whole: at most 161 bytes,
//   and '~' is in neither of the other forms.
// The empty serial number is refused as validate_storage_device_sn refuses it.
SdkResult<std::string> device_sn_storage_name(std::string_view sn);
// Bytes of a DISCOVER reply's serial-number field, by which the previous version named devices.
inline constexpr std::size_t kEarlierFieldBytes = 16;
// The name the previous version gave the files of a serial number longer than a DISCOVER reply's
// 16-byte field: the field (its NUL padding cut) named as device_sn_storage_name names it.
std::optional<std::string> earlier_device_sn_storage_name(std::string_view sn);

SdkResult<path> param_file_path(std::string_view user_id, std::string_view sn);
SdkResult<path> calibrated_hand_model_path(std::string_view user_id, std::string_view sn);
// The same files under the earlier name, for serial numbers that have one.
SdkResult<std::optional<path>> earlier_param_file_path(std::string_view user_id, std::string_view sn);
SdkResult<std::optional<path>> earlier_calibrated_hand_model_path(std::string_view user_id, std::string_view sn);
// The parameter file to read: today's when it exists (or where there is no earlier one), else the
// earlier name's when that exists. A save always writes today's; the earlier file stays.
SdkResult<path> param_file_read_path(std::string_view user_id, std::string_view sn);

// Size limits of the files kept here. A hand-model URDF is some kilobytes (the built-in ones about
// ten); a param file may hold one as its hand_model_content beside the parameters.
inline constexpr std::uint64_t kMaxHandModelBytes = 8ull << 20;
inline constexpr std::uint64_t kMaxParamFileBytes = 4 * kMaxHandModelBytes;
inline constexpr std::uint64_t kMaxUserRegistryBytes = 8ull << 20;

// Creates the parent directory of `p` with its missing ancestors; a path without a parent succeeds.
SdkResult<> ensure_parent_dir(const path& p);
// Creates `dir`, a directory of the owner's own (params/, models/), before a write bound to that
// owner. The default owner's is created with its ancestors; a named user's own directory is made
// only by create_user and never here: once delete_user removed it, a write for that user fails
// naming the user, and nothing of the user comes back on disk.
//
// Every source file that writes under users/<id>/ (tests/manager/test_param_file_places.py keeps
// the list whole; none but users.cpp and this one makes a directory otherwise):
// | file                                            | write                                           |
// |-------------------------------------------------|-------------------------------------------------|
// | sdk/params/src/param_store.cpp                  | parameter save (save_params, set_many)          |
// | sdk/execute/src/executors/calibrate/outputs.cpp | calibrated hand models, calibration parameters  |
// | sdk/params/src/users.cpp                        | create_user makes the directory, delete removes |
// | sdk/params/src/storage.cpp                      | ensure_owner_subdir; lock_device_run's locks/   |
SdkResult<> ensure_owner_subdir(std::string_view user_id, const path& dir);

// RFC 3339 UTC with "+00:00", the fraction left out when zero, else 3, 6 or 9 digits.
std::string format_timestamp(std::int64_t unix_seconds, std::uint32_t nanos);
std::string timestamp_now();

// The SHA-256 of `s` in 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view s);

// 32 lower-case hexadecimal digits of a random version-4 UUID.
std::string random_uuid_hex();

// The whole file's bytes, through read_regular_file with the caller's limit for the file's kind (a
// FIFO, socket or device node is never opened; a directory gives EISDIR).
std::expected<std::string, FileReadError> read_file_bytes(const path& p, std::uint64_t limit);
// The whole file as text; EILSEQ for bytes that are not UTF-8. read_error_text gives the error's text.
std::expected<std::string, FileReadError> read_text_file(const path& p, std::uint64_t limit);

// Writes `text` to `tmp` (created or truncated), flushes it, renames it over `target` and flushes
// the directory. On a failed step the temporary file is removed and the old target stays.
// The error names the failing step: what() gives the step's texts (see FileReplaceError).
struct FileReplaceError {
    enum class Step : std::uint8_t { Create, Write, Sync, Rename } step;
    int err;
};
std::expected<void, FileReplaceError> replace_file_atomically(const path& target, const path& tmp,
                                                              std::string_view text);

// "the file would be 9437793 bytes, over the limit of 8388608 bytes", when `size` is over `limit`.
std::optional<std::string> over_limit(std::uint64_t size, std::uint64_t limit);

// A pause between two tries for a lock, which the Ctrl-C check of the calling thread (if it has
// one) ends by throwing: a wait for another process never holds up an interrupt.
void lock_retry_pause(std::chrono::milliseconds d = std::chrono::milliseconds(10));

// An exclusive flock of a directory, held while this lives. The kernel drops it with a process
// that dies, so it is never stale; a forked child neither keeps nor takes it.
class DirectoryLock {
public:
    DirectoryLock(DirectoryLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)), slot_(o.slot_) {}
    DirectoryLock& operator=(DirectoryLock&&) = delete;
    ~DirectoryLock();

private:
    friend std::expected<DirectoryLock, int> lock_directory(const path& dir, int attempts);
    DirectoryLock(int fd, int slot) : fd_(fd), slot_(slot) {}
    int fd_ = -1;
    int slot_ = -1;  // where the process's fork handler finds the descriptor; -1: in none
};
// Tries `attempts` times, lock_retry_pause() apart; the system error number when the directory
// cannot be opened, EWOULDBLOCK when another holder kept it all along.
std::expected<DirectoryLock, int> lock_directory(const path& dir, int attempts);

// One run of `kind` ("calibrate", "upgrade") on a device at a time across the machine's
// processes: the lock of <owner>/locks/<kind>_<the serial number's storage name>/, where <owner>
// is the SDK base directory for the empty user id and the user's directory otherwise. Held while
// the result lives, dropped by the kernel with a process that dies. `err` is EWOULDBLOCK when
// another holder has it; any other value means no lock can be had there, `text` says why.
struct DeviceRunLockError {
    int err;
    std::string text;
};
std::expected<DirectoryLock, DeviceRunLockError> lock_device_run(std::string_view user_id, std::string_view kind,
                                                                  std::string_view sn);

}  // namespace kova::sdk

namespace kova::sdk {

// `s` without Unicode white space at either end (UTF-8).
std::string_view trim_whitespace(std::string_view s);

}  // namespace kova::sdk
