/*
 * Turns the raw byte blocks of a hand mesh into typed spans and hands out the built-in meshes and
 * the taxel map. builtin_mesh runs mesh_data_load on the blocks of both sides; the load views each
 * numeric block in place, or through a kept copy if it is misaligned, and compares counts with the
 * fixed mesh sizes. The result holds views, so the memory behind the blocks has to outlive it.
 * Load errors travel as strings until builtin_mesh throws them. The taxel map is decoded
 * separately and owns its data.
 */
#include "kova/algorithms/mesh_data.hpp"

#include <bit>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "kova/client/text.hpp"
#include "mesh_blocks.hpp"

namespace kova::algorithms {
namespace {

// view reinterprets the bytes in place with no swapping, so a big-endian host would read each
// multi-byte value reversed.
static_assert(std::endian::native == std::endian::little, "the mesh blocks are little-endian");

// Misaligned blocks are copied here once and kept for the process (never destroyed: the meshes
// viewing them serve handler tasks that may outlive exit).
std::mutex& aligned_copies_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::deque<std::unique_ptr<std::uint8_t[]>>& aligned_copies() {
    static auto* d = new std::deque<std::unique_ptr<std::uint8_t[]>>;
    return *d;
}

// Views a block as scalars of type E, then as records of N of them.
template <class E, std::size_t N>
std::expected<std::span<const std::array<E, N>>, std::string> view(std::span<const std::uint8_t> b,
                                                                   std::size_t& records) {
    // Ten bytes read as 4-byte floats are refused here, while an empty block passes with 0 records
    // and is left to the caller.
    if (b.size() % sizeof(E) != 0)
        return std::unexpected(
            client::format("raw byte length {} is not a multiple of element size {}", b.size(), sizeof(E)));
    const std::uint8_t* p = b.data();
    // Reading a scalar through a misaligned pointer is undefined, and a plain byte array need not
    // start on a 4-byte boundary.
    if (reinterpret_cast<std::uintptr_t>(p) % alignof(E) != 0) {
        auto copy = std::make_unique_for_overwrite<std::uint8_t[]>(b.size());
        std::memcpy(copy.get(), p, b.size());
        p = copy.get();
        std::lock_guard lock(aligned_copies_mutex());
        // Moving the unique_ptr hands over ownership without moving the bytes, so p stays valid,
        // also when the deque grows later.
        aligned_copies().push_back(std::move(copy));
    }
    // A trailing partial record counts as no record; the count check then refuses the block.
    const std::size_t scalars = b.size() / sizeof(E);
    records = scalars / N + (scalars % N ? 1 : 0);
    return std::span<const std::array<E, N>>(reinterpret_cast<const std::array<E, N>*>(p), scalars / N);
}

std::string count_error(std::string_view what, std::size_t found, std::size_t expected) {
    return client::format("{}: found {}, expected {}", what, found, expected);
}

// Side 0 is left and 1 is right; the blocks not taken from sb are shared by both. The first nine
// initialisers are positional and have one type, so a swapped pair would compile and load wrong
// data.
MeshBlocks blocks_of(int side) {
    using namespace mesh_blocks;
    auto s = [](const Block& b) { return std::span<const std::uint8_t>(b.data, b.size); };
    const SideBlocks& sb = kSides[side];
    return MeshBlocks{s(sb.positions), s(sb.inverse_bind_matrices), s(sb.indices), s(sb.bind_translations),
                      s(sb.bind_rotations), s(kJoints), s(kWeights), s(kParents), s(kMeshBindMatrix),
                      std::string_view(reinterpret_cast<const char*>(kBoneNames.data), kBoneNames.size)};
}

}  // namespace

// Keeps blank lines, because a name's place in the list is its bone index. A text of "a", line
// feed, "b" gives two names; an empty text gives one empty name. The views point into the memory
// behind bone_names.
std::vector<std::string_view> MeshData::bone_name_list() const {
    std::vector<std::string_view> out;
    std::string_view rest = bone_names;
    for (;;) {
        const std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    return out;
}

std::expected<MeshData, std::string> mesh_data_load(const MeshBlocks& b) {
    MeshData m;
    std::size_t n_pos = 0, n_joints = 0, n_weights = 0, n_ibm = 0, n_idx = 0, n_par = 0, n_bt = 0, n_br = 0, n_mb = 0;
    auto pos = view<float, 3>(b.positions, n_pos);
    auto joints = view<std::uint16_t, 4>(b.joints, n_joints);
    auto weights = view<float, 4>(b.weights, n_weights);
    auto ibm = view<float, 16>(b.inverse_bind_matrices, n_ibm);
    auto idx = view<std::uint16_t, 1>(b.indices, n_idx);
    auto par = view<std::int16_t, 1>(b.parents, n_par);
    auto bt = view<float, 3>(b.bind_translations, n_bt);
    auto br = view<float, 4>(b.bind_rotations, n_br);
    auto mb = view<float, 16>(b.mesh_bind_matrix, n_mb);
    // Reports the first failed view in the order listed. This has to come before the dereferences
    // below, as using * on a std::expected that holds an error is undefined.
    for (const std::string* e : {pos ? nullptr : &pos.error(), joints ? nullptr : &joints.error(),
                                 weights ? nullptr : &weights.error(), ibm ? nullptr : &ibm.error(),
                                 idx ? nullptr : &idx.error(), par ? nullptr : &par.error(), bt ? nullptr : &bt.error(),
                                 br ? nullptr : &br.error(), mb ? nullptr : &mb.error()})
        if (e) return std::unexpected(*e);
    m.positions = *pos;
    m.joints = *joints;
    m.weights = *weights;
    m.inverse_bind_matrices = *ibm;
    // view yields one-element arrays for N = 1; they have the size of their scalar, so the same
    // memory and count serve as a flat span.
    m.indices = std::span<const std::uint16_t>(reinterpret_cast<const std::uint16_t*>(idx->data()), idx->size());
    m.parents = std::span<const std::int16_t>(reinterpret_cast<const std::int16_t*>(par->data()), par->size());
    m.bind_translations = *bt;
    m.bind_rotations = *br;
    m.bone_names = b.bone_names;
    // Without a whole matrix the mesh is not moved.
    m.mesh_bind_matrix = mb->empty() ? std::array<float, 16>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1} : (*mb)[0];
    const std::size_t names = m.bone_name_list().size();

    const struct {
        std::string_view what;
        std::size_t found, expected;
    } checks[] = {
        {"positions count mismatch", n_pos, kMeshVertices},   {"joints count mismatch", n_joints, kMeshVertices},
        {"weights count mismatch", n_weights, kMeshVertices}, {"IBM count mismatch", n_ibm, kMeshBones},
        {"indices count mismatch", n_idx, kMeshIndices},      {"parents count mismatch", n_par, kMeshBones},
        {"bind_translations count mismatch", n_bt, kMeshBones},
        {"bind_rotations count mismatch", n_br, kMeshBones},
    };
    for (const auto& c : checks)
        if (c.found != c.expected) return std::unexpected(count_error(c.what, c.found, c.expected));
    // A line feed after the last name adds an empty entry, which counts here as one more name.
    if (names != kMeshBones)
        return std::unexpected(client::format("bone_names count mismatch: expected {}, got {}", kMeshBones, names));
    m.vertex_count = kMeshVertices;
    m.bone_count = kMeshBones;
    m.index_count = kMeshIndices;
    return m;
}

const MeshBlocks& builtin_mesh_blocks(bool right_hand) {
    static const MeshBlocks blocks[2] = {blocks_of(0), blocks_of(1)};
    return blocks[right_hand ? 1 : 0];
}

// The first call for either hand loads both; a failed side throws only when that side is asked
// for.
const MeshData& builtin_mesh(bool right_hand) {
    // Built once; a failed build is kept and reported on every access.
    static const std::expected<MeshData, std::string> meshes[2] = {mesh_data_load(builtin_mesh_blocks(false)),
                                                                   mesh_data_load(builtin_mesh_blocks(true))};
    const auto& m = meshes[right_hand ? 1 : 0];
    if (!m) throw std::logic_error("built-in hand mesh: " + m.error());
    return *m;
}

const TaxelMap& builtin_taxel_map() {
    // Never destroyed: point-cloud handler tasks may still read it while the process exits.
    static const TaxelMap* map = new TaxelMap([] {
        using namespace mesh_blocks;
        TaxelMap t;
        // Joins bytes by hand, low byte first, so neither alignment nor host byte order matters:
        // 0x34, 0x12 becomes 0x1234. An odd last byte is dropped.
        auto u16s = [](const Block& b) {
            std::vector<std::uint16_t> v(b.size / 2);
            for (std::size_t i = 0; i < v.size(); ++i)
                v[i] = static_cast<std::uint16_t>(b.data[2 * i] | (b.data[2 * i + 1] << 8));
            return v;
        };
        t.vertex = u16s(kTaxelVertex);
        t.zone_index = u16s(kTaxelZoneIndex);
        t.zone.assign(kTaxelZone.data, kTaxelZone.data + kTaxelZone.size);
        return t;
    }());
    return *map;
}

}  // namespace kova::algorithms
