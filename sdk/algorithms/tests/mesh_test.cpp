// The built-in hand mesh and taxel map: every stated property, the exact left/right mirror, the
// load checks, and the skinner's bind-pose and degenerate cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "kova/algorithms/mesh_data.hpp"
#include "kova/algorithms/mesh_skinning.hpp"
#include "log_capture.hpp"

namespace {

using namespace kova::algorithms;

// The tests pin down the built-in left and right hand meshes, the taxel map, the mesh loader and
// the skinner. Loader tests take an EditableBlocks copy of the left blocks, change one part and
// pass blocks() to mesh_data_load. Skinner tests turn bind translations into skeleton joints with
// bind_joints, call skin, and then read posed positions and rotations, which belong to the last
// skin call. The order of this table is the bone index that the tests use as bare numbers: 11 is
// the index finger's proximal phalanx, 18 the thumb tip and 24 the wrist.
const char* kNames[25] = {
    "middle-finger-metacarpal", "middle-finger-phalanx-proximal", "middle-finger-phalanx-intermediate",
    "middle-finger-phalanx-distal", "middle-finger-tip", "ring-finger-metacarpal", "ring-finger-phalanx-proximal",
    "ring-finger-phalanx-intermediate", "ring-finger-phalanx-distal", "ring-finger-tip", "index-finger-metacarpal",
    "index-finger-phalanx-proximal", "index-finger-phalanx-intermediate", "index-finger-phalanx-distal",
    "index-finger-tip", "thumb-metacarpal", "thumb-phalanx-proximal", "thumb-phalanx-distal", "thumb-tip",
    "pinky-finger-metacarpal", "pinky-finger-phalanx-proximal", "pinky-finger-phalanx-intermediate",
    "pinky-finger-phalanx-distal", "pinky-finger-tip", "wrist"};

// TRS of a bind pose in double, column-major.
std::array<double, 16> trs_d(const std::array<float, 3>& t, const std::array<float, 4>& qf) {
    double x = qf[0], y = qf[1], z = qf[2], w = qf[3];
    // The matrix below is a rotation only for a unit quaternion, and float storage leaves the
    // length slightly off, so it is normalised in double first.
    const double n = std::sqrt(x * x + y * y + z * z + w * w);
    x /= n, y /= n, z /= n, w /= n;
    // Elements 0 to 2, 4 to 6 and 8 to 10 are the rotation's columns, and 12 to 14 the
    // translation. The wrist quaternion {0, 1, 0, 0} gives the diagonal -1, 1, -1, the same as the
    // wrist matrix expected below.
    return {x * x + w * w - y * y - z * z, 2 * (x * y + z * w), 2 * (x * z - y * w), 0,
            2 * (x * y - z * w), w * w - x * x + y * y - z * z, 2 * (y * z + x * w), 0,
            2 * (x * z + y * w), 2 * (y * z - x * w), w * w - x * x - y * y + z * z, 0, t[0], t[1], t[2], 1};
}

TEST(HandMesh, CountsNamesAndBindPose) {
    for (bool right : {false, true}) {
        const MeshData& m = builtin_mesh(right);
        EXPECT_EQ(m.positions.size(), 2187u);
        EXPECT_EQ(m.joints.size(), 2187u);
        EXPECT_EQ(m.weights.size(), 2187u);
        EXPECT_EQ(m.inverse_bind_matrices.size(), 25u);
        EXPECT_EQ(m.indices.size(), 12954u);
        EXPECT_EQ(m.parents.size(), 25u);
        // The 25 names hold 584 characters, and the 24 line feeds between them make 608. That
        // total leaves no room for a trailing line feed.
        EXPECT_EQ(m.bone_names.size(), 608u);
        EXPECT_NE(m.bone_names.back(), '\n');
        const auto names = m.bone_name_list();
        ASSERT_EQ(names.size(), 25u);
        for (int b = 0; b < 25; ++b) EXPECT_EQ(names[b], kNames[b]);
        for (auto p : m.parents) EXPECT_EQ(p, -1);
        for (int b : {0, 5, 10, 15, 19, 24}) EXPECT_EQ(m.bind_translations[b], (std::array<float, 3>{0, 0, 0})) << b;
        EXPECT_EQ(m.bind_rotations[24], (std::array<float, 4>{0, 1, 0, 0}));
        EXPECT_EQ(m.inverse_bind_matrices[24],
                  (std::array<float, 16>{-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1}));
        EXPECT_EQ(m.mesh_bind_matrix, (std::array<float, 16>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
        for (int b = 0; b < 25; ++b) {
            // IBM * TRS must be the identity: compare IBM with the exact inverse of the rigid TRS.
            const auto t = trs_d(m.bind_translations[b], m.bind_rotations[b]);
            // A rigid transform is inverted by transposing its rotation and taking minus that
            // transpose times the translation. No general matrix inverse is needed.
            std::array<double, 16> inv{};
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) inv[j * 4 + i] = t[i * 4 + j];
            // This has to follow the transpose loop, because it reads row i of the inverse
            // rotation from inv[i], inv[4 + i] and inv[8 + i].
            for (int i = 0; i < 3; ++i) inv[12 + i] = -(inv[i] * t[12] + inv[4 + i] * t[13] + inv[8 + i] * t[14]);
            inv[15] = 1;
            for (int e = 0; e < 16; ++e) EXPECT_NEAR(m.inverse_bind_matrices[b][e], inv[e], 1e-7) << b << ' ' << e;
        }
        for (auto i : m.indices) EXPECT_LT(i, 2187u);
    }
}

TEST(HandMesh, WeightsAndExtent) {
    const MeshData& m = builtin_mesh(false);
    std::set<int> weighted;
    for (std::size_t v = 0; v < 2187; ++v) {
        double sum = 0;
        int used = 0;
        for (int k = 0; k < 4; ++k) {
            // A slot with zero weight has no influence, so its joint number must not enter the set
            // of weighted bones.
            if (m.weights[v][k] == 0.0f) continue;
            ++used;
            sum += m.weights[v][k];
            weighted.insert(m.joints[v][k]);
        }
        EXPECT_GE(used, 1) << v;
        EXPECT_NEAR(sum, 1.0, 1e-6) << v;
    }
    EXPECT_EQ(weighted.size(), 19u);
    // The five fingertips and the wrist carry no weight, which leaves 25 - 6 = 19 weighted bones,
    // the highest being 22, the little finger's distal phalanx.
    for (int b : {4, 9, 14, 18, 23, 24}) EXPECT_FALSE(weighted.count(b)) << b;
    EXPECT_EQ(*weighted.rbegin(), 22);

    // The start values work because the mesh lies well inside -1 to 1 on each axis, so the first
    // vertex already replaces them.
    std::array<float, 3> lo{1, 1, 1}, hi{-1, -1, -1};
    for (const auto& p : m.positions)
        for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], p[a]), hi[a] = std::max(hi[a], p[a]);
    const float want_lo[3] = {-0.0776f, -0.1804f, -0.0411f}, want_hi[3] = {0.0951f, 0.0499f, 0.0357f};
    for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(lo[a], want_lo[a], 1e-6) << a;
        EXPECT_NEAR(hi[a], want_hi[a], 1e-6) << a;
    }
    EXPECT_EQ(m.bind_translations[18], (std::array<float, 3>{0.0926f, -0.0895f, 0.0291f}));
}

TEST(HandMesh, RightIsTheExactMirrorOfTheLeft) {
    const MeshData& l = builtin_mesh(false);
    const MeshData& r = builtin_mesh(true);
    // The mirror plane is x = 0. Exact equality is asked for because negating a float loses
    // nothing.
    for (std::size_t v = 0; v < 2187; ++v)
        EXPECT_EQ(r.positions[v], (std::array<float, 3>{-l.positions[v][0], l.positions[v][1], l.positions[v][2]}));
    for (int b = 0; b < 25; ++b) {
        const auto& t = l.bind_translations[b];
        const auto& q = l.bind_rotations[b];
        EXPECT_EQ(r.bind_translations[b], (std::array<float, 3>{-t[0], t[1], t[2]}));
        // Mirroring in x turns a rotation (x, y, z, w) into (x, -y, -z, w). The stored form is
        // that quaternion with all four signs flipped, which is the same rotation, but this
        // comparison accepts only the stored signs.
        EXPECT_EQ(r.bind_rotations[b], (std::array<float, 4>{-q[0], q[1], q[2], -q[3]}));
        for (int e = 0; e < 16; ++e) {
            const int row = e % 4, col = e / 4;
            // Mirroring a matrix on both sides negates the entries where exactly one of row and
            // column is 0. Element 12 (row 0, column 3) flips, while element 0 is flipped twice
            // and stays. A zero that becomes -0 still compares equal.
            const float s = (row == 0) != (col == 0) ? -1.0f : 1.0f;
            EXPECT_EQ(r.inverse_bind_matrices[b][e], s * l.inverse_bind_matrices[b][e]) << b << ' ' << e;
        }
    }
    // A mirror image turns triangles inside out, so the last two corners are swapped: (a, b, c) on
    // the left is (a, c, b) on the right.
    for (std::size_t t = 0; t < 12954; t += 3) {
        EXPECT_EQ(r.indices[t], l.indices[t]);
        EXPECT_EQ(r.indices[t + 1], l.indices[t + 2]);
        EXPECT_EQ(r.indices[t + 2], l.indices[t + 1]);
    }
    // Shared blocks are the same storage.
    EXPECT_EQ(l.joints.data(), r.joints.data());
    EXPECT_EQ(l.weights.data(), r.weights.data());
    EXPECT_EQ(l.bone_names.data(), r.bone_names.data());
}

TEST(TaxelMap, ZonesIndicesAndVertices) {
    const TaxelMap& t = builtin_taxel_map();
    ASSERT_EQ(t.size(), 526u);
    const std::size_t counts[6] = {288, 41, 43, 58, 52, 44};
    const std::uint16_t max_index[6] = {304, 43, 44, 59, 53, 54};
    const std::size_t accepted[6] = {308, 50, 45, 60, 54, 55};
    // It runs on through all six zones, so entries must be grouped by zone in ascending order. The
    // counts add up to 526, which covers the whole map.
    std::size_t i = 0;
    for (int z = 0; z < 6; ++z) {
        std::set<std::uint16_t> seen;
        for (std::size_t k = 0; k < counts[z]; ++k, ++i) {
            EXPECT_EQ(t.zone[i], z) << i;
            EXPECT_GE(t.zone_index[i], 1) << i;
            // Indices start at 1 and stay below the zone's length, with gaps allowed: the palm has
            // 288 entries, a highest index of 304 and a length of 308.
            EXPECT_LT(t.zone_index[i], accepted[z]) << i;
            EXPECT_TRUE(seen.insert(t.zone_index[i]).second) << i;
        }
        EXPECT_EQ(*seen.begin(), 1);
        EXPECT_EQ(*seen.rbegin(), max_index[z]);
    }
    std::set<std::uint16_t> verts(t.vertex.begin(), t.vertex.end());
    // As many distinct vertices as entries means that no two taxels share a vertex.
    EXPECT_EQ(verts.size(), 526u);
    EXPECT_EQ(*verts.begin(), 1);
    EXPECT_EQ(*verts.rbegin(), 1673);
}

// A copy of the left blocks whose parts a test may change.
struct EditableBlocks {
    std::vector<std::uint8_t> pos, ibm, idx, bt, br, joints, weights, parents, mb;
    std::string names;
    EditableBlocks() {
        const MeshBlocks& b = builtin_mesh_blocks(false);
        auto cp = [](std::span<const std::uint8_t> s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
        pos = cp(b.positions), ibm = cp(b.inverse_bind_matrices), idx = cp(b.indices), bt = cp(b.bind_translations);
        br = cp(b.bind_rotations), joints = cp(b.joints), weights = cp(b.weights), parents = cp(b.parents);
        mb = cp(b.mesh_bind_matrix);
        names = std::string(b.bone_names);
    }
    // The result refers to this object's buffers, so the object must outlive it, and a resize
    // after this call can leave it dangling.
    MeshBlocks blocks() const { return {pos, ibm, idx, bt, br, joints, weights, parents, mb, names}; }
};

TEST(HandMesh, LoadRefusesWrongCounts) {
    struct Case {
        const char* what;
        void (*edit)(EditableBlocks&);
        const char* text;
    };
    // The sizes follow from the element layouts: 12 bytes per position, 64 per matrix and 2 per
    // index, so cutting 6 bytes removes one triangle. The weights take 2187 * 16 = 34992 bytes,
    // and one more gives the 34993 in the message. Cutting at the last line feed drops "wrist".
    const Case cases[] = {
        {"2186 positions", [](EditableBlocks& e) { e.pos.resize(e.pos.size() - 12); },
         "positions count mismatch: found 2186, expected 2187"},
        {"24 bone names", [](EditableBlocks& e) { e.names.resize(e.names.rfind('\n')); },
         "bone_names count mismatch: expected 25, got 24"},
        {"odd byte length", [](EditableBlocks& e) { e.weights.push_back(0); },
         "raw byte length 34993 is not a multiple of element size 4"},
        {"24 matrices", [](EditableBlocks& e) { e.ibm.resize(e.ibm.size() - 64); }, "IBM count mismatch: found 24, expected 25"},
        {"short triangle list", [](EditableBlocks& e) { e.idx.resize(e.idx.size() - 6); },
         "indices count mismatch: found 12951, expected 12954"},
    };
    for (const Case& c : cases) {
        // Each case edits a fresh copy, so an earlier edit cannot cause a later error.
        EditableBlocks e;
        c.edit(e);
        auto m = mesh_data_load(e.blocks());
        ASSERT_FALSE(m) << c.what;
        EXPECT_EQ(m.error(), c.text) << c.what;
    }
    // A CR before each LF is not part of the names.
    EditableBlocks e;
    std::string crlf;
    // The 24 line ends each grow by one byte, making 632 bytes, so the load must go by the number
    // of names and not by the length of the text.
    for (char ch : e.names) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    e.names = crlf;
    auto m = mesh_data_load(e.blocks());
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->bone_name_list()[24], "wrist");
}

TEST(HandMesh, MisalignedBlockIsCopied) {
    EditableBlocks e;
    std::vector<std::uint8_t> shifted(e.pos.size() + 1);
    // The vector's own storage is aligned for float, so data starting one byte in is certain not
    // to be.
    std::memcpy(shifted.data() + 1, e.pos.data(), e.pos.size());
    MeshBlocks b = e.blocks();
    b.positions = std::span<const std::uint8_t>(shifted).subspan(1);
    auto m = mesh_data_load(b);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(m->positions.data()) % alignof(float), 0u);
    EXPECT_EQ(m->positions[5], builtin_mesh(false).positions[5]);
}

// Skeleton joints that put every driven bone head on its bind position.
std::vector<Vec3f> bind_joints(const MeshSkinner& s, const MeshData& m, bool right) {
    // Joints without a bone keep this off-hand position, so a skinner that used one of them would
    // move vertices visibly.
    std::vector<Vec3f> j(21, Vec3f{0.3f, 0.2f, 0.1f});  // joint 1 drives nothing
    for (std::size_t k = 0; k < 21; ++k) {
        const int b = s.bone_index(kSkeletonBoneNames[k]);
        if (b < 0) continue;
        const auto& p = m.bind_translations[b];
        // Mesh axes become skeleton axes by a proper rotation for each hand. The left thumb tip
        // (0.0926, -0.0895, 0.0291) becomes (0.0926, -0.0291, -0.0895). Its right twin starts with
        // x negated and ends at (0.0926, 0.0291, -0.0895), so the hands differ only in the sign of
        // the second axis.
        j[k] = right ? Vec3f{-p[0], p[2], p[1]} : Vec3f{p[0], -p[2], p[1]};
    }
    return j;
}

TEST(MeshSkinner, BindPoseLeavesEveryVertexAtRest) {
    for (bool right : {false, true}) {
        const MeshData& m = builtin_mesh(right);
        MeshSkinner s(m, right);
        s.skin(bind_joints(s, m, right));
        for (std::size_t v = 0; v < m.vertex_count; ++v) {
            const auto& p = m.positions[v];
            // Vertices go through the same axis change as the joints in bind_joints; the two must
            // be kept in step.
            const Vec3f want = right ? Vec3f{-p[0], p[2], p[1]} : Vec3f{p[0], -p[2], p[1]};
            for (int a = 0; a < 3; ++a) ASSERT_NEAR(s.posed(v)[a], want[a], 1e-6) << right << ' ' << v;
        }
        // Tips turn as their distal bones.
        for (auto [tip, distal] : {std::pair{4, 3}, {9, 8}, {14, 13}, {18, 17}, {23, 22}})
            EXPECT_EQ(s.current_rotation(tip), s.current_rotation(distal));
    }
}

TEST(MeshSkinner, ThumbBaseJointAndDegenerateBones) {
    const MeshData& m = builtin_mesh(false);
    // Two skinners are used so that both results can be read side by side after their skin calls.
    MeshSkinner a(m, false), b(m, false);
    auto j = bind_joints(a, m, false);
    // Bend the index finger, then move joint 1: no vertex changes.
    j[6] = {j[6][0] + 0.01f, j[6][1] + 0.02f, j[6][2] - 0.01f};
    a.skin(j);
    j[1] = {5, 5, 5};
    b.skin(j);
    for (std::size_t v = 0; v < m.vertex_count; ++v) ASSERT_EQ(a.posed(v), b.posed(v));

    // The proximal head on its child's head: the bone keeps its bind rotation.
    auto k = bind_joints(a, m, false);
    // The two heads now coincide, so the bone has no direction to turn towards. This skinner has
    // already posed a bent finger, so a rotation left over from that pose would show here.
    k[5] = k[6];
    a.skin(k);
    {
        const auto q = m.bind_rotations[11], got = a.current_rotation(11);
        // The expected bind rotation is normalised before it is compared with the skinner's.
        const float n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(got[c], q[c] / n, 1e-6);
    }
    // Turned back on itself (dot < -0.99): bind rotation too.
    auto r = bind_joints(a, m, false);
    // Joint 6 is reflected through joint 5: with 0.1 and 0.4 on one axis it lands at -0.2. The
    // bone then points exactly opposite to its bind direction, a dot product of -1, where the
    // turning axis is not defined.
    for (int c = 0; c < 3; ++c) r[6][c] = r[5][c] - (r[6][c] - r[5][c]);
    a.skin(r);
    const auto q = a.current_rotation(11), qb = m.bind_rotations[11];
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(q[c], qb[c], 1e-6);
}

TEST(MeshSkinner, UnweightedVertexGoesToOriginAndSingularBindWarns) {
    EditableBlocks e;
    // Sixteen bytes are the four float weights of one vertex.
    std::memset(e.weights.data(), 0, 16);  // vertex 0
    std::memset(e.mb.data(), 0, e.mb.size());
    auto m = mesh_data_load(e.blocks());
    ASSERT_TRUE(m);
    // The capture has to exist before the skinner, because the warning is expected from the
    // constructor, before skin is called.
    kova_test::LogCapture logs;
    MeshSkinner s(*m, false);
    EXPECT_EQ(logs.count("mesh_bind_matrix is singular, using identity inverse"), 1u);
    s.skin(bind_joints(s, *m, false));
    EXPECT_EQ(s.posed(0), (Vec3f{0, 0, 0}));
    const auto& p = m->positions[7];
    // A vertex that still has weights lands at its rest position, so the identity fallback does
    // not disturb the rest of the mesh.
    EXPECT_NEAR(s.posed(7)[0], p[0], 1e-6);
}

}  // namespace
