/*
 * Poses a hand mesh from joint positions by linear blend skinning. The constructor does the work
 * that depends only on the mesh: it matches joint names to bones, derives bind positions and
 * rotations along the parent chain, and sizes the buffers. skin then converts the joints to mesh
 * axes, moves the matched bones there, swings bones towards their children and blends the
 * vertices. Matrices are column-major and quaternions are ordered x, y, z, w. skin overwrites
 * member buffers, so calls on one skinner must not overlap.
 */
#include <cmath>
#include <stdexcept>

#include "kova/algorithms/mesh_skinning.hpp"
#include "kova/client/log.hpp"

namespace kova::algorithms {
namespace {

constexpr std::string_view kSkinnerLog = "kova_sdk::algorithms::mesh_skinning::skinner";
constexpr Mat4f kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Each pair is a bone and the joint it points at. The index, middle, ring and pinky metacarpals
// are not in kSkeletonBoneNames, so they stay at their bind position and only turn.
constexpr std::pair<std::string_view, std::string_view> kBoneChildPairs[] = {
    {"thumb-metacarpal", "thumb-phalanx-proximal"},
    {"thumb-phalanx-proximal", "thumb-phalanx-distal"},
    {"thumb-phalanx-distal", "thumb-tip"},
    {"index-finger-metacarpal", "index-finger-phalanx-proximal"},
    {"index-finger-phalanx-proximal", "index-finger-phalanx-intermediate"},
    {"index-finger-phalanx-intermediate", "index-finger-phalanx-distal"},
    {"index-finger-phalanx-distal", "index-finger-tip"},
    {"middle-finger-metacarpal", "middle-finger-phalanx-proximal"},
    {"middle-finger-phalanx-proximal", "middle-finger-phalanx-intermediate"},
    {"middle-finger-phalanx-intermediate", "middle-finger-phalanx-distal"},
    {"middle-finger-phalanx-distal", "middle-finger-tip"},
    {"ring-finger-metacarpal", "ring-finger-phalanx-proximal"},
    {"ring-finger-phalanx-proximal", "ring-finger-phalanx-intermediate"},
    {"ring-finger-phalanx-intermediate", "ring-finger-phalanx-distal"},
    {"ring-finger-phalanx-distal", "ring-finger-tip"},
    {"pinky-finger-metacarpal", "pinky-finger-phalanx-proximal"},
    {"pinky-finger-phalanx-proximal", "pinky-finger-phalanx-intermediate"},
    {"pinky-finger-phalanx-intermediate", "pinky-finger-phalanx-distal"},
    {"pinky-finger-phalanx-distal", "pinky-finger-tip"},
};

// Tips have no child to aim at, so they take over the rotation of the distal bone named second.
constexpr std::pair<std::string_view, std::string_view> kTipDistalPairs[] = {
    {"thumb-tip", "thumb-phalanx-distal"},
    {"index-finger-tip", "index-finger-phalanx-distal"},
    {"middle-finger-tip", "middle-finger-phalanx-distal"},
    {"ring-finger-tip", "ring-finger-phalanx-distal"},
    {"pinky-finger-tip", "pinky-finger-phalanx-distal"},
};

// Computes a * b, which applies b first. Element (row, column) sits at column * 4 + row, so r[13]
// is row 1 of the last column.
Mat4f mul(const Mat4f& a, const Mat4f& b) {
    Mat4f r{};
    for (int c = 0; c < 4; ++c)
        for (int rr = 0; rr < 4; ++rr) {
            float s = 0;
            for (int k = 0; k < 4; ++k) s += a[k * 4 + rr] * b[c * 4 + k];
            r[c * 4 + rr] = s;
        }
    return r;
}

// Product a * b with w last; as a rotation it applies b first and then a.
Quatf hamilton(const Quatf& a, const Quatf& b) {
    return {a[3] * b[0] + b[3] * a[0] + (a[1] * b[2] - a[2] * b[1]),
            a[3] * b[1] + b[3] * a[1] + (a[2] * b[0] - a[0] * b[2]),
            a[3] * b[2] + b[3] * a[2] + (a[0] * b[1] - a[1] * b[0]),
            a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

Quatf normalised(const Quatf& q) {
    const float n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    return {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
}

// Unit vector and length; a vector of length 1e-6 or less stays as it is and counts as length 0.
float normalise(Vec3f& v) {
    const float n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (n <= 1e-6f) return 0.0f;
    v = {v[0] / n, v[1] / n, v[2] / n};
    return n;
}

// Expects unit vectors. From (1, 0, 0) to (0, 1, 0) the cross product gives the axis (0, 0, 1), h
// is 45 degrees and the result is (0, 0, 0.707, 0.707).
Quatf rotation_between(const Vec3f& a, const Vec3f& b) {
    const Vec3f c{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    const float len2 = c[0] * c[0] + c[1] * c[1] + c[2] * c[2];
    constexpr float eps = 1.1920929e-7f;
    // Parallel and opposite vectors both lack a usable axis and yield the identity. The negated
    // test sends a NaN length here too.
    if (!(len2 > eps * eps)) return {0, 0, 0, 1};
    const float len = std::sqrt(len2);
    const float cos_t = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    // Rounding can push the dot product of unit vectors just past 1, where acos returns NaN.
    if (cos_t <= -1.0f || cos_t >= 1.0f) return {0, 0, 0, 1};
    const float h = std::acos(cos_t) * 0.5f, s = std::sin(h);
    return {c[0] / len * s, c[1] / len * s, c[2] / len * s, std::cos(h)};
}

// Rotation part of a matrix as a quaternion, trace method.
Quatf quat_of(const Mat4f& m) {
    auto at = [&](int r, int c) { return m[c * 4 + r]; };
    const float t = at(0, 0) + at(1, 1) + at(2, 2);
    Quatf q;
    // For a pure rotation t + 1 equals 4 * w * w, so s is 4 * w. The identity has t = 3 and s = 4,
    // which gives (0, 0, 0, 1).
    if (t > 0) {
        const float s = 2 * std::sqrt(t + 1);
        q = {(at(2, 1) - at(1, 2)) / s, (at(0, 2) - at(2, 0)) / s, (at(1, 0) - at(0, 1)) / s, s / 4};
    } else if (at(0, 0) > at(1, 1) && at(0, 0) > at(2, 2)) {
        // Here w may be near 0 and useless as a divisor, so the largest diagonal element is used
        // instead. A half turn about x has diagonal 1, -1, -1: s is 4 and q is (1, 0, 0, 0).
        const float s = 2 * std::sqrt(1 + at(0, 0) - at(1, 1) - at(2, 2));
        q = {s / 4, (at(0, 1) + at(1, 0)) / s, (at(0, 2) + at(2, 0)) / s, (at(2, 1) - at(1, 2)) / s};
    } else if (at(1, 1) > at(2, 2)) {
        const float s = 2 * std::sqrt(1 + at(1, 1) - at(0, 0) - at(2, 2));
        q = {(at(0, 1) + at(1, 0)) / s, s / 4, (at(1, 2) + at(2, 1)) / s, (at(0, 2) - at(2, 0)) / s};
    } else {
        const float s = 2 * std::sqrt(1 + at(2, 2) - at(0, 0) - at(1, 1));
        q = {(at(0, 2) + at(2, 0)) / s, (at(1, 2) + at(2, 1)) / s, s / 4, (at(1, 0) - at(0, 1)) / s};
    }
    return q;
}

// General 4x4 inverse by cofactors; false when the determinant is exactly 0.
bool invert(const Mat4f& m, Mat4f& out) {
    // Collecting the cofactors in a local lets out be the same matrix as m, and out stays
    // untouched when the determinant is 0.
    Mat4f inv;
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] + m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] - m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] + m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] - m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] - m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] + m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] - m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] + m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] + m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] - m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] + m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] - m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] - m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] + m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] - m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] + m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
    const float det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    if (det == 0.0f) return false;
    for (int i = 0; i < 16; ++i) out[i] = inv[i] / det;
    return true;
}

}  // namespace

// The place in this list is the joint's index in the span passed to skin, so both orders have to
// match.
const std::array<std::string_view, kSkeletonJoints> kSkeletonBoneNames = {
    "wrist", "", "thumb-phalanx-proximal", "thumb-phalanx-distal", "thumb-tip",
    "index-finger-phalanx-proximal", "index-finger-phalanx-intermediate", "index-finger-phalanx-distal",
    "index-finger-tip", "middle-finger-phalanx-proximal", "middle-finger-phalanx-intermediate",
    "middle-finger-phalanx-distal", "middle-finger-tip", "ring-finger-phalanx-proximal",
    "ring-finger-phalanx-intermediate", "ring-finger-phalanx-distal", "ring-finger-tip",
    "pinky-finger-phalanx-proximal", "pinky-finger-phalanx-intermediate", "pinky-finger-phalanx-distal",
    "pinky-finger-tip"};

// Normalises first, because these terms form a pure rotation only for a unit quaternion. A quarter
// turn about z gives the first column (0, 1, 0), so x is carried to y.
Mat4f trs_matrix(const Vec3f& t, const Quatf& qin) {
    const Quatf q = normalised(qin);
    const float x = q[0], y = q[1], z = q[2], w = q[3];
    return {x * x + w * w - y * y - z * z, 2 * (x * y + z * w), 2 * (x * z - y * w), 0,
            2 * (x * y - z * w), w * w - x * x + y * y - z * z, 2 * (y * z + x * w), 0,
            2 * (x * z + y * w), 2 * (y * z - x * w), w * w - x * x - y * y + z * z, 0,
            t[0], t[1], t[2], 1};
}

int MeshSkinner::bone_index(std::string_view name) const {
    auto it = bone_index_.find(name);
    return it == bone_index_.end() ? -1 : it->second;
}

// Keeps a pointer to mesh, through which skin reads joints and weights, so the mesh has to outlive
// the skinner. Throws std::logic_error on a duplicate name, a parent that is not an earlier bone,
// or a missing wrist.
MeshSkinner::MeshSkinner(const MeshData& mesh, bool right_hand) : mesh_(&mesh), right_(right_hand) {
    const auto names = mesh.bone_name_list();
    const std::size_t nb = names.size();
    for (std::size_t i = 0; i < nb; ++i) {
        // Nameless bones get no entry, so several of them do not count as duplicates.
        if (names[i].empty()) continue;
        auto [it, inserted] = bone_index_.emplace(std::string(names[i]), static_cast<int>(i));
        if (!inserted)
            throw std::logic_error(client::format("duplicate bone name {} at indices {} and {}", names[i], it->second, i));
    }
    skel_to_bone_.fill(-1);
    for (std::size_t k = 0; k < kSkeletonJoints; ++k)
        skel_to_bone_[k] = static_cast<std::int16_t>(bone_index(kSkeletonBoneNames[k]));
    // -1 means no partner. Both lists are sized by the names but indexed by bone in skin, so the
    // name count has to equal bone_count, as mesh_data_load ensures.
    child_.assign(nb, -1);
    tip_parent_.assign(nb, -1);
    for (auto [a, b] : kBoneChildPairs)
        if (bone_index(a) >= 0 && bone_index(b) >= 0) child_[bone_index(a)] = static_cast<std::int16_t>(bone_index(b));
    for (auto [a, b] : kTipDistalPairs)
        if (bone_index(a) >= 0 && bone_index(b) >= 0) tip_parent_[bone_index(a)] = static_cast<std::int16_t>(bone_index(b));

    const std::size_t bones = mesh.bone_count;
    std::vector<Mat4f> bind_global(bones);
    bind_pos_.resize(bones);
    bind_rot_.resize(bones);
    for (std::size_t m = 0; m < bones; ++m) {
        const Mat4f local = trs_matrix(mesh.bind_translations[m], mesh.bind_rotations[m]);
        const int parent = mesh.parents[m];
        if (parent < 0) {
            bind_global[m] = local;
        } else {
            // The single forward pass works only if the parent's global matrix is filled in before
            // its children use it.
            if (static_cast<std::size_t>(parent) >= m)
                throw std::logic_error(client::format("bone {} has parent {} that is not an earlier bone", m, parent));
            bind_global[m] = mul(bind_global[parent], local);
        }
        bind_pos_[m] = {bind_global[m][12], bind_global[m][13], bind_global[m][14]};
        bind_rot_[m] = quat_of(bind_global[m]);
    }
    wrist_ = bone_index("wrist");
    if (wrist_ < 0) throw std::logic_error("wrist bone not found");
    ibm_.assign(mesh.inverse_bind_matrices.begin(), mesh.inverse_bind_matrices.end());
    if (!invert(mesh.mesh_bind_matrix, inv_mesh_bind_)) {
        client::log(client::LogLevel::Warn, kSkinnerLog, "mesh_bind_matrix is singular, using identity inverse");
        inv_mesh_bind_ = kIdentity;
    }
    rest_.assign(mesh.positions.begin(), mesh.positions.end());
    cur_pos_.assign(bones, Vec3f{});
    cur_rot_.assign(bones, Quatf{0, 0, 0, 1});
    global_.assign(bones, kIdentity);
    skin_.assign(bones, kIdentity);
    skinned_.assign(mesh.vertex_count, Vec3f{});
    posed_.assign(mesh.vertex_count, Vec3f{});
}

// joints must hold at least kSkeletonJoints positions. Results go to skinned_ in mesh axes and to
// posed_ in the axes of the input.
void MeshSkinner::skin(std::span<const Vec3f> joints) {
    for (std::size_t k = 0; k < kSkeletonJoints; ++k) {
        const Vec3f& j = joints[k];
        // Joint (1, 2, 3) becomes (-1, 3, 2) for the right hand and (1, 3, -2) for the left; the
        // mapping into posed_ at the end undoes exactly this.
        conv_[k] = right_ ? Vec3f{-j[0], j[2], j[1]} : Vec3f{j[0], j[2], -j[1]};
    }
    // Starting from the bind pose keeps calls independent and gives bones without a matching joint
    // a defined place.
    cur_pos_ = bind_pos_;
    cur_rot_ = bind_rot_;
    for (std::size_t k = 0; k < kSkeletonJoints; ++k)
        if (skel_to_bone_[k] >= 0) cur_pos_[skel_to_bone_[k]] = conv_[k];
    const std::size_t bones = cur_pos_.size();
    for (std::size_t i = 0; i < bones; ++i) {
        if (static_cast<int>(i) == wrist_) continue;
        if (const int c = child_[i]; c >= 0) {
            Vec3f d0{bind_pos_[c][0] - bind_pos_[i][0], bind_pos_[c][1] - bind_pos_[i][1], bind_pos_[c][2] - bind_pos_[i][2]};
            Vec3f d1{cur_pos_[c][0] - cur_pos_[i][0], cur_pos_[c][1] - cur_pos_[i][1], cur_pos_[c][2] - cur_pos_[i][2]};
            const float l0 = normalise(d0), l1 = normalise(d1);
            // normalise returns 0 for coinciding joints, which have no direction, so such a bone
            // keeps its bind rotation. Otherwise the swing is applied on top of the bind rotation.
            if (l0 > 1e-6f && l1 > 1e-6f) {
                const float dot = d0[0] * d1[0] + d0[1] * d1[1] + d0[2] * d1[2];
                // Nearly reversed bones have no well-defined turn; they keep their bind rotation.
                if (dot >= -0.99f) cur_rot_[i] = hamilton(rotation_between(d0, d1), normalised(bind_rot_[i]));
            }
        } else if (const int d = tip_parent_[i]; d >= 0) {
            // The distal bone needs a lower index than its tip, or this would copy its bind
            // rotation instead of the new one.
            cur_rot_[i] = cur_rot_[d];
        }
    }
    for (std::size_t i = 0; i < bones; ++i) {
        global_[i] = trs_matrix(cur_pos_[i], cur_rot_[i]);
        // Read from the right: ibm_ takes a bind vertex into the bone's space, global_ places it
        // in the pose, and inv_mesh_bind_ takes off the mesh's own bind transform. cur_pos_ is
        // already global, so no parent matrix enters.
        skin_[i] = mul(mul(inv_mesh_bind_, global_[i]), ibm_[i]);
    }
    const auto& jw = mesh_->joints;
    const auto& ww = mesh_->weights;
    // Weights are not rescaled, so each vertex needs a sum of 1. With 0.5 and 0.5 on bones that
    // shift x by 2 and 4, the vertex shifts by 3.
    for (std::size_t v = 0; v < rest_.size(); ++v) {
        const Vec3f& p = rest_[v];
        float x = 0, y = 0, z = 0;
        for (int k = 0; k < 4; ++k) {
            const float w = ww[v][k];
            // The joint index of an unused slot is never looked up.
            if (w == 0.0f) continue;
            const Mat4f& m = skin_[jw[v][k]];
            x += w * (m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12]);
            y += w * (m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13]);
            z += w * (m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14]);
        }
        skinned_[v] = {x, y, z};
        posed_[v] = right_ ? Vec3f{-x, z, y} : Vec3f{x, -z, y};
    }
}

}  // namespace kova::algorithms
