// The calibrated hand URDF: the base hand document copied byte for byte, with only the origins
// and cylinder lengths that depend on the fitted geometry replaced.
#include <cmath>
#include <map>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include "tarsel/calibrate.hpp"
#include "tarsel/urdf.hpp"
#include "text_util.hpp"

namespace tarsel {

namespace {

// An empty optional here means build_patches has no new value for that attribute; both are handed
// to origin_element together with the original tag.
struct OriginPatch {
    std::optional<Vec3> xyz;
    std::optional<Vec3> rpy;
};

// The origin branch of the writer uses xyz and rpy, while the cylinder branch uses length, so one
// entry serves two tags inside the same visual.
struct VisualPatch {
    std::optional<Vec3> xyz;
    std::optional<Vec3> rpy;
    std::optional<double> length;
};

// Rotation taking +z onto the direction of v.
Mat3 z_onto(const Vec3& v) {
    // The vector must not be zero, since the division would give NaN. build_patches keeps to this
    // by skipping vectors shorter than 1e-12.
    const Vec3 d = v / v.norm();
    const Vec3 z = Vec3::UnitZ();
    const Vec3 c = z.cross(d);
    // The cross product of two unit vectors has length sin(angle), so this tests for a sine above
    // 2^-52; below that the axis is too short to normalise reliably. The clamp keeps a rounded dot
    // product inside the domain of acos. For d = (1, 0, 0) the axis is +y and the angle pi/2,
    // which turns +z onto +x.
    if (c.squaredNorm() > std::ldexp(1.0, -104))
        return Eigen::AngleAxisd(std::acos(std::clamp(z.dot(d), -1.0, 1.0)), c / c.norm()).toRotationMatrix();
    // With no usable axis the vectors are either opposite or aligned. A half turn about x takes +z
    // to -z, and the aligned case needs no rotation.
    if (z.dot(d) < 0) return Eigen::AngleAxisd(std::numbers::pi, Vec3::UnitX()).toRotationMatrix();
    return Mat3::Identity();
}

// Joints are found by name alone, visuals by the pair of enclosing link name and visual name.
struct Patches {
    std::map<std::string, OriginPatch, std::less<>> joints;
    std::map<std::pair<std::string, std::string>, VisualPatch, std::less<>> visuals;
};

// Collects every replacement before the document is scanned. Model lengths are in millimetres and
// URDF uses metres, hence the divisions by 1000; angles pass through unchanged.
Patches build_patches(const HandModel& m) {
    Patches p;
    const Vec3 zero = Vec3::Zero();
    p.joints["emf_tx_to_wrist"] = {m.emf_tx_pos / 1000.0, m.emf_tx_rpy};
    p.joints["thumb_metacarpal_fixed"] = {m.thumb.meta_pos / 1000.0, zero};
    // Only the rotation is set to zero here; the patch has no translation.
    p.joints["thumb_cmc_rot"] = {std::nullopt, zero};
    // Two tables are needed because the coil joints are named "index" where the other joints and
    // links say "index_finger". Both follow the index order of m.finger(), with the thumb at 0.
    static constexpr std::string_view prefixes[5] = {"thumb", "index_finger", "middle_finger", "ring_finger", "pinky"};
    static constexpr std::string_view coil_prefixes[5] = {"thumb", "index", "middle", "ring", "pinky"};
    for (std::size_t f = 0; f < kFingerCount; ++f) {
        const auto& g = m.finger(f);
        const std::string pre(prefixes[f]);
        // The thumb is left out because its entry above also forces a zero rotation, which this
        // assignment would overwrite.
        if (f > 0) p.joints[pre + "_metacarpal_fixed"] = {g.meta_pos / 1000.0, std::nullopt};
        const double bones[3] = {g.bones.proximal, g.bones.middle, g.bones.distal};
        const char* joints_thumb[3] = {"_mcp", "_ip", "_tip_fixed"};
        const char* joints_other[3] = {"_pip", "_dip", "_tip_fixed"};
        const char* links[3] = {"_proximal", "_middle", "_distal"};
        // Each bone runs along -z of its link, so the joint at its far end sits at -len and its
        // visual is centred at half that. A 40 mm bone gives a joint at z = -0.04 and a cylinder
        // of length 0.04 centred at z = -0.02.
        for (int b = 0; b < 3; ++b) {
            const double len = bones[b] / 1000.0;
            p.joints[pre + (f == 0 ? joints_thumb[b] : joints_other[b])] = {Vec3(0, 0, -len), std::nullopt};
            const std::string link = pre + links[b];
            p.visuals[{link, link + "_line"}] = {Vec3(0, 0, -len / 2), std::nullopt, len};
        }
        p.joints[std::string(coil_prefixes[f]) + "_rx_coil_fixed"] = {g.emf_rx_pos / 1000.0, g.emf_rx_rpy};
        const Vec3 v = g.meta_pos / 1000.0;
        // The palm cylinder joins the wrist origin to the metacarpal, so its centre is v / 2 and
        // its own z axis is turned onto v. A vector this short has no direction, so no patch is
        // made and the writer copies the original tags.
        if (v.norm() >= 1e-12)
            p.visuals[{"wrist", "wrist_palm_" + std::to_string(f)}] = {v / 2, rotation_to_rpy(z_onto(v)), v.norm()};
    }
    return p;
}

// Delimits the name in an end tag, so that "</link >" yields "link".
bool is_name_char(char c) { return !detail::is_xml_space(c) && c != '/' && c != '>' && c != '='; }

}  // namespace

// Scans the document once, appending everything to out unchanged except the self-closing origin
// and cylinder tags that have a patch. The stack checks nesting, and the first malformed construct
// ends the call with a byte offset into the base document.
std::expected<std::string, std::string> write_calibrated_urdf(const HandModel& model) {
    const Patches patches = build_patches(model);
    const std::string_view doc = base_hand_urdf();
    std::string out;
    out.reserve(doc.size() + 1024);
    std::vector<std::string> stack;
    // These hold the name attribute of the element the scan is inside. They are empty outside such
    // an element and also when it has no name, and in both cases no patch applies.
    std::optional<std::string> joint, link, visual;
    bool in_geometry = false;
    std::size_t i = 0;
    auto fail = [](const std::string& what, std::size_t at) {
        return std::unexpected("XML parse error: " + what + " at byte " + std::to_string(at));
    };
    while (i < doc.size()) {
        const std::size_t lt = doc.find('<', i);
        if (lt == std::string_view::npos) {
            out.append(doc.substr(i));
            break;
        }
        out.append(doc.substr(i, lt - i));
        // Copies from the current '<' through the closing mark and moves i past it. On failure
        // neither out nor i has changed.
        auto copy_until = [&](std::string_view close) -> bool {
            const std::size_t end = doc.find(close, lt);
            if (end == std::string_view::npos) return false;
            out.append(doc.substr(lt, end + close.size() - lt));
            i = end + close.size();
            return true;
        };
        const std::string_view rest = doc.substr(lt);
        if (rest.starts_with("<!--")) {
            if (!copy_until("-->")) return fail("unterminated comment", lt);
            continue;
        }
        if (rest.starts_with("<?")) {
            if (!copy_until("?>")) return fail("unterminated processing instruction", lt);
            continue;
        }
        if (rest.starts_with("<![CDATA[")) {
            if (!copy_until("]]>")) return fail("unterminated CDATA", lt);
            continue;
        }
        // This must follow the comment and CDATA tests, because "<!" is a prefix of both of their
        // openings.
        if (rest.starts_with("<!")) {
            if (!copy_until(">")) return fail("unterminated declaration", lt);
            continue;
        }
        // A tag: find its end outside quoted attribute values.
        std::size_t j = lt + 1;
        // A '>' is legal inside a quoted value, as in name="a>b", so only one outside quotes ends
        // the tag. The quote character is remembered because the other kind may appear inside the
        // value.
        char quote = 0;
        for (; j < doc.size(); ++j) {
            const char c = doc[j];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
        }
        if (j >= doc.size()) return fail("unterminated tag", lt);
        const std::string_view tag = doc.substr(lt, j + 1 - lt);
        i = j + 1;
        if (tag.starts_with("</")) {
            std::size_t k = 2;
            std::string name;
            while (k < tag.size() && is_name_char(tag[k])) name.push_back(tag[k++]);
            // The empty test comes first because back() on an empty vector is undefined.
            if (stack.empty() || stack.back() != name)
                return fail("end tag </" + name + "> does not match " +
                                (stack.empty() ? std::string("nothing") : "<" + stack.back() + ">"),
                            lt);
            stack.pop_back();
            if (name == "joint") joint.reset();
            if (name == "link") link.reset(), visual.reset();
            if (name == "visual") visual.reset();
            if (name == "geometry") in_geometry = false;
            out.append(tag);
            continue;
        }
        const auto element = parse_start_tag(tag);
        if (!element) return fail("malformed tag", lt);
        const bool empty = tag.size() >= 2 && tag[tag.size() - 2] == '/';
        const auto attr = [&](std::string_view key) -> std::optional<std::string> {
            if (const std::string* v = element->attribute(key)) return *v;
            return std::nullopt;
        };
        // Elements with content only update the context and are copied as they stand. Self-closing
        // ones have no end tag, so they must not be pushed on the stack.
        if (!empty) {
            stack.push_back(element->name);
            if (element->name == "joint") joint = attr("name");
            if (element->name == "link") link = attr("name");
            if (element->name == "visual") visual = attr("name");
            if (element->name == "geometry") in_geometry = true;
            out.append(tag);
            continue;
        }
        // An origin belongs to the joint when no visual is open, otherwise to the visual of the
        // current link. Without a matching patch it falls through to the plain copy at the end of
        // the loop.
        if (element->name == "origin") {
            if (joint && !visual) {
                if (auto it = patches.joints.find(*joint); it != patches.joints.end()) {
                    out.append(write_empty_element(origin_element(*element, it->second.xyz, it->second.rpy)));
                    continue;
                }
            } else if (link && visual) {
                if (auto it = patches.visuals.find(std::pair{*link, *visual}); it != patches.visuals.end()) {
                    out.append(write_empty_element(origin_element(*element, it->second.xyz, it->second.rpy)));
                    continue;
                }
            }
        } else if (element->name == "cylinder" && in_geometry && link && visual) {
            if (auto it = patches.visuals.find(std::pair{*link, *visual});
                it != patches.visuals.end() && it->second.length) {
                XmlElement cyl{"cylinder", {}};
                // The rebuilt tag has just these two attributes. The radius keeps its original
                // text, or becomes 0.003 if absent.
                cyl.attributes.emplace_back("radius", attr("radius").value_or("0.003"));
                cyl.attributes.emplace_back("length", format_number(*it->second.length));
                out.append(write_empty_element(cyl));
                continue;
            }
        }
        out.append(tag);
    }
    if (!stack.empty()) return std::unexpected("XML parse error: unclosed element <" + stack.back() + ">");
    // The check runs on the finished output, so it covers the copied text and the patched tags
    // alike.
    if (auto bad = detail::utf8_error(out)) return std::unexpected("UTF-8 error: " + *bad);
    return out;
}

}  // namespace tarsel
