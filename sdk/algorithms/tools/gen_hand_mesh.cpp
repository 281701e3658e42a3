// Writes the built-in hand mesh and taxel map as a C++ source of byte blocks.
//
// The hand is procedural: a palm tube (open at the wrist) and five closed finger tubes, each
// following its bones, weighted to the bones it follows with blends around the joints. The left
// hand is built (thumb towards +x, fingers towards -y, palm facing -z), scaled onto its stated
// extent; the right hand is its exact mirror in x. Taxels sit on the palm-facing side.
//   kova_gen_hand_mesh <out.cpp>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

namespace {

using V3 = std::array<double, 3>;
using Q = std::array<double, 4>;  // x, y, z, w

V3 add(V3 a, V3 b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
V3 sub(V3 a, V3 b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
V3 mul(V3 a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
double dot(V3 a, V3 b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
V3 cross(V3 a, V3 b) { return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}; }
double norm(V3 a) { return std::sqrt(dot(a, a)); }
V3 unit(V3 a) { return mul(a, 1.0 / norm(a)); }

constexpr int kBones = 25;
const char* kBoneNames[kBones] = {
    "middle-finger-metacarpal", "middle-finger-phalanx-proximal", "middle-finger-phalanx-intermediate",
    "middle-finger-phalanx-distal", "middle-finger-tip", "ring-finger-metacarpal", "ring-finger-phalanx-proximal",
    "ring-finger-phalanx-intermediate", "ring-finger-phalanx-distal", "ring-finger-tip", "index-finger-metacarpal",
    "index-finger-phalanx-proximal", "index-finger-phalanx-intermediate", "index-finger-phalanx-distal",
    "index-finger-tip", "thumb-metacarpal", "thumb-phalanx-proximal", "thumb-phalanx-distal", "thumb-tip",
    "pinky-finger-metacarpal", "pinky-finger-phalanx-proximal", "pinky-finger-phalanx-intermediate",
    "pinky-finger-phalanx-distal", "pinky-finger-tip", "wrist"};
constexpr int kWrist = 24;

struct Vertex {
    V3 p;
    std::vector<std::pair<int, double>> w;  // bone, weight
    bool taxel_candidate = false;
};

struct Finger {
    int zone;                   // taxel zone: 1 thumb .. 5 pinky
    std::vector<int> bones;     // metacarpal, phalanges..., tip (bone indices)
    std::vector<V3> heads;      // heads of bones[1..]: the joints, last one the tip
    V3 start;                   // where the tube begins, inside the palm
    double radius;
    int rings;
};

// Rotation taking unit a onto unit b.
Q rotation_between(V3 a, V3 b) {
    V3 c = cross(a, b);
    const double s = norm(c), d = dot(a, b);
    if (s < 1e-12) return {0, 0, 0, 1};
    const double h = 0.5 * std::atan2(s, d);
    c = mul(c, std::sin(h) / s);
    return {c[0], c[1], c[2], std::cos(h)};
}

// Column-major 4x4 of TRS(t, q) with q normalised, in double.
std::array<double, 16> trs(const float* t, const float* qf) {
    double x = qf[0], y = qf[1], z = qf[2], w = qf[3];
    const double n = std::sqrt(x * x + y * y + z * z + w * w);
    x /= n, y /= n, z /= n, w /= n;
    const double m00 = x * x + w * w - y * y - z * z, m01 = 2 * (x * y - z * w), m02 = 2 * (x * z + y * w);
    const double m10 = 2 * (x * y + z * w), m11 = w * w - x * x + y * y - z * z, m12 = 2 * (y * z - x * w);
    const double m20 = 2 * (x * z - y * w), m21 = 2 * (y * z + x * w), m22 = w * w - x * x - y * y + z * z;
    return {m00, m10, m20, 0, m01, m11, m21, 0, m02, m12, m22, 0, t[0], t[1], t[2], 1};
}

// Inverse of a rigid transform (column-major): R^T and -R^T t.
std::array<double, 16> rigid_inverse(const std::array<double, 16>& m) {
    std::array<double, 16> r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[j * 4 + i] = m[i * 4 + j];
    for (int i = 0; i < 3; ++i) r[12 + i] = -(r[i] * m[12] + r[4 + i] * m[13] + r[8 + i] * m[14]);
    r[15] = 1;
    return r;
}

template <class T>
void put(std::vector<std::uint8_t>& out, T v) {
    std::uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));  // the generator runs on a little-endian host, as the module does
    out.insert(out.end(), b, b + sizeof(T));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kova_gen_hand_mesh <out.cpp>\n");
        return 2;
    }
    std::vector<Vertex> verts;
    std::vector<std::array<int, 3>> tris;
    std::vector<int> component;  // natural component of each vertex: 0 palm, 1..5 fingers

    // ---- palm: open at the wrist (y = +0.05), capped at the knuckles ----
    // Metacarpal bones of index, middle, ring, pinky and their knuckle x, for the palm's weights.
    const int meta[4] = {10, 0, 5, 19};
    const double knuckle_x[4] = {0.030, 0.009, -0.012, -0.032};
    {
        const int K = 34, R = 26;
        const double y0 = 0.05, y1 = -0.080;
        for (int i = 0; i < R; ++i) {
            const double f = static_cast<double>(i) / (R - 1);
            const double y = y0 + (y1 - y0) * f;
            const double a = 0.036 + 0.011 * f, b = 0.016 + 0.002 * std::sin(3.14159 * f);
            const double cx = 0.004 * f;
            for (int k = 0; k < K; ++k) {
                const double th = 2 * M_PI * k / K;
                const double c = std::cos(th), s = std::sin(th);
                // A rounded box section: superellipse of exponent 4.
                const double px = a * std::copysign(std::sqrt(std::fabs(c)), c);
                const double pz = b * std::copysign(std::sqrt(std::fabs(s)), s);
                Vertex v;
                v.p = {cx + px, y, pz};
                // Between the two nearest finger metacarpals by x; the thumb's near the thumb base.
                const double x = v.p[0];
                int j = 0;
                while (j < 2 && x < knuckle_x[j + 1]) ++j;
                double t = (knuckle_x[j] - x) / (knuckle_x[j] - knuckle_x[j + 1]);
                t = std::clamp(t, 0.0, 1.0);
                double wt = 0;
                if (x > 0.015 && y > -0.05) wt = std::clamp((x - 0.015) / 0.03, 0.0, 1.0) * std::clamp((y + 0.05) / 0.04, 0.0, 1.0) * 0.6;
                if (1 - t > 1e-9) v.w.push_back({meta[j], (1 - t) * (1 - wt)});
                if (t > 1e-9) v.w.push_back({meta[j + 1], t * (1 - wt)});
                if (wt > 1e-9) v.w.push_back({15, wt});
                v.taxel_candidate = s < -0.2 && i >= 2;
                verts.push_back(v);
                component.push_back(0);
            }
        }
        for (int i = 0; i + 1 < R; ++i)
            for (int k = 0; k < K; ++k) {
                const int a = i * K + k, b = i * K + (k + 1) % K, c = (i + 1) * K + (k + 1) % K, d = (i + 1) * K + k;
                tris.push_back({a, c, b});
                tris.push_back({a, d, c});
            }
        Vertex cap;
        cap.p = {0.004, y1 - 0.006, 0};
        cap.w = {{0, 0.5}, {10, 0.25}, {5, 0.25}};
        verts.push_back(cap);
        component.push_back(0);
        const int e = static_cast<int>(verts.size()) - 1, last = (R - 1) * K;
        for (int k = 0; k < K; ++k) tris.push_back({e, last + k, last + (k + 1) % K});
    }

    // ---- fingers ----
    auto finger_dir = [](double sx) { return unit({sx, -1.0, 0.0}); };
    std::vector<Finger> fingers;
    {
        Finger th;
        th.zone = 1;
        th.bones = {15, 16, 17, 18};
        th.heads = {{0.046, -0.032, 0.013}, {0.068, -0.060, 0.021}, {0.088, -0.085, 0.027}};
        th.start = {0.022, 0.004, 0.006};
        th.radius = 0.0115;
        th.rings = 12;
        fingers.push_back(th);
        struct FingerDef { int zone, base; V3 knuckle; double splay, l1, l2, l3, r; int rings; };
        const FingerDef finger_defs[] = {
            {2, 10, {0.030, -0.080, 0.001}, 0.08, 0.040, 0.025, 0.020, 0.0085, 16},
            {3, 0, {0.009, -0.085, 0.001}, 0.0, 0.045, 0.028, 0.021, 0.0090, 17},
            {4, 5, {-0.012, -0.082, 0.001}, -0.06, 0.042, 0.026, 0.020, 0.0085, 16},
            {5, 19, {-0.032, -0.075, 0.000}, -0.14, 0.033, 0.020, 0.018, 0.0075, 15},
        };
        for (const FingerDef& s : finger_defs) {
            Finger f;
            f.zone = s.zone;
            f.bones = {s.base, s.base + 1, s.base + 2, s.base + 3, s.base + 4};
            const V3 d = finger_dir(s.splay);
            f.heads = {s.knuckle, add(s.knuckle, mul(d, s.l1)), add(s.knuckle, mul(d, s.l1 + s.l2)),
                       add(s.knuckle, mul(d, s.l1 + s.l2 + s.l3))};
            f.start = sub(s.knuckle, mul(d, 0.014));
            f.radius = s.r;
            f.rings = s.rings;
            fingers.push_back(f);
        }
    }
    for (const Finger& f : fingers) {
        const int K = 17;
        // Path: start, then the heads; arc length of each point.
        std::vector<V3> path = {f.start};
        path.insert(path.end(), f.heads.begin(), f.heads.end());
        std::vector<double> arc = {0};
        for (std::size_t i = 1; i < path.size(); ++i) arc.push_back(arc.back() + norm(sub(path[i], path[i - 1])));
        const double total = arc.back();
        const int base = static_cast<int>(verts.size());
        auto at = [&](double s, V3& p, V3& dir) {
            std::size_t i = 1;
            while (i + 1 < path.size() && s > arc[i]) ++i;
            const double t = std::clamp((s - arc[i - 1]) / (arc[i] - arc[i - 1]), 0.0, 1.0);
            dir = unit(sub(path[i], path[i - 1]));
            p = add(path[i - 1], mul(sub(path[i], path[i - 1]), t));
        };
        // Weights along the path: bone k spans from joint k-1 to joint k (joint = arc of head k).
        auto weights = [&](double s) {
            std::vector<std::pair<int, double>> w;
            const int nb = static_cast<int>(f.bones.size()) - 1;  // weighted bones: all but the tip
            const double blend = 0.004;
            int seg = 0;
            while (seg + 1 < nb && s > arc[seg + 1]) ++seg;
            // Nearest joint between bone seg and its neighbour.
            const double hi = seg + 1 < nb ? arc[seg + 1] : 1e9, lo = seg > 0 ? arc[seg] : -1e9;
            if (hi - s < blend) {
                const double t = (s - (hi - blend)) / (2 * blend);
                w = {{f.bones[seg], 1 - t}, {f.bones[seg + 1], t}};
            } else if (s - lo < blend) {
                const double t = (s - (lo - blend)) / (2 * blend);
                w = {{f.bones[seg - 1], 1 - t}, {f.bones[seg], t}};
            } else {
                w = {{f.bones[seg], 1.0}};
            }
            return w;
        };
        for (int i = 0; i < f.rings; ++i) {
            const double s = total * (0.02 + 0.96 * i / (f.rings - 1));
            V3 c, d;
            at(s, c, d);
            const V3 side = unit(cross(d, {0, 0, 1}));
            const V3 up = cross(side, d);
            const double r = f.radius * (1.0 - 0.25 * s / total);
            for (int k = 0; k < K; ++k) {
                const double th = 2 * M_PI * k / K;
                Vertex v;
                const double sn = std::sin(th);
                v.p = add(c, add(mul(side, r * std::cos(th)), mul(up, r * 0.85 * sn)));
                v.w = weights(s);
                v.taxel_candidate = dot(up, V3{0, 0, 1}) * sn < -0.2;
                verts.push_back(v);
                component.push_back(f.zone);
            }
        }
        for (int i = 0; i + 1 < f.rings; ++i)
            for (int k = 0; k < K; ++k) {
                const int a = base + i * K + k, b = base + i * K + (k + 1) % K;
                const int c = base + (i + 1) * K + (k + 1) % K, d = base + (i + 1) * K + k;
                tris.push_back({a, c, b});
                tris.push_back({a, d, c});
            }
        V3 c0, d0, c1, d1;
        at(total * 0.02, c0, d0);
        at(total * 0.98, c1, d1);
        Vertex s0, s1;
        s0.p = sub(c0, mul(d0, f.radius * 0.6));
        s0.w = weights(total * 0.02);
        s1.p = add(c1, mul(d1, f.radius * 0.55));
        s1.w = weights(total * 0.98);
        const int e0 = static_cast<int>(verts.size()), e1 = e0 + 1;
        verts.push_back(s0);
        verts.push_back(s1);
        component.push_back(f.zone);
        component.push_back(f.zone);
        const int last = base + (f.rings - 1) * K;
        for (int k = 0; k < K; ++k) {
            tris.push_back({e0, base + k, base + (k + 1) % K});
            tris.push_back({e1, last + (k + 1) % K, last + k});
        }
    }
    const int V = static_cast<int>(verts.size());
    if (V != 2187 || tris.size() != 4318) {
        std::fprintf(stderr, "hand mesh: %d vertices, %zu triangles\n", V, tris.size());
        return 1;
    }

    // ---- onto the stated extent ----
    const double lo[3] = {-0.0776, -0.1804, -0.0411}, hi[3] = {0.0951, 0.0499, 0.0357};
    double mn[3] = {1e9, 1e9, 1e9}, mx[3] = {-1e9, -1e9, -1e9};
    for (const Vertex& v : verts)
        for (int a = 0; a < 3; ++a) mn[a] = std::min(mn[a], v.p[a]), mx[a] = std::max(mx[a], v.p[a]);
    auto map = [&](V3 p) {
        for (int a = 0; a < 3; ++a) p[a] = lo[a] + (p[a] - mn[a]) * (hi[a] - lo[a]) / (mx[a] - mn[a]);
        return p;
    };
    for (Vertex& v : verts) v.p = map(v.p);

    // ---- bind pose: heads in the mesh frame, every bone a root ----
    std::array<V3, kBones> head{};
    std::array<int, kBones> child;
    child.fill(-1);
    for (Finger& f : fingers) {
        for (std::size_t k = 0; k < f.heads.size(); ++k) head[f.bones[k + 1]] = map(f.heads[k]);
        for (std::size_t k = 0; k + 1 < f.bones.size(); ++k) child[f.bones[k]] = f.bones[k + 1];
    }
    head[18] = {0.0926, -0.0895, 0.0291};  // the thumb tip, exactly
    std::array<std::array<float, 3>, kBones> t_left{};
    std::array<std::array<float, 4>, kBones> q_left{};
    for (int b = 0; b < kBones; ++b) {
        for (int a = 0; a < 3; ++a) t_left[b][a] = static_cast<float>(head[b][a]);
        Q q{0, 0, 0, 1};
        if (b == kWrist) q = {0, 1, 0, 0};
        else if (child[b] >= 0) q = rotation_between({0, -1, 0}, unit(sub(head[child[b]], head[b])));
        for (int a = 0; a < 4; ++a) q_left[b][a] = static_cast<float>(q[a]);
    }
    for (int b = 0; b < kBones; ++b)  // tips point as their distal bones do
        if (child[b] < 0 && b != kWrist) {
            for (int d = 0; d < kBones; ++d)
                if (child[d] == b) q_left[b] = q_left[d];
        }

    // ---- vertex order: a non-taxel vertex first, the taxels spread over 1..1673 ----
    const int zone_counts[6] = {288, 41, 43, 58, 52, 44};
    const int zone_max[6] = {304, 43, 44, 59, 53, 54};
    std::vector<int> taxel_natural;   // natural vertex of each taxel, grouped by zone
    std::vector<int> taxel_zone;
    for (int z = 0; z < 6; ++z) {
        std::vector<int> cand;
        for (int v = 0; v < V; ++v)
            if (component[v] == z && verts[v].taxel_candidate) cand.push_back(v);
        if (static_cast<int>(cand.size()) < zone_counts[z]) {
            std::fprintf(stderr, "zone %d: %zu candidates\n", z, cand.size());
            return 1;
        }
        for (int j = 0; j < zone_counts[z]; ++j) {
            taxel_natural.push_back(cand[static_cast<std::size_t>(j) * cand.size() / zone_counts[z]]);
            taxel_zone.push_back(z);
        }
    }
    std::vector<char> is_taxel(V, 0);
    for (int v : taxel_natural) is_taxel[v] = 1;
    std::vector<int> others;
    for (int v = 0; v < V; ++v)
        if (!is_taxel[v]) others.push_back(v);
    std::vector<int> order = {others[0], taxel_natural.front()};
    std::vector<int> middle(taxel_natural.begin() + 1, taxel_natural.end() - 1);
    middle.insert(middle.end(), others.begin() + 1, others.begin() + 1148);
    std::sort(middle.begin(), middle.end());
    order.insert(order.end(), middle.begin(), middle.end());
    order.push_back(taxel_natural.back());
    order.insert(order.end(), others.begin() + 1148, others.end());
    std::vector<int> new_index(V);
    for (int i = 0; i < V; ++i) new_index[order[i]] = i;

    // ---- blocks ----
    std::vector<std::uint8_t> pos[2], ibm[2], idx[2], bt[2], br[2], joints, weights, parents, mesh_bind;
    std::vector<std::uint8_t> tx_vertex, tx_zone_index, tx_zone;
    for (int side = 0; side < 2; ++side) {
        const float sx = side ? -1.0f : 1.0f;
        for (int i = 0; i < V; ++i) {
            const V3& p = verts[order[i]].p;
            put(pos[side], sx * static_cast<float>(p[0]));
            put(pos[side], static_cast<float>(p[1]));
            put(pos[side], static_cast<float>(p[2]));
        }
        for (const auto& t : tris) {
            const int a = new_index[t[0]], b = new_index[t[1]], c = new_index[t[2]];
            put(idx[side], static_cast<std::uint16_t>(a));
            put(idx[side], static_cast<std::uint16_t>(side ? c : b));
            put(idx[side], static_cast<std::uint16_t>(side ? b : c));
        }
        for (int b = 0; b < kBones; ++b) {
            float t[3] = {sx * t_left[b][0], t_left[b][1], t_left[b][2]};
            float q[4] = {sx * q_left[b][0], q_left[b][1], q_left[b][2], sx * q_left[b][3]};
            for (float v : t) put(bt[side], v);
            for (float v : q) put(br[side], v);
        }
        // The left matrices are computed; the right ones are their exact mirror S M S.
        for (int b = 0; b < kBones; ++b) {
            const auto m = rigid_inverse(trs(t_left[b].data(), q_left[b].data()));
            for (int e = 0; e < 16; ++e) {
                float v = static_cast<float>(m[e]);
                const int row = e % 4, col = e / 4;
                if (side && ((row == 0) != (col == 0))) v = -v;
                put(ibm[side], v);
            }
        }
    }
    for (int i = 0; i < V; ++i) {
        auto w = verts[order[i]].w;
        std::erase_if(w, [](const auto& e) { return e.second < 1e-6; });
        double sum = 0;
        for (auto& [b, x] : w) sum += x;
        std::array<std::uint16_t, 4> jb{};
        std::array<float, 4> wf{};
        for (std::size_t k = 0; k < w.size() && k < 4; ++k) {
            jb[k] = static_cast<std::uint16_t>(w[k].first);
            wf[k] = static_cast<float>(w[k].second / sum);
        }
        for (auto j : jb) put(joints, j);
        for (auto x : wf) put(weights, x);
    }
    for (int b = 0; b < kBones; ++b) put(parents, static_cast<std::int16_t>(-1));
    for (int e = 0; e < 16; ++e) put(mesh_bind, e % 5 == 0 ? 1.0f : 0.0f);
    std::string names;
    for (int b = 0; b < kBones; ++b) names += (b ? "\n" : "") + std::string(kBoneNames[b]);
    int zi_next = 0;
    for (int z = 0; z < 6; ++z) {
        // Zone indices 1..max with (max - count) gaps spread over the middle; 0 is never used.
        const int n = zone_counts[z], m = zone_max[z], gaps = m - n;
        std::vector<int> skip;
        for (int g = 0; g < gaps; ++g) skip.push_back(2 + (g * (m - 2)) / gaps);
        int k = 1;
        for (int j = 0; j < n; ++j) {
            while (std::find(skip.begin(), skip.end(), k) != skip.end()) ++k;
            const int t = zi_next + j;
            put(tx_vertex, static_cast<std::uint16_t>(new_index[taxel_natural[t]]));
            put(tx_zone_index, static_cast<std::uint16_t>(k));
            put(tx_zone, static_cast<std::uint8_t>(z));
            ++k;
        }
        if (k - 1 != m) {
            std::fprintf(stderr, "zone %d: last index %d\n", z, k - 1);
            return 1;
        }
        zi_next += n;
    }

    std::ofstream out(argv[1]);
    out << "// Generated by kova_gen_hand_mesh; do not edit.\n#include \"mesh_blocks.hpp\"\n\n"
           "namespace kova::algorithms::mesh_blocks {\nnamespace {\n";
    int counter = 0;
    auto emit = [&](const std::vector<std::uint8_t>& b) {
        const std::string name = "b" + std::to_string(counter++);
        out << "alignas(16) const std::uint8_t " << name << "[] = {";
        for (std::size_t i = 0; i < b.size(); ++i) out << (i % 32 ? "" : "\n") << static_cast<int>(b[i]) << ',';
        out << "};\n";
        return "{" + name + ", sizeof " + name + "}";
    };
    std::string sides[2];
    for (int s = 0; s < 2; ++s)
        sides[s] = "{" + emit(pos[s]) + ", " + emit(ibm[s]) + ", " + emit(idx[s]) + ", " + emit(bt[s]) + ", " + emit(br[s]) + "}";
    const std::string j = emit(joints), w = emit(weights), p = emit(parents), mb = emit(mesh_bind);
    const std::string n = emit(std::vector<std::uint8_t>(names.begin(), names.end()));
    const std::string tv = emit(tx_vertex), tzi = emit(tx_zone_index), tz = emit(tx_zone);
    out << "}  // namespace\n\nconst SideBlocks kSides[2] = {" << sides[0] << ", " << sides[1] << "};\n"
        << "const Block kJoints = " << j << ";\nconst Block kWeights = " << w << ";\nconst Block kParents = " << p
        << ";\nconst Block kBoneNames = " << n << ";\nconst Block kMeshBindMatrix = " << mb
        << ";\nconst Block kTaxelVertex = " << tv << ";\nconst Block kTaxelZoneIndex = " << tzi
        << ";\nconst Block kTaxelZone = " << tz << ";\n\n}  // namespace kova::algorithms::mesh_blocks\n";
    return out.good() ? 0 : 1;
}
