// The learned contact model of a glove's 744 tactile cells (24 rows x 31 columns, row-major):
// its files (contact.npz: calibration arrays; contact.safetensors: baseline network weights),
// the baseline network, the per-frame residual and contact score, and the binary contact decision.
#pragma once

#include "kova/algorithms/held_value.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/algorithms/baseline_mlp_fast.hpp"
#include "kova/core/schemas.hpp"

namespace kova::sdk {
class SdkParamStore;
}

namespace kova::algorithms {

inline constexpr std::size_t kTactileRows = 24;
inline constexpr std::size_t kTactileCols = 31;
inline constexpr std::size_t kTactileCells = kTactileRows * kTactileCols;  // 744
inline constexpr std::size_t kLegacyTactileCells = 768;
inline constexpr std::size_t kHandStateJoints = 20;

// Files larger than these are refused unread: a wrong or hostile model directory must not be able to
// exhaust memory. Real files are about 10 KB and 1.8 MB.
inline constexpr std::uint64_t kMaxContactNpzBytes = 16ull << 20;
inline constexpr std::uint64_t kMaxContactWeightsBytes = 64ull << 20;

struct ContactCalibration {
    std::vector<float> z_threshold;        // 744
    std::vector<std::uint8_t> valid_mask;  // 744
    std::vector<double> state_mean;        // 40
    std::vector<double> state_std;         // 40
    std::vector<float> bias_offset;        // 744
    float thr_scale_user = 1.0f;           // clamped to [0.3, 2.0]

    // Thresholds +inf, no valid cell, identity normalisation: never reports contact.
    static ContactCalibration defaults();
};

// Parses the bytes of a contact.npz; errors carry the texts the INCOMPATIBLE line shows.
std::expected<ContactCalibration, std::string> read_contact_npz(std::span<const std::uint8_t> bytes);
// Parses the bytes of a contact.safetensors into the network.
std::expected<std::shared_ptr<const BaselineMlp>, std::string> read_baseline_safetensors(
    std::span<const std::uint8_t> bytes);

class ContactBaseline {
public:
    ContactBaseline(ContactCalibration calibration, std::shared_ptr<const BaselineMlp> mlp);
    static ContactBaseline defaults();

    const ContactCalibration& calibration() const noexcept { return cal_; }
    const BaselineMlp& mlp() const noexcept { return *mlp_; }
    bool has_history() const noexcept { return has_history_; }

    // Forgets the previous hand state and the smoothed residual.
    void reset_hand_state_history() noexcept;

    // One tactile frame: raw holds 744 values, q the 20 joint angles, t the frame time in seconds.
    // Returns (residual, contact scores); cells with a negative raw value are -1.0 in both.
    std::pair<std::vector<float>, std::vector<float>> step(std::span<const float> raw, std::span<const double> q,
                                                           double t);

private:
    ContactCalibration cal_;
    std::shared_ptr<const BaselineMlp> mlp_;
    bool fixed_output_ = false;  // work_ holds the net's one output (see mlp_output_is_fixed)
    bool has_history_ = false;
    std::array<double, kHandStateJoints> prev_q_{};
    double prev_t_ = 0.0;
    bool has_smoothed_ = false;
    std::vector<float> smoothed_;
    MlpWork work_;
    std::vector<float> res_, score_;
};

inline constexpr std::uint64_t kHandStateStaleUs = 150'000;

// The hand state for a tactile frame stamped frame_ts: the first four angles of the first five
// fingers, or none when the angles are missing, unstamped, fewer than five fingers, or more than
// 150 ms older than the frame (angles newer than the frame are current).
std::optional<std::array<double, kHandStateJoints>> current_hand_state(const core::schemas::HandJointAngles* angles,
                                                                       std::uint64_t frame_ts);
// Live: also none when the angles were stored more than 150 ms before `now` (kHeldValueUses): a
// device clock stepped back, or standing still, makes old angles look current by their stamps.
std::optional<std::array<double, kHandStateJoints>> current_hand_state(const core::schemas::HandJointAngles* angles,
                                                                       std::uint64_t frame_ts, HeldClock::time_point stored,
                                                                       HeldClock::time_point now);

// The output of a frame without a current hand state: -1.0 for negative raw cells, else 0.0.
std::vector<float> no_hand_state_output(std::span<const float> raw);

// Per-cell state of the contact decision; one per tactile_binary task.
struct ContactDecisionState {
    std::array<std::uint8_t, kTactileCells> candidate{};
    std::array<std::uint8_t, kTactileCells> supported{};
    std::array<std::uint8_t, kTactileCells> contact{};
    std::array<std::uint8_t, kTactileCells> counter{};
    void reset_counters() noexcept { counter.fill(0); }
};

// 1.0 contact, 0.0 none, -1.0 invalid cell (negative score). scores holds 744 values.
std::vector<float> contact_decision(std::span<const float> scores, std::span<const float> z_threshold,
                                    float thr_scale_user, float sensitivity, ContactDecisionState& state);

// ---- where the files are, loading and reloading ----

inline constexpr std::string_view kModelDirParam = "algorithms.tactile_binary.model_dir";
inline constexpr std::string_view kSensitivityParam = "algorithms.tactile_binary.sensitivity";

struct ContactModelPaths {
    std::filesystem::path weights;  // contact.safetensors
    std::filesystem::path npz;      // contact.npz
};

// Only absolute directories count.
std::optional<ContactModelPaths> contact_model_paths(const std::optional<std::string>& dir);
// A non-empty string value of the model directory parameter, else none.
std::optional<std::string> read_model_dir_param(const sdk::SdkParamStore& store);
// The effective sensitivity of a parameter value (none when absent): finite numbers clamped to [0.5, 3].
float effective_sensitivity(const sdk::SdkParamStore& store);

// The sensitivity of one tactile_binary task: the parameter is read on the first decided frame and
// then on every tenth; frames between use the cached value.
class SensitivityReader {
public:
    float next(const sdk::SdkParamStore& store);

private:
    float cached_ = 1.0f;
    std::uint32_t counter_ = 10;
};

// Loads for tactile_residual: (model, incompatible). Never fails otherwise; see the log lines.
std::pair<ContactBaseline, bool> load_contact_model(const std::optional<std::string>& dir, std::string_view sn);
// Loads for tactile_binary: (calibration, incompatible).
std::pair<ContactCalibration, bool> load_contact_calibration(const std::optional<std::string>& dir,
                                                             std::string_view sn);

struct FileTime {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    friend bool operator==(const FileTime&, const FileTime&) = default;
    friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

// What a handler watches to notice a new model. Both files' times are watched: a publish that writes
// the weights first and the calibration last must be picked up when it completes.
struct ModelFilesFingerprint {
    std::optional<std::filesystem::path> dir;
    std::optional<FileTime> weights_mtime;
    std::optional<FileTime> npz_mtime;
    std::uint32_t frames = 0;

    bool same_files(const ModelFilesFingerprint& o) const;
};

ModelFilesFingerprint new_model_files_fingerprint(const std::optional<std::string>& dir);

// Called once per accepted frame; every 30th call re-reads the parameter and the file times.
// Gives the directory to reload from (itself possibly none) when anything changed.
std::optional<std::optional<std::string>> check_model_reload(ModelFilesFingerprint& fp,
                                                             const sdk::SdkParamStore& store);
// Same, with the directory supplied by the caller (the parameter read is the caller's).
std::optional<std::optional<std::string>> check_model_reload(ModelFilesFingerprint& fp,
                                                             const std::optional<std::string>& dir);

// "None" or Some("<dir>"), as the reload lines write the directory.
std::string debug_dir_text(const std::optional<std::string>& dir);

}  // namespace kova::algorithms
