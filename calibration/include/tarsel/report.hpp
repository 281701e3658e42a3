// The optional Markdown calibration report: its data, its text and the file it is written to.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarsel/cost.hpp"

namespace tarsel {

// Gathers the figures of a finished calibration into plain rows and turns them into Markdown.
// build_basic_report fills a BasicReport from the initial and fitted models, the observations and
// their angles; render_basic_report then makes the text from that value alone. Many labels are
// string views that own no characters, so the text behind them must outlive the report.
struct SigmaRow {
    std::string_view name, unit, usage;
    double sigma = 0.0;
};
struct CostTermRow {
    std::string raw;
    // A view, unlike raw, which owns its text; never point it at a temporary string.
    std::string_view label;
    double weighted = 0.0;
    double share = 0.0;
};
struct FingerFkRow {
    std::string_view label;
    double pos_err = 0.0, rot_err = 0.0, weighted_pos = 0.0, weighted_rot = 0.0, share = 0.0;
};
struct PoseCostReport {
    std::string pose;
    std::vector<CostTermRow> terms;
    std::vector<FingerFkRow> fingers;
    double total = 0.0;
};
struct GlobalCostRow {
    std::string_view label;
    double weighted = 0.0;
};
struct IkFingerRow {
    // Degrees, while the library's joint angles are radians. The length varies by finger: five
    // joints for the thumb, four for the others.
    std::vector<double> angles_deg;
    std::string_view label;
    double confidence = 0.0, pos_err = 0.0, rot_err = 0.0;
    bool hyperextended = false;
};
struct IkPoseReport {
    std::string pose;
    std::vector<IkFingerRow> fingers;
    std::string_view min_label;
    double mean_conf = 0.0, min_conf = 0.0, mean_pos = 0.0, mean_rot = 0.0;
};
struct IkReport {
    std::vector<IkPoseReport> poses;
    // Kept apart from the poses, so a failed IK evaluation can be reported beside the cost tables.
    std::optional<std::string> error;
};
struct ModelParamRow {
    std::string name;
    std::string_view unit;
    double initial = 0.0, fitted = 0.0;
};

struct BasicReport {
    std::string timestamp;
    // Borrowed text, so copying the report does not extend its lifetime.
    std::string_view hand;
    std::vector<SigmaRow> sigma_rows;
    bool legacy_skeleton_ratio = false;
    std::vector<PoseCostReport> poses;
    std::vector<GlobalCostRow> global_rows;
    double total_cost = 0.0;
    IkReport ik;
    std::vector<ModelParamRow> model_params;
};

// Entry i of thetas belongs to entry i of poses, so both spans must keep the same order and
// length.
BasicReport build_basic_report(const HandModel& initial, const HandModel& fitted, std::span<const PoseObservation> poses,
                               std::span<const std::vector<double>> thetas, const CostSigmas& sigmas,
                               const JointLimits& limits, std::string_view ik_urdf, const std::string& eval_urdf_path);
std::string render_basic_report(const BasicReport& report);
// Does nothing unless TARSEL_REPORT_DIR is set and not empty; never fails the caller.
void write_basic_report(const HandModel& initial, const HandModel& fitted, std::span<const PoseObservation> poses,
                        std::span<const std::vector<double>> thetas, const CostSigmas& sigmas,
                        const JointLimits& limits, std::string_view ik_urdf, const std::string& eval_urdf_path);
// File name of a report: "{hand}_{stamp}.md", stamp with spaces as '-' and ':' removed.
std::string report_file_name(std::string_view hand, std::string_view timestamp);

}  // namespace tarsel
