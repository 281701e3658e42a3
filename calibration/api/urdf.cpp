/*
 * Turns URDF or xacro text into a kinematic model of a hand, and edits URDF text. Text must pass
 * the limits measured by xml_shape before parse_urdf hands it to urdfdom; build_tree then flattens
 * the joints into one node array, and build_chain adds the finger chains, tip nodes and wrist
 * pose. Rerooting parses the text only for the joint's numbers, then cuts and reorders blocks of
 * the original text, so everything outside those blocks keeps its bytes. World poses are cached in
 * the model and recomputed after set_angles marks them stale.
 */
#include "tarsel/urdf.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include <Eigen/Geometry>
#include <console_bridge/console.h>
#include <urdf_parser/urdf_parser.h>

#include "text_util.hpp"

// POSIX leaves this declaration to the program. run_command passes it on so that the child
// inherits this process's environment, PATH and ROS settings included.
extern char** environ;

namespace tarsel {

// ---------------------------------------------------------------- numbers

std::string format_number(double value) {
    char buf[512];
    // Adding 0.0 turns negative zero into plain zero, so it prints without a minus sign. The
    // largest double has 309 digits before the point, so with sign, point and ten decimals the
    // text fits the buffer.
    std::snprintf(buf, sizeof buf, "%.10f", value + 0.0);
    return buf;
}

std::string format_triple(const Vec3& v) {
    return format_number(v.x()) + " " + format_number(v.y()) + " " + format_number(v.z());
}

// ---------------------------------------------------------------- text blocks

std::optional<std::pair<std::size_t, std::size_t>> find_xml_block(std::string_view text, std::string_view tag,
                                                                   std::string_view name) {
    // The match is on text, not on parsed XML: name must be the first attribute, after exactly one
    // space and in double quotes. The closing quote in the needle keeps "wrist" from matching
    // "wrist_2".
    std::string needle = "<";
    needle.append(tag).append(" name=\"").append(name).append("\"");
    const std::size_t p = text.find(needle);
    if (p == std::string_view::npos) return std::nullopt;
    const std::size_t nl = text.rfind('\n', p);
    // The block begins at the start of its line so that the indentation goes with it. For "a\n
    // <link name="w"/>\nb" the tag is at 4, start is 2, the '>' is at 19 and end becomes 21, just
    // past the newline.
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    const std::size_t after = p + needle.size();
    const std::size_t g = text.find('>', after);
    if (g == std::string_view::npos) return std::nullopt;
    std::string_view inner = text.substr(after, g - after);
    while (!inner.empty() && detail::is_xml_space(inner.back())) inner.remove_suffix(1);
    std::size_t end;
    // A self-closing element has no closing tag; searching for one would run on into a later
    // element. The second test also accepts white space between '/' and '>'.
    if ((g > 0 && text[g - 1] == '/') || (!inner.empty() && inner.back() == '/')) {
        end = g + 1;
    } else {
        std::string closing = "</";
        closing.append(tag).append(">");
        const std::size_t c = text.find(closing, p);
        if (c == std::string_view::npos) return std::nullopt;
        end = c + closing.size();
    }
    // Taking the line's newline along means that cutting the block leaves no blank line, and that
    // blocks can be joined again without adding separators.
    if (end < text.size() && text[end] == '\n') ++end;
    return std::pair{start, end};
}

// ---------------------------------------------------------------- URDF parsing

namespace {

// Points at the message buffer of the parse running on this thread, and is null outside
// parse_urdf. Being per thread, it lets parallel parses share one process-wide handler without
// mixing their messages.
thread_local std::string* tl_parser_messages = nullptr;

// urdfdom reports its reasons through console_bridge; keep them off the console and hand them
// to the thread that is parsing.
class CaptureHandler final : public console_bridge::OutputHandler {
public:
    // Errors logged on a thread that is not inside parse_urdf are dropped. Several errors from one
    // parse are joined as "first; second".
    void log(const std::string& text, console_bridge::LogLevel level, const char*, int) override {
        if (level < console_bridge::CONSOLE_BRIDGE_LOG_ERROR || tl_parser_messages == nullptr) return;
        if (!tl_parser_messages->empty()) tl_parser_messages->append("; ");
        tl_parser_messages->append(text);
    }
};

// The handler and log level are global to console_bridge, so they are set once for the process.
// The handler is static because console_bridge keeps using the pointer after this function has
// returned.
void install_capture_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        static CaptureHandler handler;
        console_bridge::useOutputHandler(&handler);
        console_bridge::setLogLevel(console_bridge::CONSOLE_BRIDGE_LOG_ERROR);
    });
}

// The XML parser recurses once per nesting level; a hostile document tens of thousands of levels
// deep would overflow the stack of whatever thread parses it. Real hand URDFs nest a few levels.
constexpr std::size_t kMaxXmlDepth = 256;
// It also looks each attribute up among those of its element before adding it, so one element of
// many attributes costs their square (200,000: minutes). Real URDF elements have a handful.
constexpr std::size_t kMaxXmlAttributes = 256;

struct XmlShape {
    std::size_t depth = 0;       // deepest element nesting
    std::size_t attributes = 0;  // most attributes of one element
    bool internal_subset = false;  // a document type declaration with declarations of its own
};

// The shape of the text, stopping early once past a limit. Skips comments, CDATA, processing
// instructions and declarations, and quoted attribute values inside tags.
XmlShape xml_shape(std::string_view s) {
    XmlShape shape;
    std::size_t depth = 0, i = 0;
    // An unterminated construct moves i to the end of the text, which ends the outer loop.
    const auto skip_past = [&](std::string_view end) {
        const auto p = s.find(end, i);
        i = p == std::string_view::npos ? s.size() : p + end.size();
    };
    while ((i = s.find('<', i)) != std::string_view::npos) {
        const std::string_view rest = s.substr(i);
        if (rest.starts_with("<!--")) {
            skip_past("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            skip_past("]]>");
        } else if (rest.starts_with("<?")) {
            skip_past("?>");
        } else if (rest.starts_with("<!")) {
            if (rest.starts_with("<!DOCTYPE")) {
                // Its external identifier may quote a '[' or a '>'.
                char quote = 0;
                // The scan starts behind the nine characters of "<!DOCTYPE". A '[' counts only
                // outside quotes, and a '>' outside quotes ends the declaration.
                for (std::size_t j = 9; j < rest.size() && (quote || rest[j] != '>'); ++j) {
                    if (quote) quote = rest[j] == quote ? 0 : quote;
                    else if (rest[j] == '"' || rest[j] == '\'') quote = rest[j];
                    else if (rest[j] == '[') { shape.internal_subset = true; break; }
                }
            }
            skip_past(">");
        } else if (rest.starts_with("</")) {
            // The guard keeps a stray closing tag from wrapping the unsigned counter round to a
            // huge depth.
            if (depth > 0) --depth;
            skip_past(">");
        } else {
            // last holds the final character outside quotes that is not white space, so <a b="/">
            // is not taken for a self-closing element, while <a b="x" / > is.
            char quote = 0, last = 0;
            std::size_t attributes = 0;
            for (++i; i < s.size(); ++i) {
                const char c = s[i];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                } else if (!detail::is_xml_space(c)) {
                    // Each '=' outside quotes counts as one attribute. The comparison raises the
                    // recorded maximum first and tests that new maximum against the limit, so the
                    // scan stops at the 257th attribute.
                    if (c == '=' && ++attributes > shape.attributes &&
                        (shape.attributes = attributes) > kMaxXmlAttributes)
                        return shape;
                    last = c;
                }
            }
            if (i < s.size()) ++i;
            // Self-closing elements do not add to the depth: <a><b/></a> has depth 1. As with
            // attributes, the limit is tested only when a new maximum is set.
            if (last != '/' && ++depth > shape.depth && (shape.depth = depth) > kMaxXmlDepth) return shape;
        }
    }
    return shape;
}

// The shape must be checked before urdf::parseURDF is called, since the limits exist to keep that
// call's stack and time bounded. Success depends on the model alone: errors logged during a parse
// that still yields a model are discarded.
std::expected<urdf::ModelInterfaceSharedPtr, std::string> parse_urdf(std::string_view text) {
    const XmlShape shape = xml_shape(text);
    if (shape.depth > kMaxXmlDepth)
        return std::unexpected("XML elements nested deeper than " + std::to_string(kMaxXmlDepth) + " levels");
    if (shape.attributes > kMaxXmlAttributes)
        return std::unexpected("an XML element with more than " + std::to_string(kMaxXmlAttributes) + " attributes");
    install_capture_handler();
    std::string messages;
    // The handler must be installed and this pointer set before parsing, or the reasons for a
    // failure are lost. It refers to a local string, so it is cleared again before the function
    // returns.
    tl_parser_messages = &messages;
    urdf::ModelInterfaceSharedPtr model;
    try {
        model = urdf::parseURDF(std::string(text));
    } catch (const std::exception& e) {
        if (!messages.empty()) messages.append("; ");
        messages.append(e.what());
    }
    tl_parser_messages = nullptr;
    // An internal subset is not refused on its own. It only changes the explanation once the
    // parser has failed, with the parser's own reason in brackets.
    if (!model && shape.internal_subset)
        return std::unexpected("its document type declares an internal subset ([...]), which this URDF reader does not "
                               "read; remove it (" + (messages.empty() ? std::string("the parser rejected the document") : messages) + ")");
    if (!model) return std::unexpected(messages.empty() ? std::string("URDF parser rejected the document") : messages);
    return model;
}

Transform pose_transform(const urdf::Pose& pose) {
    // Eigen's constructor takes w first, although it stores the coefficients as x, y, z, w.
    const Eigen::Quaterniond q(pose.rotation.w, pose.rotation.x, pose.rotation.y, pose.rotation.z);
    return {q.toRotationMatrix(), Vec3(pose.position.x, pose.position.y, pose.position.z)};
}

}  // namespace

// The meaning of extra depends on the kind: the expected form for MissingJoint, the XML tag for
// BlockNotFound. For Parse the parser's reason is kept in the error's last field and is not part
// of this text.
std::string RerootError::message() const {
    switch (kind) {
        case Kind::Parse:
            return "URDF parse failed";
        case Kind::MissingJoint:
            return "missing expected joint '" + name + "' \u2014 input URDF is not in " + extra + " form";
        case Kind::BlockNotFound:
            return "XML block boundary not found for " + extra + " '" + name + "'";
    }
    return {};
}

// Reverses one joint: link_b becomes the parent and link_a the child, joined by a new fixed joint
// with the inverse origin. The joint's existence and the three text blocks are checked, but not
// that the joint connects these links, so the caller must pass its parent as link_a and its child
// as link_b.
std::expected<std::string, RerootError> reroot_urdf(std::string_view text, std::string_view joint,
                                                    std::string_view link_a, std::string_view link_b,
                                                    std::string_view new_joint, std::string_view form,
                                                    std::optional<std::string_view> rename_a,
                                                    std::optional<std::string_view> rename_b) {
    auto model = parse_urdf(text);
    if (!model) return std::unexpected(RerootError{RerootError::Kind::Parse, {}, {}, model.error()});
    auto j = (*model)->getJoint(std::string(joint));
    if (!j) return std::unexpected(RerootError{RerootError::Kind::MissingJoint, std::string(joint), std::string(form), {}});

    const urdf::Pose& o = j->parent_to_joint_origin_transform;
    const Eigen::Quaterniond conj =
        Eigen::Quaterniond(o.rotation.w, o.rotation.x, o.rotation.y, o.rotation.z).conjugate();
    // The inverse of a pose (R, p) is (R^T, -R^T p), and the conjugate of a unit quaternion is its
    // inverse. With p = (1, 0, 0) and a yaw of 90 degrees, t_inv is (0, 1, 0).
    const Vec3 t_inv = conj * Vec3(-o.position.x, -o.position.y, -o.position.z);
    const Vec3 rpy_inv = rotation_to_rpy(conj.toRotationMatrix());

    struct Block {
        std::size_t start, end;
    };
    // The offsets refer to the unmodified input, so all three blocks are located before anything
    // is cut.
    auto find = [&](std::string_view tag, std::string_view name) -> std::expected<Block, RerootError> {
        auto b = find_xml_block(text, tag, name);
        if (!b) return std::unexpected(RerootError{RerootError::Kind::BlockNotFound, std::string(name), std::string(tag), {}});
        return Block{b->first, b->second};
    };
    auto ba = find("link", link_a);
    if (!ba) return std::unexpected(ba.error());
    auto bj = find("joint", joint);
    if (!bj) return std::unexpected(bj.error());
    auto bb = find("link", link_b);
    if (!bb) return std::unexpected(bb.error());

    // Works on a copy of the block and changes the name in the link's start tag only; references
    // to the link elsewhere in the document are left alone.
    auto renamed = [&](const Block& b, std::string_view old_name, std::optional<std::string_view> new_name) {
        std::string block(text.substr(b.start, b.end - b.start));
        if (new_name && *new_name != old_name) {
            const std::string from = "<link name=\"" + std::string(old_name) + "\"";
            const std::string to = "<link name=\"" + std::string(*new_name) + "\"";
            block = detail::replace_all(block, from, to);
        }
        return block;
    };
    const std::string block_a = renamed(*ba, link_a, rename_a);
    const std::string block_b = renamed(*bb, link_b, rename_b);
    const std::string_view new_a = rename_a ? *rename_a : link_a;
    const std::string_view new_b = rename_b ? *rename_b : link_b;

    std::string joint_text;
    joint_text.append("  <joint name=\"").append(new_joint).append("\" type=\"fixed\">\n");
    joint_text.append("    <parent link=\"").append(new_b).append("\" />\n");
    joint_text.append("    <child link=\"").append(new_a).append("\" />\n");
    joint_text.append("    <origin xyz=\"")
        .append(format_triple(t_inv + Vec3::Zero()))
        .append("\" rpy=\"")
        .append(format_triple(rpy_inv))
        .append("\"/>\n");
    joint_text.append("  </joint>\n");

    std::array<Block, 3> blocks = {*ba, *bj, *bb};
    // Sorted from last to first so that erasing one block does not shift the offsets of those
    // still to be erased. The final entry is the earliest block, and its start is still valid as
    // the insertion point after all three cuts.
    std::sort(blocks.begin(), blocks.end(), [](const Block& x, const Block& y) { return x.start > y.start; });
    std::string out(text);
    for (const Block& b : blocks) out.erase(b.start, b.end - b.start);
    out.insert(blocks.back().start, block_b + joint_text + block_a);
    return out;
}

// Inverse of reroot_to_emf_tx in structure: the link emf_tx becomes emf_tx_base and hangs from
// wrist. The result contains the joint emf_tx_base_fixed, which the other direction looks for.
std::expected<std::string, RerootError> reroot_to_wrist_base(std::string_view text) {
    return reroot_urdf(text, "emf_tx_to_wrist", "emf_tx", "wrist", "emf_tx_base_fixed", "tx-base",
                       std::string_view("emf_tx_base"), std::nullopt);
}

// Looks for the joint that reroot_to_wrist_base writes, and gives the link and the joint their
// former names back. Text in the other form is refused with MissingJoint.
std::expected<std::string, RerootError> reroot_to_emf_tx(std::string_view text) {
    return reroot_urdf(text, "emf_tx_base_fixed", "wrist", "emf_tx_base", "emf_tx_to_wrist", "wrist-base",
                       std::nullopt, std::string_view("emf_tx"));
}

// ---------------------------------------------------------------- origin elements

const std::string* XmlElement::attribute(std::string_view key) const {
    // The first of several equal keys wins. The pointer refers into this element and lasts only
    // while its attributes are unchanged.
    for (const auto& [k, v] : attributes)
        if (k == key) return &v;
    return nullptr;
}

// Expects exactly one tag, from '<' to '>', with every attribute quoted. Anything else yields
// nullopt, not a partial element. <origin xyz="1 0 0"/> gives the name origin and one attribute.
std::optional<XmlElement> parse_start_tag(std::string_view s) {
    if (s.size() < 2 || s.front() != '<' || s.back() != '>') return std::nullopt;
    s = s.substr(1, s.size() - 2);
    if (!s.empty() && s.back() == '/') s.remove_suffix(1);
    std::size_t i = 0;
    auto skip_space = [&] {
        while (i < s.size() && detail::is_xml_space(s[i])) ++i;
    };
    XmlElement e;
    while (i < s.size() && !detail::is_xml_space(s[i])) e.name.push_back(s[i++]);
    if (e.name.empty()) return std::nullopt;
    for (;;) {
        skip_space();
        if (i >= s.size()) break;
        std::string key;
        while (i < s.size() && s[i] != '=' && !detail::is_xml_space(s[i])) key.push_back(s[i++]);
        skip_space();
        if (i >= s.size() || s[i] != '=') return std::nullopt;
        ++i;
        skip_space();
        if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) return std::nullopt;
        const char quote = s[i++];
        // The value ends at the same kind of quote that opened it, so the other kind may appear
        // inside.
        const std::size_t close = s.find(quote, i);
        if (close == std::string_view::npos) return std::nullopt;
        e.attributes.emplace_back(std::move(key), detail::utf8_lossy(s.substr(i, close - i)));
        i = close + 1;
    }
    return e;
}

// Each value comes from the argument if given, else from the existing element, else it is "0 0 0".
// Both attributes are written, xyz first, and other attributes of the existing element are not
// carried over.
XmlElement origin_element(const XmlElement& existing, const std::optional<Vec3>& xyz, const std::optional<Vec3>& rpy) {
    XmlElement out{"origin", {}};
    auto value = [&](const char* key, const std::optional<Vec3>& v) {
        if (v) return format_triple(*v);
        if (const std::string* old = existing.attribute(key)) return *old;
        return std::string("0 0 0");
    };
    out.attributes.emplace_back("xyz", value("xyz", xyz));
    out.attributes.emplace_back("rpy", value("rpy", rpy));
    return out;
}

std::string write_empty_element(const XmlElement& e) {
    std::string out = "<" + e.name;
    for (const auto& [k, v] : e.attributes) out.append(" ").append(k).append("=\"").append(detail::xml_escape(v)).append("\"");
    out.append("/>");
    return out;
}

// ---------------------------------------------------------------- chain

Transform ChainNode::local() const {
    switch (kind) {
        case JointKind::Revolute:
            // At zero the origin is returned unchanged, without a needless matrix product.
            if (position == 0.0) return origin;
            return origin * Transform{Eigen::AngleAxisd(position, axis).toRotationMatrix(), Vec3::Zero()};
        case JointKind::Prismatic:
            return origin * Transform{Mat3::Identity(), axis * position};
        case JointKind::Fixed:
            break;
    }
    return origin;
}

std::size_t UrdfIkModel::finger_dof(std::size_t f) const {
    if (f >= kFingerCount) internal_error("index out of range: finger " + std::to_string(f));
    std::size_t n = 0;
    for (int i : finger_chains[f])
        if (nodes[i].kind != JointKind::Fixed) ++n;
    return n;
}

// Assigns values to the moving joints from the root outwards, skipping fixed ones. Surplus values
// are ignored, and with too few the remaining joints keep their positions. A node that lies on
// several fingers' chains is shared, so setting it for one finger moves the others too. Limits are
// not applied here.
void UrdfIkModel::set_angles(std::size_t f, std::span<const double> values) {
    if (f >= kFingerCount) internal_error("index out of range: finger " + std::to_string(f));
    std::size_t k = 0;
    for (int i : finger_chains[f]) {
        if (k >= values.size()) break;
        if (nodes[i].kind == JointKind::Fixed) continue;
        nodes[i].position = values[k++];
    }
    // Code that changes a position by another route must set this as well, or update_world goes on
    // serving the old poses.
    world_dirty_ = true;
}

// Multiplies the local transforms along the chain afresh and leaves the world cache alone.
Transform UrdfIkModel::end_pose(std::size_t f) const {
    if (f >= kFingerCount) internal_error("index out of range: finger " + std::to_string(f));
    Transform t;
    for (int i : finger_chains[f]) t = t * nodes[i].local();
    return t;
}

// Geometric Jacobian in the end frame: rows 0 to 2 are linear, rows 3 to 5 angular, with one
// column per moving joint in the order set_angles uses. The first pass records each joint's axis
// and origin, because the columns need the end position, which is known only after the whole
// chain. The arrays bound the matrix to eight columns.
Jacobian UrdfIkModel::jacobian(std::size_t f, Transform* end) const {
    if (f >= kFingerCount) internal_error("index out of range: finger " + std::to_string(f));
    const std::size_t n = finger_dof(f);
    std::array<Vec3, 8> axes, origins;
    std::array<JointKind, 8> kinds{};
    std::size_t k = 0;
    Transform t;
    for (int i : finger_chains[f]) {
        const ChainNode& node = nodes[i];
        if (node.kind != JointKind::Fixed && k < axes.size()) {
            // Taken before the joint's own motion, which changes neither its axis direction nor
            // the point a revolute joint turns about.
            const Transform joint_frame = t * node.origin;
            axes[k] = joint_frame.r * node.axis;
            origins[k] = joint_frame.p;
            kinds[k] = node.kind;
            ++k;
        }
        t = t * node.local();
    }
    Jacobian j(6, static_cast<Eigen::Index>(std::min<std::size_t>(n, axes.size())));
    const Mat3 rt = t.r.transpose();
    for (std::size_t c = 0; c < k; ++c) {
        Vec3 lin, ang;
        if (kinds[c] == JointKind::Prismatic) {
            lin = axes[c];
            ang.setZero();
        } else {
            // Turning about an axis moves the end at right angles to the lever arm: axis (0, 0, 1)
            // at the origin and an end at (1, 0, 0) give (0, 1, 0).
            lin = axes[c].cross(t.p - origins[c]);
            ang = axes[c];
        }
        j.block<3, 1>(0, c) = rt * lin;
        j.block<3, 1>(3, c) = rt * ang;
    }
    if (end) *end = t;
    return j;
}

// One pass is enough because build_tree appends a joint's node before those of the joints below
// it, so a parent's index is lower than its child's. Though const, this writes the cache, so
// threads that share one model must lock around it.
void UrdfIkModel::update_world() const {
    if (!world_dirty_ && world_.size() == nodes.size()) return;
    world_.resize(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const Transform l = nodes[i].local();
        world_[i] = nodes[i].parent < 0 ? l : world_[nodes[i].parent] * l;
    }
    world_dirty_ = false;
}

Transform UrdfIkModel::world(int node) const {
    update_world();
    return world_.at(node);
}

Vec3 UrdfIkModel::tip_position(std::size_t f) const {
    if (f >= kFingerCount) internal_error("index out of range: finger " + std::to_string(f));
    // tip_nodes is filled by build_chain, not by build_tree, so this needs a model built as a
    // chain. The position is in the frame of the root link.
    return world(tip_nodes[f]).p;
}

namespace {

// Makes one node per joint; parent is the index of the joint above, or -1 for a joint on the root
// link. Joint types other than revolute, continuous and prismatic are treated as fixed.
std::expected<UrdfIkModel, std::string> build_tree(const urdf::ModelInterface& doc) {
    UrdfIkModel m;
    auto root = doc.getRoot();
    if (!root) return std::unexpected(std::string("URDF has no root link"));
    // Depth-first walk; explicit stack so a deep document cannot overflow the call stack.
    struct Item {
        urdf::LinkConstSharedPtr link;
        int parent;
    };
    std::vector<Item> stack{{root, -1}};
    std::size_t visited = 0;
    while (!stack.empty()) {
        Item it = stack.back();
        stack.pop_back();
        // Bounds the work and memory of the walk, whatever the link structure.
        if (++visited > 100000) return std::unexpected(std::string("URDF link tree too large"));
        std::vector<Item> children;
        for (const auto& j : it.link->child_joints) {
            if (!j) continue;
            ChainNode node;
            node.joint_name = j->name;
            node.parent = it.parent;
            node.origin = pose_transform(j->parent_to_joint_origin_transform);
            switch (j->type) {
                case urdf::Joint::REVOLUTE:
                case urdf::Joint::CONTINUOUS:
                    node.kind = JointKind::Revolute;
                    break;
                case urdf::Joint::PRISMATIC:
                    node.kind = JointKind::Prismatic;
                    break;
                default:
                    node.kind = JointKind::Fixed;
            }
            if (node.kind != JointKind::Fixed) {
                const Vec3 axis(j->axis.x, j->axis.y, j->axis.z);
                const double len = axis.norm();
                // Written as a negation so that a NaN length is refused along with zero.
                // Normalising makes position a true angle or distance: an axis of (0, 0, 2)
                // becomes (0, 0, 1).
                if (!(len > 0.0) || !std::isfinite(len))
                    return std::unexpected("joint '" + j->name + "' has no usable axis");
                node.axis = axis / len;
                // A continuous joint turns without end, so limits given for it are ignored.
                if (j->type != urdf::Joint::CONTINUOUS && j->limits)
                    node.limits = LimitRange{j->limits->lower, j->limits->upper};
            }
            m.nodes.push_back(std::move(node));
            auto child = doc.getLink(j->child_link_name);
            if (!child) return std::unexpected("joint '" + j->name + "' names missing link '" + j->child_link_name + "'");
            children.push_back({child, static_cast<int>(m.nodes.size() - 1)});
        }
        // Reverse so children are visited in document order.
        for (auto c = children.rbegin(); c != children.rend(); ++c) stack.push_back(*c);
    }
    return m;
}

// Adds the finger data to the tree by joint name. Every coil joint, every tip joint and
// emf_tx_to_wrist must be present; the first one missing is reported and no model is returned.
std::expected<UrdfIkModel, std::string> build_chain(const urdf::ModelInterface& doc) {
    auto tree = build_tree(doc);
    if (!tree) return tree;
    UrdfIkModel& m = *tree;
    auto find_node = [&](std::string_view name) -> int {
        for (std::size_t i = 0; i < m.nodes.size(); ++i)
            if (m.nodes[i].joint_name == name) return static_cast<int>(i);
        return -1;
    };
    for (std::size_t f = 0; f < kFingerCount; ++f) {
        const int end = find_node(kCoilJoints[f]);
        if (end < 0) return std::unexpected("URDF missing joint '" + std::string(kCoilJoints[f]) + "'");
        std::vector<int> chain;
        // Parents can only be followed towards the root, so the chain is gathered from its end and
        // stored reversed, root first, as the kinematics methods multiply it.
        for (int i = end; i >= 0; i = m.nodes[i].parent) chain.push_back(i);
        m.finger_chains[f].assign(chain.rbegin(), chain.rend());
    }
    for (std::size_t f = 0; f < kFingerCount; ++f) {
        const int tip = find_node(kTipJoints[f]);
        if (tip < 0) return std::unexpected("URDF missing joint '" + std::string(kTipJoints[f]) + "'");
        m.tip_nodes[f] = tip;
    }
    const int wrist = find_node("emf_tx_to_wrist");
    if (wrist < 0) return std::unexpected(std::string("URDF missing joint 'emf_tx_to_wrist'"));
    const Transform w = m.world(wrist);
    Eigen::Quaterniond q(w.r);
    // Stored in the order x, y, z, w, unlike the w-first order of Eigen's constructor, and scaled
    // to unit length to remove rounding error.
    Eigen::Vector4d qv(q.x(), q.y(), q.z(), q.w());
    m.wrist_quaternion = qv / qv.norm();
    m.wrist_translation = w.p;
    return tree;
}

// On Linux, error 2 gives "No such file or directory (os error 2)".
std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// The extension as a path library reports it: the part of the last component after its last
// '.', none when there is no '.', or the only '.' leads the name, or there is no file name.
std::optional<std::string> path_extension(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == ".." || name == "." || name == "/") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    // "hand.tar.gz" gives "gz" and ".urdf" gives none. A trailing dot, as in "hand.", gives an
    // empty extension, which is not the same as none.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return std::string(name.substr(dot + 1));
}

// status is the raw value from waitpid, to be read with WIFEXITED and WEXITSTATUS, and has meaning
// only when spawn_error is 0.
struct RunResult {
    int spawn_error = 0;  // non-zero: the command could not be started
    int status = 0;
    std::string out, err;
};

// Runs argv without a shell, so arguments need no quoting, and collects both output streams until
// they close. argv must not be empty, as its first entry is the program, looked up in PATH.
RunResult run_command(const std::vector<std::string>& argv) {
    RunResult r;
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the child and of processes other threads
    // start meanwhile. The copies dup2 makes as descriptors 1 and 2 do stay open in the child.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        r.spawn_error = errno;
        return r;
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        r.spawn_error = errno;
        close(out_pipe[0]);
        close(out_pipe[1]);
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // With standard input on /dev/null the command reads end of file instead of waiting for the
    // terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write ends must go before reading starts: while one is open, the pipe never
    // reports end of file and the loop below would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);
    // posix_spawnp returns its error code directly and does not report it through errno.
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        r.spawn_error = rc;
        return r;
    }
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0) {
        // Both pipes are watched together. Reading one to its end first could block for ever once
        // the child fills the other and stops to wait for space.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll ignores negative descriptors, so a closed stream drops out while the other
                // is still being read.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& p : fds)
        if (p.fd >= 0) close(p.fd);
    int status = 0;
    // Waiting collects the child so that it does not remain a zombie; a signal that interrupts the
    // wait only restarts it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = status;
    return r;
}

std::expected<std::string, std::string> expand_xacro(const std::string& path) {
    RunResult r = run_command({"rosrun", "xacro", "xacro", "--inorder", path});
    if (r.spawn_error != 0) {
        // Tried only when rosrun could not be started. If rosrun starts and then fails, its output
        // is reported below and there is no second attempt.
        r = run_command({"xacro", path});
        if (r.spawn_error != 0)
            return std::unexpected(
                "failed to execute xacro; consider installing xacro by `apt-get install ros-*-xacro`: " +
                os_error_text(r.spawn_error));
    }
    // WEXITSTATUS is meaningful only after a normal exit, so a command killed by a signal is
    // caught by the first test.
    if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0)
        return std::unexpected("command error failed to xacro for " + path + "\n--- stdout\n" +
                               detail::utf8_lossy(r.out) + "\n--- stderr\n" + detail::utf8_lossy(r.err));
    if (auto bad = detail::utf8_error(r.out)) return std::unexpected(*bad);
    return std::move(r.out);
}

std::expected<std::string, std::string> read_text_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            const int e = errno;
            close(fd);
            return std::unexpected(os_error_text(e));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    if (detail::utf8_error(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return text;
}

}  // namespace

std::expected<UrdfIkModel, std::string> urdf_chain_from_text(std::string_view text) {
    auto doc = parse_urdf(text);
    if (!doc) return std::unexpected(doc.error());
    return build_chain(**doc);
}

std::expected<UrdfIkModel, std::string> urdf_tree_from_text(std::string_view text) {
    auto doc = parse_urdf(text);
    if (!doc) return std::unexpected(doc.error());
    return build_tree(**doc);
}

// Has three outcomes: an error when the text does not parse, an empty optional when it parses but
// has no such joint, and otherwise the origin with its quaternion as x, y, z, w.
std::expected<std::optional<JointOrigin>, std::string> joint_origin(std::string_view text, std::string_view joint) {
    auto doc = parse_urdf(text);
    if (!doc) return std::unexpected(doc.error());
    auto j = (*doc)->getJoint(std::string(joint));
    if (!j) return std::optional<JointOrigin>{};
    const urdf::Pose& o = j->parent_to_joint_origin_transform;
    return JointOrigin{Vec3(o.position.x, o.position.y, o.position.z),
                       Eigen::Vector4d(o.rotation.x, o.rotation.y, o.rotation.z, o.rotation.w)};
}

// The extension picks the reader: exactly "xacro" runs the expander, and any other is read as
// plain URDF. Failures to read or parse carry the path as a prefix, while errors from build_chain
// are passed on as they are.
std::expected<UrdfIkModel, std::string> load_urdf_chain(const std::string& path) {
    auto fail = [&](const std::string& reason) {
        return std::unexpected("Failed to load URDF " + path + ": " + reason);
    };
    const auto ext = path_extension(path);
    if (!ext) return fail("failed to get extension from " + path);
    std::expected<std::string, std::string> text = *ext == "xacro" ? expand_xacro(path) : read_text_file(path);
    if (!text) return fail(text.error());
    auto doc = parse_urdf(*text);
    if (!doc) return fail(doc.error());
    return build_chain(**doc);
}

std::string_view base_hand_urdf() {
    // The included file supplies the initialiser. It must be a constant expression; the view
    // refers to static storage and stays valid for the life of the program.
    static constexpr std::string_view kText =
#include "base_hand_urdf.inc"
        ;
    return kText;
}

}  // namespace tarsel
