/*
 * Judges one frame of coil poses against the geometric constraints of a calibration pose, and
 * turns the same measurements into feedback fields and JSON hints for the wearer. The fixed pose
 * table supplies the constraints; check_pose_constraints stops at the first one that fails, while
 * build_pose_diagnostics goes through the whole list. Both take their distances and angles from
 * the same helpers, so the verdict and the numbers shown agree. Each of the two dispatches on the
 * constraint type in its own visitor, so a new type has to be added to both. Ranges are written
 * for the left hand and mirrored only when they are evaluated.
 */
#include <charconv>
#include <cmath>
#include <set>

#include "kova/json/writer.hpp"
#include "kova/sdk/execute/calibrate.hpp"

namespace kova::sdk::calibrate {
namespace {

using client::LogLevel;
// Degrees per radian (180 / pi).
constexpr double kDeg = 57.29577951308232;

// Scalar last. The brace initialisers in unit and relative depend on this member order.
struct Quat { double x, y, z, w; };
// Degrees, for the rotation built as yaw about z times pitch about y times roll about x.
struct Rpy { float roll, pitch, yaw; };

// Scales the coil's orientation to length 1, which the matrix and axis formulas below rely on.
// Precondition: finite components (see frame_is_finite) that are not all zero, since the length is
// a divisor.
Quat unit(const core::schemas::EmfPose& p) {
    const auto& o = p.pose.orientation;
    Quat q{o.x, o.y, o.z, o.w};
    const double n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    return {q.x / n, q.y / n, q.z / n, q.w / n};
}

// Reads the angles out of the rotation matrix entries, named by row and column. Example: 90
// degrees about x has x = w = 0.7071, so r20 = 0, r21 = 1 and r22 = 0, which gives roll 90, pitch
// 0 and yaw 0.
Rpy rpy_of(const Quat& q) {
    const double x = q.x, y = q.y, z = q.z, w = q.w;
    const double r00 = w * w + x * x - y * y - z * z, r10 = 2 * (x * y + z * w), r20 = 2 * (x * z - y * w);
    const double r01 = 2 * (x * y - z * w), r02 = 2 * (x * z + y * w);
    const double r21 = 2 * (y * z + x * w), r22 = w * w - x * x - y * y + z * z;
    double roll, pitch, yaw;
    // Away from gimbal lock. Rounding can push r20 to 1 or slightly past it; those values go to
    // the branches below, so asin stays within its domain and the divisions by c avoid zero.
    if (std::abs(r20) < 1) {
        pitch = -std::asin(r20);
        // The cosine of the pitch, positive in this branch, so dividing by it leaves the quadrant
        // that atan2 picks unchanged.
        const double c = std::cos(std::asin(r20));
        roll = std::atan2(r21 / c, r22 / c);
        yaw = std::atan2(r10 / c, r00 / c);
    } else if (r20 <= -1) {
        // Pitch is +90 degrees: roll and yaw turn about the same axis and only their difference
        // can be measured. Yaw is set to 0 and roll takes all of it.
        roll = std::atan2(r01, r02), pitch = std::numbers::pi / 2, yaw = 0;
    } else {
        // Pitch is -90 degrees: here only the sum of roll and yaw is defined, and again roll takes
        // it with yaw at 0.
        roll = -std::atan2(r01, -r02), pitch = -std::numbers::pi / 2, yaw = 0;
    }
    return {float(roll * kDeg), float(pitch * kDeg), float(yaw * kDeg)};
}

// The rotation of b seen from a's frame. The conjugate is the inverse only for unit quaternions,
// so pass both through unit first. Equal inputs give the identity; swapping a and b gives the
// inverse rotation, whose angles differ, so the order in a constraint matters.
Quat relative(const Quat& a, const Quat& b) {  // conjugate(a) * b
    const double ax = -a.x, ay = -a.y, az = -a.z, aw = a.w;
    return {aw * b.x + ax * b.w + ay * b.z - az * b.y, aw * b.y - ax * b.z + ay * b.w + az * b.x,
            aw * b.z + ax * b.y - ay * b.x + az * b.w, aw * b.w - ax * b.x - ay * b.y - az * b.z};
}

// Direction of the coil's own z axis after rotation by a unit quaternion. Example: 90 degrees
// about x gives ty = -1.414, hence (0, -1, 0).
std::array<double, 3> z_axis(const Quat& q) {
    // v' = v + w t + u x t, t = 2 (u x v), v = (0, 0, 1)
    const double tx = 2 * q.y, ty = -2 * q.x, tz = 0;
    return {0 + q.w * tx + (q.y * tz - q.z * ty), 0 + q.w * ty + (q.z * tx - q.x * tz),
            1 + q.w * tz + (q.x * ty - q.y * tx)};
}

// Angle between the two coils' z axes, 0 to 180 degrees. Turning a coil about its own z axis does
// not change it.
float axis_angle(const Quat& a, const Quat& b) {
    const auto za = z_axis(a), zb = z_axis(b);
    // Rounding can make the dot product of two unit vectors slightly larger than 1, for which acos
    // returns NaN; hence the clamp.
    const double c = std::clamp(za[0] * zb[0] + za[1] * zb[1] + za[2] * zb[2], -1.0, 1.0);
    return float(std::acos(c) * kDeg);
}

// Converts a left-hand range for the right hand. The bounds are negated and also swapped, so that
// the lower one stays first: [-35, 40] becomes [-40, 35]. Callers apply it to roll and yaw but not
// to pitch, because a mirror across the x-z plane reverses turns about x and z and keeps those
// about y. An unset range stays unset.
OptRange mirrored(const OptRange& r, bool is_right) {
    if (!r || !is_right) return r;
    return Range{-r->second, -r->first};
}

// Both bounds belong to the range.
bool outside(float v, const Range& r) { return v < r.first || v > r.second; }

// Logs the reason at debug level and returns false, so a check can reject with a single return
// statement.
template <class... A>
bool fail(std::string_view fmt, A&&... args) {
    client::log(LogLevel::Debug, kPosesLog, fmt, args...);
    return false;
}

std::string fixed(float v, int digits) {
    // Large enough for the widest float at the digits used here: sign, 39 integer digits, point, 4
    // decimals and the terminator take 46 bytes.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, double(v));
    return buf;
}
std::string f1(float v) { return fixed(v, 1); }
std::string f4(float v) { return fixed(v, 4); }

// Tests roll, then pitch, then yaw, and reports only the first one outside. An unset range leaves
// its angle unconstrained. The caller passes ranges already mirrored, so the log shows the limits
// that were really applied.
bool check_rpy(std::string_view head, const Rpy& v, const OptRange& roll, const OptRange& pitch, const OptRange& yaw) {
    const std::array<std::tuple<std::string_view, float, const OptRange*>, 3> parts{
        {{"roll", v.roll, &roll}, {"pitch", v.pitch, &pitch}, {"yaw", v.yaw, &yaw}}};
    for (const auto& [name, value, range] : parts) {
        if (*range && outside(value, **range)) {
            return fail("{} {}={} not in [{}, {}]", head, name, f1(value), f1((*range)->first), f1((*range)->second));
        }
    }
    return true;
}

// The first of the fingers whose coil has no solved position: a default pose says nothing about
// where the finger is, so a check on it gives no verdict.
std::optional<std::size_t> unmeasured(const FramePoses& p, std::initializer_list<std::size_t> fingers) {
    // Indexes without a bounds check: callers compare the finger indices with the frame size
    // first.
    for (auto f : fingers)
        if (coil_unsolved(p[f])) return f;
    return std::nullopt;
}

// Gives the verdict for one constraint. Each branch keeps the same order: indices against the
// frame size, then whether the coils are measured, then the geometry. An index out of range or an
// unmeasured coil counts as a failure, so a pose cannot pass on missing data.
bool check_one(const PoseConstraint& c, const FramePoses& p, bool is_right) {
    const std::size_t n = p.size();
    return std::visit(
        [&](const auto& k) -> bool {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, FingertipDistance>) {
                if (k.a >= n || k.b >= n)
                    return fail("FingertipDistance: finger index out of range (a={}, b={}, len={})", k.a, k.b, n);
                if (auto f = unmeasured(p, {k.a, k.b})) return fail("FingertipDistance: finger {} not measured", *f);
                const float d = coil_distance(p, k.a, k.b);
                if (d > k.max)
                    return fail("FingertipDistance failed: fingers ({}, {}) dist={}m > max={}m", k.a, k.b, f4(d), f4(k.max));
                return true;
            } else if constexpr (std::is_same_v<K, OrientationRpy>) {
                // Every listed finger has to lie within the ranges; the first that does not ends
                // the check.
                for (auto f : k.fingers) {
                    if (f >= n) return fail("OrientationRpy: finger index out of range (finger={}, len={})", f, n);
                    if (coil_unsolved(p[f])) return fail("OrientationRpy: finger {} not measured", f);
                    const auto head = client::format("OrientationRpy failed: finger {}", f);
                    if (!check_rpy(head, rpy_of(unit(p[f])), mirrored(k.roll, is_right), k.pitch, mirrored(k.yaw, is_right)))
                        return false;
                }
                return true;
            } else if constexpr (std::is_same_v<K, RelativeOrientationRpy>) {
                if (k.a >= n || k.b >= n)
                    return fail("RelativeOrientationRpy: finger index out of range (a={}, b={}, len={})", k.a, k.b, n);
                if (auto f = unmeasured(p, {k.a, k.b})) return fail("RelativeOrientationRpy: finger {} not measured", *f);
                const auto head = client::format("RelativeOrientationRpy failed: ({}->{})", k.a, k.b);
                return check_rpy(head, rpy_of(relative(unit(p[k.a]), unit(p[k.b]))), mirrored(k.roll, is_right), k.pitch,
                                 mirrored(k.yaw, is_right));
            } else if constexpr (std::is_same_v<K, FingerAxisAngle>) {
                if (k.a >= n || k.b >= n)
                    return fail("FingerAxisAngle: finger index out of range (a={}, b={}, len={})", k.a, k.b, n);
                if (auto f = unmeasured(p, {k.a, k.b})) return fail("FingerAxisAngle: finger {} not measured", *f);
                const float ang = axis_angle(unit(p[k.a]), unit(p[k.b]));
                if (ang < k.min || ang > k.max)
                    return fail("FingerAxisAngle failed: ({}->{}) angle={} not in [{}, {}]", k.a, k.b, f1(ang), f1(k.min),
                                f1(k.max));
                return true;
            } else {
                // Takes whatever type the branches above did not name, so another alternative in
                // the variant would end up here. The axis indexes a three-element position, hence
                // the limit of 2.
                if (k.axis > 2 || k.finger >= n)
                    return fail("PositionRange: index out of range (finger={}, axis={}, len={})", k.finger, k.axis, n);
                if (coil_unsolved(p[k.finger])) return fail("PositionRange: finger {} not measured", k.finger);
                const float v = p[k.finger].pose.position[k.axis];
                if (v < k.min || v > k.max)
                    return fail("PositionRange failed: finger {} axis {} val={} not in [{}, {}]", k.finger, k.axis, f4(v),
                                f4(k.min), f4(k.max));
                return true;
            }
        },
        c);
}

std::string number(float v) {
    std::string out;
    json::write_f32(out, v);
    return out;
}

std::string json_string(std::string_view s) {
    std::string out;
    json::write_string(out, s);
    return out;
}

// What the diagnostics build up together: the feedback with its flat fields, and the finished JSON
// objects that are joined into one array at the end.
struct Diag {
    ExecuteFeedback f;
    std::vector<std::string> entries;
};

// Reports three angles against their ranges. The flat fields are written even for an angle without
// a range, but only if the caller asks for them; the JSON entry needs a range. Each hint pair
// holds the text for a value below the range, then the one for above.
void rpy_diag(Diag& d, std::string_view field_prefix, std::array<std::string_view, 3> labels, std::string_view finger,
              std::optional<std::string_view> finger_b, const Rpy& v, const std::array<OptRange, 3>& ranges,
              const std::array<std::array<std::string_view, 2>, 3>& hints, bool fields) {
    const std::array<std::string_view, 3> names{"roll", "pitch", "yaw"};
    const std::array<float, 3> values{v.roll, v.pitch, v.yaw};
    for (std::size_t i = 0; i < 3; ++i) {
        if (fields) d.f = execute_feedback_with_range(std::move(d.f), client::format("{}{}", field_prefix, names[i]),
                                                      values[i], ranges[i]);
        if (!ranges[i]) continue;
        d.entries.push_back(diag_entry_json(labels[i], finger, finger_b, values[i], ranges[i]->first, ranges[i]->second,
                                            "deg", hints[i][0], hints[i][1]));
    }
}

}  // namespace

// Straight-line distance in metres between two coils. Both indices must be below the frame size.
float coil_distance(const FramePoses& p, std::size_t a, std::size_t b) {
    const auto& pa = p[a].pose.position;
    const auto& pb = p[b].pose.position;
    const float dx = pa[0] - pb[0], dy = pa[1] - pb[1], dz = pa[2] - pb[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// The names follow the coil order in a frame, the same indices the constraints use: {0, 4} is
// thumb and pinky.
std::string_view finger_name(std::size_t index) {
    static constexpr std::array<std::string_view, 5> kNames{"thumb", "index", "middle", "ring", "pinky"};
    return index < kNames.size() ? kNames[index] : "unknown";
}

// The fixed pose table, built on first use. Its order is the order select_required_poses returns,
// and that function hands out pointers into it, so the vector must stay unmodified. Distances are
// in metres and angles in degrees, for the left hand: the roll of -135 to -45 for bent fingers is
// checked as 45 to 135 on a right hand.
const std::vector<CalibrationPose>& calibration_poses() {
    static const std::vector<CalibrationPose> kPoses{
        {"thumb_to_index_dip", "Thumb vertically pressing index finger DIP base",
         {FingertipDistance{0, 1, 0.055f}, FingerAxisAngle{0, 1, 50.0f, 95.0f}}},
        {"index_to_thumb_emf", "Index finger vertically pointing to thumb EMF side", {FingertipDistance{0, 1, 0.04f}}},
        {"pinch_index", "Index fingertip pinching thumb", {FingertipDistance{0, 1, 0.05f}}},
        {"pinch_middle", "Middle fingertip pinching thumb", {FingertipDistance{0, 2, 0.05f}}},
        {"pinch_ring", "Ring fingertip pinching thumb", {FingertipDistance{0, 3, 0.05f}}},
        {"pinch_pinky", "Pinky fingertip pinching thumb", {FingertipDistance{0, 4, 0.05f}}},
        {"four_finger_bend_90", "Four fingers bent 90 degrees",
         {OrientationRpy{{1, 2, 3, 4}, Range{-135.0f, -45.0f}, Range{-38.0f, 50.0f}, Range{-35.0f, 40.0f}}}},
        {"flat_open", "Fingers together, hand flat",
         {OrientationRpy{{1, 2, 3, 4}, Range{-40.0f, 35.0f}, Range{-30.0f, 40.0f}, Range{-30.0f, 50.0f}}}},
    };
    return kPoses;
}

// Returns the requested poses in table order, not request order, and each once even if it is named
// twice. Asking for flat_open and then pinch_index gives pinch_index first. Unknown names are
// dropped silently here; missing_required_poses finds them.
std::vector<const CalibrationPose*> select_required_poses(std::span<const std::string_view> required) {
    const std::set<std::string_view> want(required.begin(), required.end());
    std::vector<const CalibrationPose*> out;
    for (const auto& p : calibration_poses())
        if (want.contains(p.name)) out.push_back(&p);
    return out;
}

// Keeps the order and the repeats of the request. The returned views refer to the caller's
// strings, which must outlive the result.
std::vector<std::string_view> missing_required_poses(std::span<const std::string_view> required) {
    std::vector<std::string_view> out;
    for (auto r : required) {
        if (std::ranges::none_of(calibration_poses(), [&](const CalibrationPose& p) { return p.name == r; }))
            out.push_back(r);
    }
    return out;
}

// Coil positions are relative to the glove's transmitter, a hand's length or so away.
constexpr float kMaxCoilDistance = 10.0f;  // m

// Looks at confidence and position only, not at the orientation; all_coils_measured adds that.
bool coil_unsolved(const core::schemas::EmfPose& c) {
    // Negated rather than written as <= 0, so that a NaN confidence also counts as unsolved.
    if (!(c.confidence > 0.0f)) return true;
    // NaN and infinity fail this comparison too. The limit holds per axis, not for the distance:
    // (9, 9, 9) passes although it is 15.6 m out.
    return !std::ranges::all_of(c.pose.position, [](float v) { return std::abs(v) <= kMaxCoilDistance; });
}

// Covers position and orientation, not confidence. A frame without coils counts as finite.
bool frame_is_finite(const FramePoses& poses) {
    for (const auto& p : poses) {
        const auto& o = p.pose.orientation;
        for (float v : {p.pose.position[0], p.pose.position[1], p.pose.position[2], o.x, o.y, o.z, o.w})
            if (!std::isfinite(v)) return false;
    }
    return true;
}

bool all_coils_measured(const FramePoses& poses) {
    return frame_is_finite(poses) && std::ranges::none_of(poses, coil_unsolved);
}

// All constraints must hold. It stops at the first failure, so the debug log names one reason per
// frame; an empty list passes.
bool check_pose_constraints(std::span<const PoseConstraint> constraints, const FramePoses& poses, bool is_right) {
    for (const auto& c : constraints)
        if (!check_one(c, poses, is_right)) return false;
    return true;
}

// One measurement as a JSON object with its keys in byte order. The error is the distance to the
// violated bound and is never negative, and the hint follows the side: 60 against [-40, 35] gives
// error 25 and hint_above. Inside the range the error is 0 and the hint empty.
std::string diag_entry_json(std::string_view label, std::string_view finger, std::optional<std::string_view> finger_b,
                            float value, std::optional<float> min, float max, std::string_view unit,
                            std::string_view hint_below, std::string_view hint_above) {
    float error = 0.0f;
    std::string_view hint;
    if (min && value < *min) error = *min - value, hint = hint_below;
    else if (value > max) error = value - max, hint = hint_above;
    std::string out = "{\"error\":" + number(error) + ",\"finger\":" + json_string(finger) +
                      ",\"finger_b\":" + (finger_b ? json_string(*finger_b) : std::string("null")) +
                      ",\"hint\":" + json_string(hint) + ",\"label\":" + json_string(label) + ",\"max\":" + number(max);
    // A missing lower bound leaves the key out, whereas a missing second finger is written as
    // null.
    if (min) out += ",\"min\":" + number(*min);
    out += ",\"unit\":" + json_string(unit) + ",\"value\":" + number(value) + "}";
    return out;
}

// The two spans are indexed by coil: seconds since the coil was last measured, and the share of
// recent frames without it. Either may be shorter than the frame; absent entries count as 0.
ExecuteFeedback build_pose_diagnostics(ExecuteFeedback f, std::span<const PoseConstraint> constraints,
                                       const FramePoses& p, bool is_right, std::span<const float> unmeasured_s,
                                       std::span<const float> unmeasured_share) {
    Diag d{std::move(f), {}};
    const std::size_t n = p.size();
    auto share = [&](std::size_t i) { return i < unmeasured_share.size() ? unmeasured_share[i] : 0.0f; };
    auto flaky = [&](std::size_t i) { return share(i) > kCoilUnmeasuredShare; };
    // A coil named as not measured: no check that needs it says anything.
    auto named = [&](std::initializer_list<std::size_t> coils) {
        // Reads the coils directly, so callers must test the indices against n earlier in the same
        // condition.
        return std::ranges::any_of(coils, [&](std::size_t i) { return coil_unsolved(p[i]) || flaky(i); });
    };
    // First what no movement of the wearer mends: a coil the glove does not measure, in this
    // frame (for how long) or in many recent ones (in what share).
    for (std::size_t i = 0; i < n; ++i) {
        const float gap = i < unmeasured_s.size() ? unmeasured_s[i] : 0.0f;
        const auto name = finger_name(i);
        // Chooses one entry per coil. An unsolved coil is reported by its gap in seconds, unless
        // the gap is 0 and the coil is also flaky; then, as for a flaky coil that is solved right
        // now, the share is reported.
        if (coil_unsolved(p[i]) && (gap > 0.0f || !flaky(i))) {
            // With a maximum of 0 and no minimum, the whole gap is the error: 1.5 s gives error
            // 1.5 and selects the hint for above, which is why the one for below is empty.
            d.entries.push_back(diag_entry_json(
                "Coil not measured", name, std::nullopt, gap, std::nullopt, 0.0f, "s", "",
                client::format("the {} coil is not measured (no position solved): check the glove's {} coil and its cable", name,
                               name)));
        } else if (flaky(i)) {
            // The share is a fraction: 0.25 is reported as 25. Only the hint text is rounded to a
            // whole percent.
            const float percent = 100.0f * share(i);
            d.entries.push_back(diag_entry_json(
                "Coil not measured", name, std::nullopt, percent, std::nullopt, 100.0f * kCoilUnmeasuredShare, "%", "",
                client::format("the {} coil is not measured in {}% of the frames: check the glove's {} coil and its cable", name,
                               std::lround(percent), name)));
        }
    }
    // Unlike the pass or fail check, this does not stop at a failure, and constraints that are met
    // are listed too, with error 0. Those with an index out of range or a coil named above are
    // skipped.
    for (const auto& c : constraints) {
        std::visit(
            [&](const auto& k) {
                using K = std::decay_t<decltype(k)>;
                if constexpr (std::is_same_v<K, FingertipDistance>) {
                    if (k.a >= n || k.b >= n || named({k.a, k.b})) return;
                    const float dist = coil_distance(p, k.a, k.b);
                    // Only the excess counts: 0.07 m against a maximum of 0.05 m gives 0.02, and
                    // anything closer gives 0.
                    const float err = dist - k.max > 0 ? dist - k.max : 0.0f;
                    d.f = execute_feedback_with_f32(std::move(d.f), "diag_dist", dist);
                    d.f = execute_feedback_with_f32(std::move(d.f), "diag_dist_max", k.max);
                    d.f = execute_feedback_with_f32(std::move(d.f), "diag_dist_error", err);
                    // Always hinted: the two tips can only come closer.
                    d.entries.push_back("{\"error\":" + number(err) + ",\"finger\":" + json_string(finger_name(k.a)) +
                                        ",\"finger_b\":" + json_string(finger_name(k.b)) +
                                        ",\"hint\":\"move the two fingertips closer\",\"label\":\"Fingertip distance\","
                                        "\"max\":" + number(k.max) + ",\"unit\":\"m\",\"value\":" + number(dist) + "}");
                } else if constexpr (std::is_same_v<K, OrientationRpy>) {
                    const std::array<OptRange, 3> ranges{mirrored(k.roll, is_right), k.pitch, mirrored(k.yaw, is_right)};
                    // Only the first finger of the list fills the flat fields, as their names
                    // carry no finger. If that one is skipped the flag is still cleared, so
                    // another finger's angles do not appear in its place.
                    bool first = true;
                    for (auto fi : k.fingers) {
                        if (fi >= n || named({fi})) { first = false; continue; }
                        rpy_diag(d, "diag_", {"Roll", "Pitch", "Yaw"}, finger_name(fi), std::nullopt, rpy_of(unit(p[fi])),
                                 ranges,
                                 {{{"rotate to increase roll", "rotate to decrease roll"},
                                   {"rotate to increase pitch", "rotate to decrease pitch"},
                                   {"rotate to increase yaw", "rotate to decrease yaw"}}},
                                 first);
                        first = false;
                    }
                } else if constexpr (std::is_same_v<K, RelativeOrientationRpy>) {
                    if (k.a >= n || k.b >= n || named({k.a, k.b})) return;
                    const std::array<OptRange, 3> ranges{mirrored(k.roll, is_right), k.pitch, mirrored(k.yaw, is_right)};
                    rpy_diag(d, "diag_rel_", {"Relative roll", "Relative pitch", "Relative yaw"}, finger_name(k.a),
                             finger_name(k.b), rpy_of(relative(unit(p[k.a]), unit(p[k.b]))), ranges,
                             {{{"increase relative roll", "decrease relative roll"},
                               {"increase relative pitch", "decrease relative pitch"},
                               {"increase relative yaw", "decrease relative yaw"}}},
                             true);
                } else if constexpr (std::is_same_v<K, FingerAxisAngle>) {
                    if (k.a >= n || k.b >= n || named({k.a, k.b})) return;
                    const float ang = axis_angle(unit(p[k.a]), unit(p[k.b]));
                    d.f = execute_feedback_with_range(std::move(d.f), "diag_axis_angle", ang, Range{k.min, k.max});
                    d.entries.push_back(diag_entry_json("Finger axis angle", finger_name(k.a), finger_name(k.b), ang, k.min,
                                                        k.max, "deg", "open the angle", "reduce the angle"));
                } else {
                    if (k.axis > 2 || k.finger >= n || named({k.finger})) return;
                    const float v = p[k.finger].pose.position[k.axis];
                    static constexpr std::array<std::string_view, 3> kLabels{"Position X", "Position Y", "Position Z"};
                    d.f = execute_feedback_with_range(std::move(d.f), "diag_position_val", v, Range{k.min, k.max});
                    d.entries.push_back(diag_entry_json(kLabels[k.axis], finger_name(k.finger), std::nullopt, v, k.min,
                                                        k.max, "m", "increase position", "decrease position"));
                }
            },
            c);
    }
    // Without entries the field is left out rather than sent as an empty array.
    if (!d.entries.empty()) {
        std::string json = "[";
        for (std::size_t i = 0; i < d.entries.size(); ++i) json += (i ? "," : "") + d.entries[i];
        d.f = execute_feedback_with_str(std::move(d.f), "diag_metrics_json", json + "]");
    }
    // The move is needed: a member of a local object is not moved implicitly on return, so it
    // would be copied.
    return std::move(d.f);
}

}  // namespace kova::sdk::calibrate
