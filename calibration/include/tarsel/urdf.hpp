// URDF tools: loading a hand URDF into finger chains, text edits (reroot), number text.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tarsel/hand_model.hpp"
#include "tarsel/joint_limits.hpp"

namespace tarsel {

// Fixed-point, ten decimals, round-half-even on the exact binary value; never "-0.0000000000"
// for a zero (but -1e-12 still shows its sign).
std::string format_number(double value);
std::string format_triple(const Vec3& v);

// Byte span [start, end) of the element opened by `<tag name="name"`; see reroot_urdf.
std::optional<std::pair<std::size_t, std::size_t>> find_xml_block(std::string_view text, std::string_view tag,
                                                                   std::string_view name);

struct RerootError {
    enum class Kind { Parse, MissingJoint, BlockNotFound };
    Kind kind = Kind::Parse;
    std::string name;   // joint name or element name
    std::string extra;  // form name (missing joint) or tag (block not found)
    std::string cause;  // parser message for the parse kind
    std::string message() const;
};

std::expected<std::string, RerootError> reroot_urdf(std::string_view text, std::string_view joint,
                                                    std::string_view link_a, std::string_view link_b,
                                                    std::string_view new_joint, std::string_view form,
                                                    std::optional<std::string_view> rename_a,
                                                    std::optional<std::string_view> rename_b);
// tx-base to wrist-base (the calibration's use).
std::expected<std::string, RerootError> reroot_to_wrist_base(std::string_view text);
// wrist-base to tx-base.
std::expected<std::string, RerootError> reroot_to_emf_tx(std::string_view text);

// An XML start or empty element as read from a document: attribute values are kept raw
// (not unescaped); write_empty_element escapes them.
struct XmlElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    const std::string* attribute(std::string_view key) const;
};
// Parses the text of one start tag ("<origin xyz=\"..\" />"); nullopt when it is not one.
std::optional<XmlElement> parse_start_tag(std::string_view tag_text);
XmlElement origin_element(const XmlElement& existing, const std::optional<Vec3>& xyz, const std::optional<Vec3>& rpy);
std::string write_empty_element(const XmlElement& element);

// ---- kinematic chain of a URDF document ----

enum class JointKind { Fixed, Revolute, Prismatic };

struct Transform {
    Mat3 r = Mat3::Identity();
    Vec3 p = Vec3::Zero();
    Transform operator*(const Transform& o) const { return {r * o.r, r * o.p + p}; }
};

struct ChainNode {
    std::string joint_name;
    JointKind kind = JointKind::Fixed;
    Vec3 axis = Vec3::UnitZ();  // unit, in the joint frame
    Transform origin;           // parent link frame to joint frame
    int parent = -1;            // parent node, -1 when the parent link is the root
    double position = 0.0;
    std::optional<LimitRange> limits;  // as the document gives them; none for fixed and continuous joints
    Transform local() const;
};

using Jacobian = Eigen::Matrix<double, 6, Eigen::Dynamic, 0, 6, 8>;

class UrdfIkModel {
public:
    // Nodes in depth-first order from the root (a parent always precedes its children).
    std::vector<ChainNode> nodes;
    std::array<std::vector<int>, kFingerCount> finger_chains;  // root .. coil joint
    std::array<int, kFingerCount> tip_nodes{};
    Eigen::Vector4d wrist_quaternion{0, 0, 0, 1};  // x, y, z, w
    Vec3 wrist_translation = Vec3::Zero();

    std::size_t finger_dof(std::size_t f) const;
    void set_angles(std::size_t f, std::span<const double> values);
    Transform end_pose(std::size_t f) const;
    // Body Jacobian of the coil frame, translational rows first; also returns the end pose.
    Jacobian jacobian(std::size_t f, Transform* end = nullptr) const;
    Vec3 tip_position(std::size_t f) const;
    Transform world(int node) const;

private:
    void update_world() const;
    mutable std::vector<Transform> world_;
    mutable bool world_dirty_ = true;
};

inline constexpr std::array<std::string_view, kFingerCount> kCoilJoints = {
    "thumb_rx_coil_fixed", "index_rx_coil_fixed", "middle_rx_coil_fixed", "ring_rx_coil_fixed",
    "pinky_rx_coil_fixed"};
inline constexpr std::array<std::string_view, kFingerCount> kTipJoints = {
    "thumb_tip_fixed", "index_finger_tip_fixed", "middle_finger_tip_fixed", "ring_finger_tip_fixed",
    "pinky_tip_fixed"};

// The joint tree of any URDF text (nodes only: no finger chains, no transmitter joint required).
std::expected<UrdfIkModel, std::string> urdf_tree_from_text(std::string_view text);

// Loads a URDF file (or a .xacro file expanded by `rosrun xacro xacro --inorder` / `xacro`).
std::expected<UrdfIkModel, std::string> load_urdf_chain(const std::string& path);
// The same from URDF text already in memory (no file involved).
std::expected<UrdfIkModel, std::string> urdf_chain_from_text(std::string_view text);

// Origin (parent link to joint) of a joint of a URDF document: nullopt when there is no such
// joint, the parser's message when the document does not parse.
struct JointOrigin {
    Vec3 xyz = Vec3::Zero();
    Eigen::Vector4d quaternion{0, 0, 0, 1};  // x, y, z, w of the origin's rpy
};
std::expected<std::optional<JointOrigin>, std::string> joint_origin(std::string_view text, std::string_view joint);

// The built-in base hand URDF (tx-base form, right hand).
std::string_view base_hand_urdf();

}  // namespace tarsel
