// The raw little-endian blocks of the built-in hand mesh and taxel map, written at build time by
// tools/gen_hand_mesh.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kova::algorithms::mesh_blocks {

struct Block {
    const std::uint8_t* data;
    std::size_t size;
};

struct SideBlocks {
    Block positions, inverse_bind_matrices, indices, bind_translations, bind_rotations;
};

extern const SideBlocks kSides[2];  // left, right
extern const Block kJoints, kWeights, kParents, kBoneNames, kMeshBindMatrix;
extern const Block kTaxelVertex, kTaxelZoneIndex, kTaxelZone;

}  // namespace kova::algorithms::mesh_blocks
