/*
 * Builds a Markdown report on a fitted hand model and saves it when a report directory is
 * configured. write_basic_report drives the work: build_basic_report gathers the numbers into a
 * BasicReport, render_basic_report turns that into text, and the text goes to a temporary file
 * that is moved into place. The build step recomputes the cost terms from the fitted model, checks
 * the URDF through evaluate_poses, and has ik_report solve the same poses again. Costs are
 * computed in millimetres and radians, while residual angles are shown in degrees. Poses, thetas
 * and evaluations are matched by index throughout.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include "tarsel/calibrate.hpp"
#include "tarsel/geometry.hpp"
#include "tarsel/mirror.hpp"
#include "tarsel/report.hpp"
#include "tarsel/solve_ik.hpp"
#include "tarsel/urdf.hpp"
#include "../api/temp_file.hpp"
#include "../api/text_util.hpp"

namespace tarsel {

namespace {

using detail::err_line;
using detail::fixed_text;

constexpr double kRad = 0.017453292519943295;

// A zero total gives 0 instead of a division by zero, so a report with no cost still prints
// numbers. A weight of 1 in a total of 4 gives 25.
double share_of(double w, double total) { return total > 0 ? w / total * 100.0 : 0.0; }

// localtime_r fills the local tm rather than the static one that localtime shares between threads.
// The text takes 19 characters, well within buf, and report_file_name relies on its colons and
// single space.
std::string local_timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Projects a nearly orthonormal matrix onto a true rotation by replacing its singular values with
// ones. If U·Vᵀ is a reflection, the third direction is flipped to bring the determinant back to
// +1. Eigen sorts singular values in decreasing order, so that flip falls on the smallest one and
// changes the matrix least.
Mat3 nearest_rotation(const Mat3& m) {
    const Eigen::JacobiSVD<Mat3> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Mat3 d = Mat3::Identity();
    if ((svd.matrixU() * svd.matrixV().transpose()).determinant() < 0) d(2, 2) = -1;
    return svd.matrixU() * d * svd.matrixV().transpose();
}

// Reflection across the XZ plane. Used on both sides of a rotation it gives a rotation again,
// since the two determinants of -1 cancel. Used on one side only it would give a reflection, which
// no quaternion can represent.
const Mat3 kMirrorY = Vec3(1.0, -1.0, 1.0).asDiagonal();

// One row of the σ table. The member pointer lets a single loop read the value from whichever
// CostSigmas it is given, so the table holds descriptions and no numbers.
struct SigmaSpec {
    std::string_view name, unit, usage;
    double CostSigmas::*field;
};

// The row order here is the order printed in Section 1, and the count in that heading follows the
// table size. A new σ shows up in the report only once it has a row here. The unit text also
// matters: "rad" makes the renderer add the value in degrees.
const SigmaSpec kSigmaTable[] = {
    {"sigma_emf_pos", "mm", "EMF 线圈位置（per-pose × 5 指）", &CostSigmas::sigma_emf_pos},
    {"sigma_emf_rot", "rad", "EMF 线圈旋转（per-pose × 5 指）", &CostSigmas::sigma_emf_rot},
    {"sigma_coplanar", "mm", "palmFlat：tip y 离 XZ 平面", &CostSigmas::sigma_coplanar},
    {"sigma_orientation", "rad", "palmFlat：tip Z 轴指向 +Z", &CostSigmas::sigma_orientation},
    {"sigma_contact", "mm", "pinchLoop_*：拇指 tip 到目标指 tip 距离", &CostSigmas::sigma_contact},
    {"sigma_theta_ref", "rad", "palmFlat：theta_ref（ref=zeros）", &CostSigmas::sigma_theta_ref},
    {"sigma_tabletop_theta", "rad", "tableTop：四指 [+90°,0,0,0] 紧拉", &CostSigmas::sigma_tabletop_theta},
    {"sigma_skeleton_ratio", "ratio", "默认 20 维 skeleton 比例正则；legacy meta ratio 开启后 30 维（全局）",
     &CostSigmas::sigma_skeleton_ratio},
    {"sigma_hyperext", "rad", "屈伸关节反弓容忍（每 pose）", &CostSigmas::sigma_hyperext},
    {"sigma_rx_pos", "mm", "四指 emf_rx_pos 正则（全局）", &CostSigmas::sigma_rx_pos},
    {"sigma_rx_rot", "rad", "四指 emf_rx_rpy 正则（全局）", &CostSigmas::sigma_rx_rot},
    {"sigma_emf_base_ratio", "mm", "EMF base→MCP/wrist XZ 比率（全局）", &CostSigmas::sigma_emf_base_ratio},
    {"sigma_emf_base_abs", "mm", "EMF base→MCP/wrist 绝对距离（全局）", &CostSigmas::sigma_emf_base_abs},
    {"sigma_emf_base_lateral", "mm", "base.x vs 四指 MCP x 中心（全局）", &CostSigmas::sigma_emf_base_lateral},
    {"sigma_emf_base_wrist", "mm", "base→wrist XZ 绝对距离（全局）", &CostSigmas::sigma_emf_base_wrist},
    {"sigma_emf_tx_rpy", "rad", "emf_tx_rpy 整体拉向 0（全局）", &CostSigmas::sigma_emf_tx_rpy},
    {"sigma_emf_tx_pos_x", "mm", "emf_tx_pos.x 紧拉到 base（全局）", &CostSigmas::sigma_emf_tx_pos_x},
    {"sigma_emf_tx_pitch", "rad", "emf_tx_rpy.pitch 紧拉到 base（全局）", &CostSigmas::sigma_emf_tx_pitch},
    {"sigma_mcp_x_zero", "mm", "palmFlat / tableTop：四指 PIP.x 对齐 meta.x", &CostSigmas::sigma_mcp_x_zero},
};

// The IK re-solve of every pose; any failure becomes the section's error text.
IkReport ik_report(const HandModel& fitted, std::span<const PoseObservation> poses, const CostSigmas& sigmas,
                   const JointLimits& limits, std::string_view ik_urdf) {
    IkReport out;
    auto solver = IkApiSolver::from_urdf_str(ik_urdf);
    if (!solver) {
        out.error = "IkApiSolver::from_urdf_str 失败: " + solver.error().message();
        return out;
    }
    // The side is read from the URDF text and decides three things below: whether the targets are
    // mirrored, whether the joint limits are mirrored, and which target list is evaluated.
    const bool left = is_left_hand_urdf(ik_urdf);
    // A copy, because a left hand has its targets mirrored in place while the caller's
    // observations must stay as measured.
    std::vector<PoseObservation> targets(poses.begin(), poses.end());
    std::vector<std::vector<double>> thetas;
    std::vector<std::array<double, kFingerCount>> confidences;
    for (auto& obs : targets) {
        // The reset sits inside the pose loop so that each pose starts from reset solvers instead
        // of following on from the pose before it.
        for (auto& s : solver->solvers()) s.reset();
        if (obs.targets.size() != kFingerCount) internal_error("expected 5 finger observations");
        std::array<EmfPose, kFingerCount> frame;
        for (std::size_t f = 0; f < kFingerCount; ++f) {
            auto& t = obs.targets[f];
            // Position and rotation have to be mirrored together to stay one consistent pose. A y
            // of 12 mm becomes -12 mm, and the rotation is reflected on both sides.
            if (left) t.position.y() = -t.position.y(), t.rotation = kMirrorY * t.rotation * kMirrorY;
            // Converting a matrix to a quaternion assumes a proper rotation, so the target is
            // cleaned up first. This only affects the solver input; the evaluation further down
            // uses the target matrix itself.
            const Eigen::Quaterniond q(nearest_rotation(t.rotation));
            // The solver input is in metres and single precision: 250 mm is passed as 0.25.
            frame[f].pose.position = {float(t.position.x() * 0.001), float(t.position.y() * 0.001),
                                      float(t.position.z() * 0.001)};
            // The order here is x, y, z, w, unlike Eigen's four-number constructor, which takes w
            // first.
            frame[f].pose.orientation = {float(q.x()), float(q.y()), float(q.z()), float(q.w())};
        }
        const auto r = solver->ik_solve_batch(frame);
        // Both lists grow by one entry per pose, which keeps thetas[i] and confidences[i] in step
        // with poses[i] in the second loop.
        thetas.emplace_back(r.theta.begin(), r.theta.end());
        confidences.push_back(r.confidence);
    }
    // The solver ran on the URDF as given, but the errors are measured on a copy rerooted at the
    // transmitter, so that link positions and targets are compared in the same frame.
    auto tx = reroot_to_emf_tx(ik_urdf);
    if (!tx) {
        out.error = "reroot_to_tx_base 失败: " + tx.error().message();
        return out;
    }
    // evaluate_poses takes a path and not text, so the rerooted URDF goes through a temporary
    // file. The file object has to stay in scope until that call returns.
    auto file = detail::TempFile::create();
    if (!file) {
        out.error = "tempfile create 失败: " + file.error();
        return out;
    }
    if (auto w = file->write_all(*tx); !w) {
        out.error = "tempfile write 失败: " + w.error();
        return out;
    }
    const std::string& path = file->path();
    // Limits must be mirrored whenever the targets are, or the hyperextension flags of a left hand
    // would be judged against limits for the other side. Of the evaluation, only the per-finger
    // results are used here, not its RMS values.
    const JointLimits lim = left ? mirror_joint_limits(limits) : limits;
    const auto evals = evaluate_poses(path, fitted, left ? std::span<const PoseObservation>(targets) : poses, thetas,
                                      sigmas, lim);
    for (std::size_t i = 0; i < evals.size(); ++i) {
        IkPoseReport p;
        p.pose = poses[i].name;
        double conf_sum = 0, pos_sum = 0, rot_sum = 0;
        for (std::size_t k = 0; k < evals[i].fingers.size(); ++k) {
            const auto& fe = evals[i].fingers[k];
            IkFingerRow row;
            for (double a : finger_slice(thetas[i], k)) row.angles_deg.push_back(a * kDeg);
            row.label = finger_label(fe.name);
            row.confidence = confidences[i][k];
            row.pos_err = fe.pos_err;
            row.rot_err = fe.rot_err;
            row.hyperextended = !fe.hyperext.empty();
            pos_sum += fe.pos_err;
            rot_sum += fe.rot_err;
            p.fingers.push_back(row);
        }
        // Finds the least confident finger. The strict comparison keeps the first one on a tie:
        // 0.9, 0.4, 0.7, 0.4, 0.8 selects index 1, and the mean of those values is 3.2 / 5 = 0.64.
        std::size_t lo = 0;
        for (std::size_t k = 0; k < kFingerCount; ++k) {
            conf_sum += confidences[i][k];
            if (confidences[i][k] < confidences[i][lo]) lo = k;
        }
        p.mean_conf = conf_sum / 5.0;
        p.min_conf = confidences[i][lo];
        p.min_label = kFingerNames[lo];
        p.mean_pos = pos_sum / 5.0;
        p.mean_rot = rot_sum / 5.0;
        out.poses.push_back(std::move(p));
    }
    return out;
}

}  // namespace

// Drops colons and turns spaces into dashes, so a time part of 07:08:09 ends up as 070809 with a
// dash before it. Other characters pass through unchanged, so hand and timestamp must not contain
// a slash.
std::string report_file_name(std::string_view hand, std::string_view timestamp) {
    std::string stamp;
    for (char c : timestamp) {
        if (c == ':') continue;
        stamp.push_back(c == ' ' ? '-' : c);
    }
    return std::string(hand) + "_" + stamp + ".md";
}

// Collects the numbers of the report without writing the report file. thetas needs at least one
// entry per pose; the evaluate_poses call near the top stops on a missing one before the loop
// below indexes the list. m0 is the model before fitting and m the fitted one, and swapping them
// would reverse the sign of the differences in Section 4.
BasicReport build_basic_report(const HandModel& m0, const HandModel& m, std::span<const PoseObservation> poses,
                               std::span<const std::vector<double>> thetas, const CostSigmas& s,
                               const JointLimits& limits, std::string_view ik_urdf, const std::string& eval_urdf_path) {
    BasicReport r;
    r.hand = is_left_hand_urdf(ik_urdf) ? "left" : "right";
    r.timestamp = local_timestamp();
    const auto evals = evaluate_poses(eval_urdf_path, m, poses, thetas, s, limits);
    for (const auto& spec : kSigmaTable) r.sigma_rows.push_back({spec.name, spec.unit, spec.usage, s.*spec.field});
    r.legacy_skeleton_ratio = s.enable_legacy_skeleton_meta_ratio;
    auto sq = [](double v) { return v * v; };

    for (std::size_t i = 0; i < poses.size(); ++i) {
        const auto& obs = poses[i];
        const std::span<const double> th(thetas[i]);
        std::optional<std::span<const double>> ref;
        if (obs.theta_ref) ref = std::span<const double>(*obs.theta_ref);
        const auto c = pose_cost(m, obs.targets, th, ref, s);
        const double P = c.pos_sq_sum, R = c.rot_sq_sum, T = c.theta_ref_sq_sum;
        // A weighted cost is the squared residual sum divided by σ². With a squared sum of 20 mm²
        // and a σ of 2 mm the cost is 20 / 4 = 5, a number without unit that can be added to the
        // rotation terms.
        const double w1 = P / sq(s.sigma_emf_pos), w2 = R / sq(s.sigma_emf_rot), w3 = T / sq(s.sigma_theta_ref);
        const double w4 = hyperextension_cost(th, limits, s.sigma_hyperext);
        // These terms depend on the pose name and stay at zero when they do not apply. A pose that
        // matches none of the names below is still charged for FK, theta_ref and hyperextension.
        double w5 = 0, w6 = 0, w7 = 0, w8 = 0, w9 = 0;
        if (obs.name == "palmFlat") {
            w5 = coplanar_cost(m, th, s.sigma_coplanar);
            w6 = orientation_cost(m, th, s.sigma_orientation);
            w7 = mcp_x_zero_cost(m, th, s.sigma_mcp_x_zero);
        } else if (obs.name == "tableTop") {
            w9 = tabletop_cost(th, s.sigma_tabletop_theta);
            w7 = mcp_x_zero_cost(m, th, s.sigma_mcp_x_zero);
        } else if (is_pinch_pose(obs.name)) {
            // is_pinch_pose accepts the name first, and this lookup then has to supply the finger
            // that the thumb should touch. A name that passes the first test but has no finger
            // stops here, before f is dereferenced.
            const auto f = pinch_target_finger(obs.name);
            if (!f) internal_error("unknown pinchLoop pose: " + obs.name);
            w8 = pinch_cost(m, th, *f, s.sigma_contact);
        }
        PoseCostReport pr;
        pr.pose = obs.name;
        // The total must be complete before the first call to add, because the lambda reads it to
        // work out each share.
        pr.total = w1 + w2 + w3 + w4 + w5 + w6 + w7 + w8 + w9;
        auto add = [&](std::string raw, std::string_view label, double w) {
            pr.terms.push_back({std::move(raw), label, w, share_of(w, pr.total)});
        };
        add(fixed_text(std::sqrt(P), 2) + " mm", "FK pos (5 指 L2: √Σ‖dp‖²)", w1);
        add(fixed_text(std::sqrt(R) * kDeg, 2) + "°", "FK rot (5 指 L2: √Σ‖dr‖²)", w2);
        if (obs.theta_ref) add(fixed_text(std::sqrt(T) * kDeg, 2) + "°", "theta_ref deviation", w3);
        // The cost function returns only the weighted value, so the residual is recovered by
        // multiplying with σ² and taking the root. A cost of 4 with a σ of 0.05 rad gives √0.01 =
        // 0.1 rad, shown as 5.73°. The rows below undo their weights in the same way.
        add(fixed_text(std::sqrt(s.sigma_hyperext * w4 * s.sigma_hyperext) * kDeg, 2) + "°", "hyperextension", w4);
        // From here on a term that is zero gets no row, so the table of a pose lists only the
        // special terms that cost something. A coplanar cost of 9 with a σ of 2 mm is shown as
        // 6.00 mm.
        if (w5 > 0) add(fixed_text(std::sqrt(w5 * sq(s.sigma_coplanar)), 2) + " mm", "coplanar (palmFlat)", w5);
        if (w6 > 0) add(fixed_text(std::sqrt(w6 * sq(s.sigma_orientation)) * kDeg, 2) + "°", "orientation (palmFlat)", w6);
        if (w7 > 0)
            add(fixed_text(std::sqrt(w7 * sq(s.sigma_mcp_x_zero)), 2) + " mm", "mcp_x_zero (palmFlat / tableTop)", w7);
        if (w8 > 0) add(fixed_text(std::sqrt(w8 * sq(s.sigma_contact)), 2) + " mm", "pinch_contact (pinchLoop_*)", w8);
        if (w9 > 0)
            add(fixed_text(std::sqrt(w9 * sq(s.sigma_tabletop_theta)) * kDeg, 2) + "°", "tabletop_theta (tableTop)", w9);
        for (const auto& fe : evals[i].fingers) {
            FingerFkRow row;
            row.label = finger_label(fe.name);
            row.pos_err = fe.pos_err;
            row.rot_err = fe.rot_err;
            row.weighted_pos = sq(fe.pos_err) / sq(s.sigma_emf_pos);
            // rot_err arrives in degrees while σ is in radians, so it is converted back before
            // squaring.
            row.weighted_rot = sq(fe.rot_err * kRad) / sq(s.sigma_emf_rot);
            // The share is taken of the FK cost, not of the whole pose: a finger with 3 out of an
            // FK cost of 12 shows 25%, even if the pose total is 20. The finger errors come from
            // the URDF and w1 + w2 from the hand model, so the shares add up to 100% only as far
            // as the two agree.
            row.share = share_of(row.weighted_pos + row.weighted_rot, w1 + w2);
            pr.fingers.push_back(row);
        }
        r.poses.push_back(std::move(pr));
    }

    // Global terms depend on the model alone and are counted once, not per pose. Some measure the
    // drift from m0, while the emf_tx_rpy term pulls towards zero whatever the starting model was.
    r.global_rows.push_back({"emf_rx_range", emf_rx_range_cost(m, m0, s.sigma_rx_pos, s.sigma_rx_rot)});
    r.global_rows.push_back({"emf_base_ratio", emf_base_ratio_cost(m, s.sigma_emf_base_ratio)});
    r.global_rows.push_back({"emf_base_abs", emf_base_abs_cost(m, s.sigma_emf_base_abs)});
    r.global_rows.push_back({"emf_base_lateral", emf_base_lateral_cost(m, s.sigma_emf_base_lateral)});
    r.global_rows.push_back({"emf_base_wrist_abs", emf_base_wrist_cost(m, s.sigma_emf_base_wrist)});
    r.global_rows.push_back({"emf_tx_rpy → 0 (整体)", m.emf_tx_rpy.squaredNorm() / sq(s.sigma_emf_tx_rpy)});
    // An inactive σ leaves out the whole row, so it adds nothing to the total and is never used as
    // a divisor. The pitch term below follows the same rule.
    if (sigma_active(s.sigma_emf_tx_pos_x))
        r.global_rows.push_back(
            {"emf_tx_pos.x → base", sq(m.emf_tx_pos.x() - m0.emf_tx_pos.x()) / sq(s.sigma_emf_tx_pos_x)});
    if (sigma_active(s.sigma_emf_tx_pitch))
        r.global_rows.push_back(
            {"emf_tx_pitch → base", sq(m.emf_tx_rpy.y() - m0.emf_tx_rpy.y()) / sq(s.sigma_emf_tx_pitch)});
    r.global_rows.push_back({"skeleton_ratio", skeleton_ratio_cost(m, m0, s.enable_legacy_skeleton_meta_ratio,
                                                                   s.sigma_skeleton_ratio)});
    // The total covers poses and global terms and is the base for the percentages of the summary
    // table. Poses of 20 and 30 with global terms of 10 give 60, so the first pose shows 33.3%.
    double pose_sum = 0, global_sum = 0;
    for (const auto& p : r.poses) pose_sum += p.total;
    for (const auto& g : r.global_rows) global_sum += g.weighted;
    r.total_cost = pose_sum + global_sum;

    // The IK section stands apart from the costs: it adds nothing to total_cost, and an error it
    // reports is stored in r.ik while the rest of the report is still produced.
    r.ik = ik_report(m, poses, s, limits, ik_urdf);

    const auto v0 = to_vec(m0), v1 = to_vec(m);
    // These names and the field list below repeat the element order of to_vec by hand. A change to
    // that order must be made here too, or values would appear under the wrong names.
    static constexpr const char* tx_names[6] = {"emf_tx_pos.x", "emf_tx_pos.y", "emf_tx_pos.z",
                                                "emf_tx_rpy.roll", "emf_tx_rpy.pitch", "emf_tx_rpy.yaw"};
    static constexpr const char* finger_fields[11] = {
        ".meta_pos.x", ".meta_pos.z", ".bones.proximal", ".bones.middle", ".bones.distal", ".emf_rx_pos.x",
        ".emf_rx_pos.y", ".emf_rx_pos.z", ".emf_rx_rpy.roll", ".emf_rx_rpy.pitch", ".emf_rx_rpy.yaw"};
    for (std::size_t j = 0; j < kModelVecSize; ++j) {
        ModelParamRow row;
        if (j < 6) {
            row.name = tx_names[j];
            row.unit = j < 3 ? "mm" : "rad";
        } else {
            // After the 6 transmitter values come 11 per finger. Index 30 gives 24 / 11 = 2 and 24
            // % 11 = 2, so it is .bones.proximal of finger 2. Fields 0 to 7 are lengths in mm, 8
            // to 10 are angles.
            const std::size_t f = (j - 6) / 11, k = (j - 6) % 11;
            row.name = std::string(kFingerNames[f]) + finger_fields[k];
            row.unit = k < 8 ? "mm" : "rad";
        }
        row.initial = v0[j];
        row.fitted = v1[j];
        r.model_params.push_back(std::move(row));
    }
    return r;
}

// Turns the collected data into Markdown and changes nothing in it. Blank lines around headings
// and tables are part of the format, since many Markdown readers do not recognise a table that
// directly follows a paragraph.
std::string render_basic_report(const BasicReport& r) {
    std::string o;
    auto line = [&](const std::string& l) { o.append(l).append("\n"); };
    line("# 基础矫正报告");
    line("");
    line("| 字段 | 值 |");
    line("|------|------|");
    line("| Hand | `" + std::string(r.hand) + "` |");
    line("| Timestamp | " + r.timestamp + " |");
    line("");
    line("## Section 1: Weights & 适用关系");
    line("");
    line("### σ 值表（" + std::to_string(r.sigma_rows.size()) + " 项）");
    line("");
    line("| 字段名 | 单位 | σ 值 | 1/σ² | 用途 |");
    line("|--------|------|------|------|------|");
    for (const auto& s : r.sigma_rows) {
        // Angular values are printed in radians with degrees beside them, so 0.05 reads as 0.0500
        // (2.9°).
        const std::string sigma_text =
            s.unit == "rad" ? fixed_text(s.sigma, 4) + " (" + fixed_text(s.sigma * kDeg, 1) + "°)" : fixed_text(s.sigma, 4);
        line("| `" + std::string(s.name) + "` | " + std::string(s.unit) + " | " + sigma_text + " | " +
             fixed_text(1.0 / (s.sigma * s.sigma), 4) + " | " + std::string(s.usage) + " |");
    }
    line("");
    line("### Cost 配置开关");
    line("");
    line("| 字段名 | 当前值 | 含义 |");
    line("|--------|--------|------|");
    line(std::string("| `enable_legacy_skeleton_meta_ratio` | `") + (r.legacy_skeleton_ratio ? "true" : "false") +
         "` | 是否恢复旧的 meta_pos.x/z ÷ finger_length 比例项；默认关闭时 skeleton_ratio 为 20 维 |");
    line("");
    line("### Pose × Cost 适用关系矩阵");
    line("");
    line("| Cost 项 | palmFlat | pinchLoop_* | tableTop |");
    line("|---------|:--------:|:-----------:|:--------:|");
    // This matrix is fixed text and does not look at the report data. The rows for terms chosen by
    // pose name mirror the branches in build_basic_report, so a change there needs one here.
    static constexpr const char* applicability[8][4] = {
        {"FK pos / rot", "✅", "✅", "✅"},
        {"theta_ref penalty (ref = zeros)", "✅", "❌", "❌"},
        {"coplanar (tip y 离 XZ 面)", "✅", "❌", "❌"},
        {"orientation (tip Z 偏离)", "✅", "❌", "❌"},
        {"mcp_x_zero (PIP.x 对齐 meta.x)", "✅", "❌", "✅"},
        {"pinch_contact (tip-to-tip 距离)", "❌", "✅", "❌"},
        {"tabletop_theta ([+90°,0,0,0] 拉)", "❌", "❌", "✅"},
        {"hyperextension (反弓)", "✅", "✅", "✅"},
    };
    for (const auto& a : applicability)
        line(std::string("| ") + a[0] + " | " + a[1] + " | " + a[2] + " | " + a[3] + " |");
    line("");
    line("### 全局 cost 项（与 pose 无关）");
    line("");
    line("| Cost 名 | σ 字段 | 涉及参数 |");
    line("|---------|--------|----------|");
    // Listed in the order in which build_basic_report adds its global rows. The two terms that
    // depend on sigma_active are described here even when their rows are absent from the summary.
    static constexpr const char* globals[9][3] = {
        {"emf_rx_range (四指 RX pos+rot 正则)", "sigma_rx_pos / sigma_rx_rot", "fingers[1..5].emf_rx_pos / emf_rx_rpy"},
        {"emf_base_ratio (base→MCP/wrist 比率)", "sigma_emf_base_ratio", "emf_tx + meta_pos"},
        {"emf_base_abs (base→MCP/wrist 距离)", "sigma_emf_base_abs", "emf_tx + meta_pos"},
        {"emf_base_lateral (base.x 对称)", "sigma_emf_base_lateral", "emf_tx_pos.x + 4 指 meta.x"},
        {"emf_base_wrist (base→wrist XZ 距离)", "sigma_emf_base_wrist", "emf_tx_pos"},
        {"emf_tx_rpy 拉向 0 (整体)", "sigma_emf_tx_rpy", "emf_tx_rpy.{roll,pitch,yaw}"},
        {"emf_tx_pos.x 紧拉到 base", "sigma_emf_tx_pos_x", "emf_tx_pos.x"},
        {"emf_tx_pitch 紧拉到 base", "sigma_emf_tx_pitch", "emf_tx_rpy.pitch"},
        {"skeleton_ratio (默认 20 维比例正则)", "sigma_skeleton_ratio",
         "全部 bones；legacy 开关开启后包含 meta_pos.x/z（5 指）"},
    };
    for (const auto& g : globals) line(std::string("| ") + g[0] + " | `" + g[1] + "` | " + g[2] + " |");
    line("");

    line("## Section 2: Per-Pose Residual & Weighted Cost");
    line("");
    line("> 公式：加权 cost = (原始 residual)² / σ²；占比 = 该项加权 cost / 该 pose 总加权 cost。");
    line("");
    for (const auto& p : r.poses) {
        line("### Pose: `" + p.pose + "`");
        line("");
        line("**表 A：各 cost 项**");
        line("");
        line("| Cost 项 | 原始 residual | 加权 cost | 占比 |");
        line("|---------|--------------|----------|------|");
        for (const auto& t : p.terms)
            line("| " + std::string(t.label) + " | " + t.raw + " | " + fixed_text(t.weighted, 4) + " | " + fixed_text(t.share, 1) +
                 "% |");
        // The 100.0% is literal text and not the sum of the rounded shares above, which can differ
        // from it in the last digit.
        line("| **该 pose 合计** | — | **" + fixed_text(p.total, 4) + "** | **100.0%** |");
        line("");
        line("**表 B：FK pos / rot 按手指展开**");
        line("");
        line("| Finger | pos_err mm | rot_err deg | 该指加权 cost (pos / rot / sum) | 占该 pose FK 加权 cost % |");
        line("|--------|-----------|-------------|--------------------------------|------------------------|");
        for (const auto& f : p.fingers)
            line("| " + std::string(f.label) + " | " + fixed_text(f.pos_err, 2) + " | " + fixed_text(f.rot_err, 2) + " | " +
                 fixed_text(f.weighted_pos, 4) + " / " + fixed_text(f.weighted_rot, 4) + " / " +
                 fixed_text(f.weighted_pos + f.weighted_rot, 4) + " | " + fixed_text(f.share, 1) + "% |");
        line("");
    }
    line("### 全局汇总");
    line("");
    line("| 项 | 加权 cost | 占总 cost % |");
    line("|----|----------|------------|");
    for (const auto& p : r.poses)
        line("| pose: `" + p.pose + "` | " + fixed_text(p.total, 4) + " | " + fixed_text(share_of(p.total, r.total_cost), 1) + "% |");
    for (const auto& g : r.global_rows)
        line("| global: " + std::string(g.label) + " | " + fixed_text(g.weighted, 4) + " | " +
             fixed_text(share_of(g.weighted, r.total_cost), 1) + "% |");
    line("| **总和** | **" + fixed_text(r.total_cost, 4) + "** | **100.0%** |");
    line("");

    line("## Section 3: IK Report (用 IkApiSolver 跑各标定 pose)");
    line("");
    // ik_report returns its errors before it adds any pose, so an error and pose results never
    // appear together and one branch is enough.
    if (r.ik.error) {
        line("> **错误**：IK 子流程失败 —— " + *r.ik.error);
        line("");
    } else {
        for (const auto& p : r.ik.poses) {
            line("### Pose: `" + p.pose + "`");
            line("");
            line("| Finger | confidence [0,1] | IK pos_err mm | IK rot_err deg | hyperext | theta (deg) |");
            line("|--------|-----------------|--------------|---------------|----------|-------------|");
            for (const auto& f : p.fingers) {
                std::string angles;
                for (std::size_t i = 0; i < f.angles_deg.size(); ++i)
                    angles += (i ? ", " : "") + fixed_text(f.angles_deg[i], 1, true);
                line("| " + std::string(f.label) + " | " + fixed_text(f.confidence, 3) + " | " + fixed_text(f.pos_err, 2) + " | " +
                     fixed_text(f.rot_err, 2) + " | " + (f.hyperextended ? "yes" : "—") + " | [" + angles + "] |");
            }
            line("");
            line("**汇总**：avg_conf = " + fixed_text(p.mean_conf, 3) + "，min_conf = " + fixed_text(p.min_conf, 3) + "（`" +
                 std::string(p.min_label) + "`），avg_pos = " + fixed_text(p.mean_pos, 2) + " mm，avg_rot = " +
                 fixed_text(p.mean_rot, 2) + "°");
            line("");
        }
    }

    line("## Section 4: HandModel 决策变量优化前后对比 (61 维)");
    line("");
    line("> 顺序对齐 `HandModel::to_vec()` 内存布局：emf_tx (6) + 5 finger × 11。");
    line("> 单位：mm 用于位置 / 骨长，rad 用于旋转。`Δ = opt - init`。");
    line("");
    line("| 字段名 | 单位 | init | opt | Δ |");
    line("|--------|------|------|-----|---|");
    // The difference is computed from the unrounded values, so its last digit may not match the
    // two printed columns.
    for (const auto& p : r.model_params)
        line("| `" + p.name + "` | " + std::string(p.unit) + " | " + fixed_text(p.initial, 4) + " | " + fixed_text(p.fitted, 4) +
             " | " + fixed_text(p.fitted - p.initial, 4, true) + " |");
    line("");
    return o;
}

// Writes the report if TARSEL_REPORT_DIR names a directory, creating missing parts of the path.
// Failures to create the directory or the file end in one line of error output and a return, so
// the caller gets no status back.
void write_basic_report(const HandModel& initial, const HandModel& fitted, std::span<const PoseObservation> poses,
                        std::span<const std::vector<double>> thetas, const CostSigmas& sigmas,
                        const JointLimits& limits, std::string_view ik_urdf, const std::string& eval_urdf_path) {
    const char* dir = std::getenv("TARSEL_REPORT_DIR");
    // Leaving early here also saves the whole evaluation and the second IK solve when no report is
    // wanted.
    if (dir == nullptr || *dir == '\0') return;
    const BasicReport report = build_basic_report(initial, fitted, poses, thetas, sigmas, limits, ik_urdf, eval_urdf_path);
    const std::string text = render_basic_report(report);
    // 0755: the report is readable by others but only its owner may add files to the directory.
    std::error_code ec;
    const std::filesystem::path base(dir);
    std::filesystem::path cur;
    // Creates the directories from the top down: /a/b is tried as /, then /a, then /a/b. The
    // is_directory overload with ec does not throw, and a failed lookup simply counts as not a
    // directory.
    for (const auto& part : base) {
        cur /= part;
        if (std::filesystem::is_directory(cur, ec)) continue;
        // EEXIST is tolerated because another process may create the directory between the check
        // and this call.
        if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
            err_line("[tarsel] basic report write failed: " + std::string(std::strerror(errno)));
            return;
        }
    }
    // EEXIST is also returned when a plain file has the name, so the full path is checked once
    // more before anything is written into it.
    if (!std::filesystem::is_directory(base, ec)) {
        err_line("[tarsel] basic report write failed: " + std::string(std::strerror(ENOTDIR)));
        return;
    }
    // The name uses the hand and timestamp stored in the report, so it agrees with the header
    // inside the file even if the build took several seconds.
    const std::filesystem::path path = base / report_file_name(report.hand, report.timestamp);
    // Written beside its name and renamed into place: whatever lies at the name (a FIFO, a link, a
    // file of another report) is never opened, and a write that fails (a full disk) leaves nothing.
    auto file = detail::TempFile::create_beside(path.string());
    if (!file) {
        err_line("[tarsel] basic report write failed: " + file.error());
        return;
    }
    if (auto w = file->write_all(text); !w) {
        err_line("[tarsel] basic report write failed: " + w.error());
        return;
    }
    // The final name appears only after the full text has been written. The temporary file lies in
    // the same directory, which keeps the rename within one file system.
    if (auto m = file->move_to(path.string()); !m) {
        err_line("[tarsel] basic report write failed: " + m.error());
        return;
    }
    // A path may hold bytes that are not valid UTF-8, so it is converted before it joins the
    // message.
    err_line("[tarsel] basic report written: " + detail::utf8_lossy(path.string()));
}

}  // namespace tarsel
