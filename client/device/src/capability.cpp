/*
 * Turns the raw pages of a device's capability answer into one lookup structure. The decode
 * functions read a page through PageReader and give nothing if a field is malformed, so a page is
 * taken whole or not at all. The caller gathers the decoded records of its pages and hands them to
 * build_capability, which merges node types by id and then joins each node's path with its type's
 * resource paths. The order matters there: nodes are expanded only after the types are merged.
 * Path joining and the choice of a payload encoding stand on their own and keep no state.
 */
#include "kova/client/capability.hpp"

#include <unordered_set>

#include "kova/client/log.hpp"
#include "kova/core/utf8.hpp"
#include "kova/core/varint.hpp"

namespace kova::client {
namespace {

constexpr std::string_view kCapabilityLog = "kova_client::capability";

// Cursor over one page, which it does not own: the bytes must outlive the reader. Reads return
// false on bad or short input and have no way back, so a caller gives up on the page at the first
// failure.
class PageReader {
public:
    explicit PageReader(std::span<const std::uint8_t> in) : p_(in.data()), end_(in.data() + in.size()) {}

    bool u8(std::uint8_t& out) {
        if (p_ == end_) return false;
        out = *p_++;
        return true;
    }
    bool u16(std::uint16_t& out) { return core::varint::read(p_, end_, out) == core::varint::ReadStatus::Ok; }
    bool u32(std::uint32_t& out) { return core::varint::read(p_, end_, out) == core::varint::ReadStatus::Ok; }
    bool u64(std::uint64_t& out) { return core::varint::read(p_, end_, out) == core::varint::ReadStatus::Ok; }
    bool boolean(bool& out) {
        // A byte other than 0 or 1 is refused rather than taken as true.
        std::uint8_t b;
        if (!u8(b) || b > 1) return false;
        out = b == 1;
        return true;
    }
    bool text(std::string& out, std::size_t limit) {
        std::uint64_t len;
        // The length is compared with the limit and the bytes left before the cast and before any
        // byte is touched. With 5 bytes left, a stated length of 6 fails here even if the limit is
        // 64.
        if (!u64(len) || len > limit || static_cast<std::uint64_t>(end_ - p_) < len) return false;
        const auto n = static_cast<std::size_t>(len);
        if (!core::valid_utf8(p_, n)) return false;
        out.assign(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return true;
    }
    bool header(PageHeader& h) {
        std::uint16_t ignored;
        // The leading varint must be present and well formed, though its value is dropped; without
        // reading it the two counters would be taken from the wrong bytes.
        return u16(ignored) && u8(h.total_count) && u8(h.current_index);
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

std::string_view strip_leading_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    return s;
}

std::string ascii_or_unicode_lower(std::string_view s) {
    // Encoding texts are ASCII in practice; other characters are kept so they stay unknown.
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

// Only leading slashes are stripped, and an empty side adds no separator: "/left" and "/state"
// give "left/state", "" and "/state" give "state", while "left/" and "state" give "left//state".
std::string join_resource_path(std::string_view node_path, std::string_view resource_path) {
    const auto a = strip_leading_slashes(node_path);
    const auto b = strip_leading_slashes(resource_path);
    if (a.empty()) return std::string(b);
    if (b.empty()) return std::string(a);
    std::string out;
    out.reserve(a.size() + 1 + b.size());
    out.append(a).append("/").append(b);
    return out;
}

// Merges records of the same type id, then lists a resource for each pairing of a node with a
// resource of its type. For a repeated resource id within a type the first one held wins; for a
// repeated full path the index keeps the last.
Capability build_capability(std::vector<NodeType> node_types, std::vector<CapabilityNode> nodes) {
    Capability c;
    for (auto& nt : node_types) {
        auto it = c.node_types.find(nt.type_id);
        if (it == c.node_types.end()) {
            c.node_types.emplace(nt.type_id, std::move(nt));
            continue;
        }
        auto& held = it->second.resources;
        std::unordered_set<std::uint16_t> ids;
        // Seeded with the ids already held, so the insert below catches repeats of earlier records
        // as well as repeats inside this one. Held ids 1 and 2 with incoming 2, 3, 3 add one
        // resource and count two as dropped.
        for (const auto& r : held) ids.insert(r.resource_id);
        const std::size_t before = held.size();
        std::size_t dropped = 0;
        for (auto& r : nt.resources) {
            if (!ids.insert(r.resource_id).second) {
                ++dropped;
                log(LogLevel::Debug, kCapabilityLog, "capability dedup: type_id={} dropped resource_id=0x{:04X} path='{}' (dup)",
                    static_cast<unsigned>(nt.type_id), r.resource_id, r.path);
                continue;
            }
            held.push_back(std::move(r));
        }
        if (dropped > 0) {
            // The incoming size is still right here: resources were moved out one by one, which
            // leaves the vector's length unchanged.
            log(LogLevel::Debug, kCapabilityLog, "capability dedup: type_id={} incoming={} before={} after={} dropped={}",
                static_cast<unsigned>(nt.type_id), nt.resources.size(), before, held.size(), dropped);
        }
    }
    for (const auto& [id, nt] : c.node_types) {
        log(LogLevel::Debug, kCapabilityLog, "capability merge: type_id={} total {} resources", static_cast<unsigned>(id),
            nt.resources.size());
    }
    for (auto& node : nodes) {
        // A node whose type was not listed adds no resources but is still stored in the nodes
        // below.
        if (auto it = c.node_types.find(node.type_id); it != c.node_types.end()) {
            for (const auto& r : it->second.resources) {
                std::string full = join_resource_path(node.path, r.path);
                auto [pos, inserted] = c.path_index.try_emplace(full, r.resource_id);
                if (!inserted) {
                    if (pos->second != r.resource_id) {
                        log(LogLevel::Warn, kCapabilityLog,
                            "capability path collision: '{}' overwritten: old_id=0x{:04X} -> new_id=0x{:04X}", full,
                            pos->second, r.resource_id);
                    }
                    // Lookup by path now leads to the later resource, while resource_list keeps an
                    // entry for both.
                    pos->second = r.resource_id;
                }
                ResourceInfo info;
                info.path = std::move(full);
                info.resource_id = r.resource_id;
                info.node_id = node.node_id;
                info.schema_id = r.schema_id;
                info.access = r.access;
                info.default_priority = r.default_priority;
                info.internal = r.internal;
                c.resource_list.push_back(std::move(info));
            }
        }
        // The id is copied first because the node is moved from in the next call. A repeated node
        // id replaces the earlier node, but the resources that one added stay listed.
        const auto id = node.node_id;
        c.nodes.insert_or_assign(id, std::move(node));
    }
    log(LogLevel::Debug, kCapabilityLog, "capability built: resource_list={}, path_index={}, nodes={}",
        c.resource_list.size(), c.path_index.size(), c.nodes.size());
    return c;
}

// The joint_command case comes first and overrides whatever encoding text was given: schema 0x11
// becomes 0x13A with LeBytes. The path must match exactly, without a leading slash. Otherwise the
// schema id is returned unchanged and the text is matched without regard to ASCII case, so "JSON"
// gives Json and an empty text gives Postcard.
std::pair<std::uint16_t, PayloadEncoding> resolve_payload_encoding(std::string_view path, std::uint16_t schema_id,
                                                                   std::string_view encoding) {
    if (schema_id == 0x11 && path == "joint_command") return {0x13A, PayloadEncoding::LeBytes};
    const std::string lower = ascii_or_unicode_lower(encoding);
    if (lower == "json") return {schema_id, PayloadEncoding::Json};
    if (lower == "le_bytes") return {schema_id, PayloadEncoding::LeBytes};
    if (lower == "postcard" || lower.empty()) return {schema_id, PayloadEncoding::Postcard};
    log(LogLevel::Warn, kCapabilityLog, "Unknown data format '{}', defaulting to Postcard", lower);
    return {schema_id, PayloadEncoding::Postcard};
}

// The pointers refer into `c`, so they last only as long as it does and its nodes are not removed.
std::vector<const CapabilityNode*> capability_nodes(const Capability& c) {
    std::vector<const CapabilityNode*> out;
    out.reserve(c.nodes.size());
    for (const auto& [id, node] : c.nodes) out.push_back(&node);
    return out;
}

std::optional<NodeTypesPage> decode_node_types_page(std::span<const std::uint8_t> page) {
    PageReader r(page);
    NodeTypesPage out;
    std::uint64_t types = 0;
    if (!r.header(out.page) || !r.u64(types)) return std::nullopt;
    // The stated counts have no limit of their own, so nothing is reserved from them. Each turn
    // must read at least two bytes, which makes a count larger than the page can hold end in a
    // failed read.
    for (std::uint64_t t = 0; t < types; ++t) {
        NodeType nt;
        std::uint64_t count = 0;
        if (!r.u8(nt.type_id) || !r.u64(count)) return std::nullopt;
        for (std::uint64_t i = 0; i < count; ++i) {
            NodeTypeResource res;
            std::uint32_t priority = 0;
            if (!r.u16(res.resource_id) || !r.text(res.path, kMaxResourcePathLen) || !r.u8(res.access) ||
                !r.u16(res.schema_id) || !r.u32(priority) || priority > 4 || !r.boolean(res.internal)) {
                return std::nullopt;
            }
            // The check above limits the priority to 0 to 4, so narrowing it loses nothing.
            res.default_priority = static_cast<std::uint8_t>(priority);
            nt.resources.push_back(std::move(res));
        }
        out.node_types.push_back(std::move(nt));
    }
    return out;
}

std::optional<NodeListPage> decode_node_list_page(std::span<const std::uint8_t> page) {
    PageReader r(page);
    NodeListPage out;
    std::uint64_t count = 0;
    // Unlike the node types page, the count is checked against a fixed maximum before the first
    // node is read.
    if (!r.header(out.page) || !r.u64(count) || count > kMaxNodesPerPage) return std::nullopt;
    for (std::uint64_t i = 0; i < count; ++i) {
        CapabilityNode n;
        if (!r.u16(n.node_id) || !r.u8(n.type_id) || !r.text(n.path, kMaxNodePathLen)) return std::nullopt;
        out.nodes.push_back(std::move(n));
    }
    return out;
}

}  // namespace kova::client
