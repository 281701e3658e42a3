// The built-in skinned hand mesh (left and right) and the taxel map that places the glove's 526
// tactile cells on its vertices. Built once per process on first use, then immutable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kova::algorithms {

inline constexpr std::size_t kMeshVertices = 2187;
inline constexpr std::size_t kMeshBones = 25;
inline constexpr std::size_t kMeshIndices = 12954;
inline constexpr std::size_t kTaxels = 526;

// Raw little-endian blocks of one mesh side and the blocks both sides share.
struct MeshBlocks {
    std::span<const std::uint8_t> positions, inverse_bind_matrices, indices, bind_translations, bind_rotations;
    std::span<const std::uint8_t> joints, weights, parents, mesh_bind_matrix;
    std::string_view bone_names;
};

struct MeshData {
    std::span<const std::array<float, 3>> positions;
    std::span<const std::array<std::uint16_t, 4>> joints;
    std::span<const std::array<float, 4>> weights;
    std::span<const std::array<float, 16>> inverse_bind_matrices;  // column-major
    std::span<const std::uint16_t> indices;
    std::span<const std::int16_t> parents;
    std::span<const std::array<float, 3>> bind_translations;
    std::span<const std::array<float, 4>> bind_rotations;  // x, y, z, w
    std::string_view bone_names;                           // one name per line
    std::array<float, 16> mesh_bind_matrix{};              // column-major
    std::size_t vertex_count = 0, bone_count = 0, index_count = 0;

    // The names of bone_names, split at line feeds (a carriage return before one is dropped).
    std::vector<std::string_view> bone_name_list() const;
};

// Views the blocks (copying a misaligned one into storage kept for the process) and checks every
// count; the error names the first count that is wrong.
std::expected<MeshData, std::string> mesh_data_load(const MeshBlocks& blocks);

// The built-in meshes; the right one mirrors the left in x. Throws std::logic_error if the built-in
// data is inconsistent (never with the data this module is built with).
const MeshData& builtin_mesh(bool right_hand);
const MeshBlocks& builtin_mesh_blocks(bool right_hand);

enum class TactileZone : std::uint8_t { Palm = 0, Thumb, Index, Middle, Ring, Pinky };

struct TaxelMap {
    std::vector<std::uint16_t> vertex;      // mesh vertex carrying the cell
    std::vector<std::uint16_t> zone_index;  // position of the cell's value in its zone's vector
    std::vector<std::uint8_t> zone;         // TactileZone
    std::size_t size() const noexcept { return vertex.size(); }
};

const TaxelMap& builtin_taxel_map();

}  // namespace kova::algorithms
