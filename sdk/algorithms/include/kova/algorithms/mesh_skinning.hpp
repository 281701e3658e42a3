// Poses the built-in hand mesh to a hand skeleton: the 21 skeleton joints become bone heads, each
// bone turns towards its child's head, and linear blend skinning moves the vertices.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kova/algorithms/mesh_data.hpp"

namespace kova::algorithms {

inline constexpr std::size_t kSkeletonJoints = 21;

using Vec3f = std::array<float, 3>;
using Quatf = std::array<float, 4>;   // x, y, z, w
using Mat4f = std::array<float, 16>;  // column-major

// Skeleton joint -> bone name; joint 1 (the thumb's base) drives no bone.
extern const std::array<std::string_view, kSkeletonJoints> kSkeletonBoneNames;

// TRS(t, q) with q normalised.
Mat4f trs_matrix(const Vec3f& t, const Quatf& q);

class MeshSkinner {
public:
    // Throws std::logic_error on inconsistent mesh data (repeated bone name, no wrist, a parent that
    // is not an earlier bone).
    MeshSkinner(const MeshData& mesh, bool right_hand);

    // Poses the mesh; allocates nothing. joints: 21 positions in the skeleton frame.
    void skin(std::span<const Vec3f> joints);

    // Posed vertex v, skeleton frame.
    const Vec3f& posed(std::size_t v) const noexcept { return posed_[v]; }
    std::span<const Vec3f> posed_vertices() const noexcept { return posed_; }
    std::size_t vertex_count() const noexcept { return posed_.size(); }
    bool right_hand() const noexcept { return right_; }
    const Quatf& current_rotation(std::size_t bone) const noexcept { return cur_rot_[bone]; }
    int bone_index(std::string_view name) const;

private:
    const MeshData* mesh_;
    bool right_;
    std::map<std::string, int, std::less<>> bone_index_;
    std::array<std::int16_t, kSkeletonJoints> skel_to_bone_{};
    std::vector<std::int16_t> child_, tip_parent_;
    int wrist_ = -1;
    std::vector<Vec3f> bind_pos_;
    std::vector<Quatf> bind_rot_;
    std::vector<Mat4f> ibm_;
    Mat4f inv_mesh_bind_{};
    std::vector<Vec3f> rest_;
    std::array<Vec3f, kSkeletonJoints> conv_{};
    std::vector<Vec3f> cur_pos_;
    std::vector<Quatf> cur_rot_;
    std::vector<Mat4f> global_, skin_;
    std::vector<Vec3f> skinned_, posed_;
};

}  // namespace kova::algorithms
