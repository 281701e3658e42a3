// The deferred-format table's strings, read from the ELF symbols the way the crate reads them:
// each symbol in a `.defmt` section is named by a JSON object whose "tag" says what it is and whose
// "data" is the format string; the symbol's value is the index frames carry.
#include <algorithm>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame_bounds.hpp"

namespace kova::defmt::detail {
namespace {

struct Bad {
    const char* what;
};

class Elf {
public:
    explicit Elf(std::span<const std::uint8_t> d) : d_(d) {
        if (d.size() < 16 || d[0] != 0x7F || d[1] != 'E' || d[2] != 'L' || d[3] != 'F') throw Bad{"not an ELF file"};
        if (d[4] != 1 && d[4] != 2) throw Bad{"unknown ELF class"};
        if (d[5] != 1 && d[5] != 2) throw Bad{"unknown ELF byte order"};
        wide_ = d[4] == 2;
        big_ = d[5] == 2;
        const std::uint64_t shoff = wide_ ? u(0x28, 8) : u(0x20, 4);
        const std::uint64_t entsize = wide_ ? u(0x3A, 2) : u(0x2E, 2);
        std::uint64_t count = wide_ ? u(0x3C, 2) : u(0x30, 2);
        std::uint64_t names = wide_ ? u(0x3E, 2) : u(0x32, 2);
        if (shoff == 0) return;
        shdr_ = wide_ ? 64 : 40;
        if (entsize != shdr_) throw Bad{"bad section header size"};
        shoff_ = shoff;
        // Extended numbering: the real count and name-table index sit in section 0.
        if (count == 0) count = field(0, wide_ ? 32 : 20, wide_ ? 8 : 4);
        if (names == 0xFFFF) names = field(0, wide_ ? 40 : 24, 4);
        if (count > d_.size() / shdr_) throw Bad{"bad section count"};
        count_ = count;
        span(shoff_, count_ * shdr_);
        if (names != 0) names_ = data(names);
    }

    std::uint64_t sections() const { return count_; }
    std::uint32_t type(std::uint64_t s) const { return static_cast<std::uint32_t>(field(s, 4, 4)); }
    std::uint32_t link(std::uint64_t s) const { return static_cast<std::uint32_t>(field(s, wide_ ? 40 : 24, 4)); }
    std::uint64_t name_offset(std::uint64_t s) const { return field(s, 0, 4); }
    std::span<const std::uint8_t> names() const { return names_; }
    // A section's bytes (none for a section that occupies no file space).
    std::span<const std::uint8_t> data(std::uint64_t s) const {
        if (s >= count_) throw Bad{"bad section index"};
        if (type(s) == 8) return {};  // SHT_NOBITS
        return span(field(s, wide_ ? 24 : 16, wide_ ? 8 : 4), field(s, wide_ ? 32 : 20, wide_ ? 8 : 4));
    }
    std::uint64_t u(std::span<const std::uint8_t> b, std::uint64_t off, unsigned n) const {
        if (off > b.size() || n > b.size() - off) throw Bad{"truncated ELF file"};
        std::uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i) {
            const std::uint64_t byte = b[off + (big_ ? i : n - 1 - i)];
            v = (v << 8) | byte;
        }
        return v;
    }
    bool wide() const { return wide_; }

    // The UTF-8 name of `len` bytes at `off` (its NUL found beforehand); none when it is not UTF-8
    // (such names are skipped).
    static std::optional<std::string_view> str(std::span<const std::uint8_t> table, std::uint64_t off,
                                               std::uint64_t len) {
        if (len == kNoName) return std::nullopt;
        const std::string_view s(reinterpret_cast<const char*>(table.data()) + off, static_cast<std::size_t>(len));
        if (!utf8(s)) return std::nullopt;
        return s;
    }
    static constexpr std::uint64_t kNoName = UINT64_MAX;
    // The same bytes unchecked.
    static std::string_view raw(std::span<const std::uint8_t> table, std::uint64_t off, std::uint64_t len) {
        return {reinterpret_cast<const char*>(table.data()) + off, static_cast<std::size_t>(len)};
    }

private:
    std::uint64_t u(std::uint64_t off, unsigned n) const { return u(d_, off, n); }
    std::uint64_t field(std::uint64_t s, std::uint64_t off, unsigned n) const { return u(shoff_ + s * shdr_ + off, n); }
    std::span<const std::uint8_t> span(std::uint64_t off, std::uint64_t len) const {
        if (off > d_.size() || len > d_.size() - off) throw Bad{"section past the end of the file"};
        return d_.subspan(static_cast<std::size_t>(off), static_cast<std::size_t>(len));
    }
    static bool utf8(std::string_view s) {
        for (std::size_t i = 0; i < s.size();) {
            const auto c = static_cast<unsigned char>(s[i]);
            std::size_t n = 0;
            std::uint32_t cp = 0, min = 0;
            if (c < 0x80) { ++i; continue; }
            if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; min = 0x80; }
            else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; min = 0x800; }
            else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; min = 0x10000; }
            else return false;
            if (n > s.size() - i - 1) return false;
            for (std::size_t k = 1; k <= n; ++k) {
                const auto t = static_cast<unsigned char>(s[i + k]);
                if ((t & 0xC0) != 0x80) return false;
                cp = (cp << 6) | (t & 0x3F);
            }
            if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
            i += n + 1;
        }
        return true;
    }

    std::span<const std::uint8_t> d_;
    bool wide_ = false, big_ = false;
    std::uint64_t shoff_ = 0, shdr_ = 0, count_ = 0;
    std::span<const std::uint8_t> names_;
};

// The length of the NUL-terminated name at each offset (kNoName past the table or without a NUL),
// found in one sweep over the table: names that share bytes (one long name under many symbols,
// or each a suffix of the next) cost their table once, not once per name.
std::vector<std::uint64_t> name_lengths(std::span<const std::uint8_t> table, const std::vector<std::uint64_t>& offs) {
    std::vector<std::size_t> order(offs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return offs[a] < offs[b]; });
    std::vector<std::uint64_t> len(offs.size(), Elf::kNoName);
    std::uint64_t nul = 0;  // the first NUL at or after the offsets seen so far; table.size(): none
    bool found = false;
    for (const std::size_t i : order) {
        const std::uint64_t o = offs[i];
        if (o >= table.size()) break;
        if (!found || nul < o) {
            const void* p = std::memchr(table.data() + o, 0, table.size() - static_cast<std::size_t>(o));
            nul = p ? static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(p) - table.data()) : table.size();
            found = true;
        }
        if (nul < table.size()) len[i] = nul - o;
    }
    return len;
}

constexpr std::uint32_t kSymtab = 2, kSymtabShndx = 18;

// The tags of entries frames name by index; the leveled ones are log sites.
std::optional<bool> entry_tag(std::string_view tag) {
    for (std::string_view t : {"defmt_prim", "defmt_derived", "defmt_bitflags", "defmt_write", "defmt_str", "defmt_println"})
        if (tag == t) return false;
    for (std::string_view t : {"defmt_trace", "defmt_debug", "defmt_info", "defmt_warn", "defmt_error"})
        if (tag == t) return true;
    return std::nullopt;
}

}  // namespace

std::expected<Formats, FormatsError> read_formats(std::span<const std::uint8_t> bytes) try {
    const Elf elf(bytes);
    const std::uint64_t count = elf.sections();
    std::vector<std::uint64_t> offs(count);
    for (std::uint64_t s = 0; s < count; ++s) offs[s] = elf.name_offset(s);
    const auto section_names = name_lengths(elf.names(), offs);
    // What the crate's table reader will spend on names, which it reads again for every symbol:
    // refused past a multiple of the file, before either reader starts.
    std::uint64_t cost = 0;
    auto spend = [&](std::uint64_t n) { cost += std::min<std::uint64_t>(n, UINT64_MAX / 4); };
    std::vector<char> is_defmt(count, 0);  // ".defmt" and ".defmt.*" sections, by index
    std::uint64_t defmt_sections = 0;
    std::optional<std::uint64_t> symtab;
    // A name's bytes are checked as UTF-8 once, however many sections or symbols share it.
    std::unordered_map<std::uint64_t, bool> section_utf8;
    for (std::uint64_t s = 0; s < count; ++s) {
        if (section_names[s] == Elf::kNoName) continue;
        spend(section_names[s]);
        const std::string_view raw = Elf::raw(elf.names(), offs[s], section_names[s]);
        if (raw != ".defmt" && !raw.starts_with(".defmt.")) continue;
        auto [it, fresh] = section_utf8.try_emplace(offs[s]);
        if (fresh) it->second = Elf::str(elf.names(), offs[s], section_names[s]).has_value();
        if (it->second) {
            is_defmt[s] = 1;
            ++defmt_sections;
        }
    }
    for (std::uint64_t s = 0; s < count && !symtab; ++s)
        if (elf.type(s) == kSymtab) symtab = s;
    offs = {};
    Formats f;
    if (!symtab) return f;
    const auto syms = elf.data(*symtab);
    const auto link = elf.link(*symtab);
    const auto strings = link == 0 ? std::span<const std::uint8_t>{} : elf.data(link);
    std::span<const std::uint8_t> shndx;
    for (std::uint64_t s = 0; s < count; ++s)
        if (elf.type(s) == kSymtabShndx && elf.link(s) == *symtab) shndx = elf.data(s);

    const std::uint64_t size = elf.wide() ? 24 : 16;
    const std::uint64_t nsyms = syms.size() / size;
    std::vector<std::uint64_t> name_at(nsyms);
    for (std::uint64_t i = 1; i < nsyms; ++i) name_at[i] = elf.u(syms, i * size, 4);
    const auto lengths = name_lengths(strings, name_at);
    struct Sym {
        std::uint64_t index;
        std::uint64_t value;
    };
    std::vector<Sym> kept;
    for (std::uint64_t i = 1; i < nsyms; ++i) {  // symbol 0 is the null symbol
        const std::uint64_t at = i * size;
        if (lengths[i] == Elf::kNoName) continue;
        spend(2 * lengths[i]);  // two passes over every name
        const std::string_view name = Elf::raw(strings, name_at[i], lengths[i]);
        if (name.empty() || name == "$d" || name.starts_with("$d.") || name.starts_with("_defmt") ||
            name.starts_with("__DEFMT_MARKER"))
            continue;
        std::uint64_t section = elf.u(syms, at + (elf.wide() ? 6 : 14), 2);
        if (section == 0xFFFF) {  // SHN_XINDEX: the index is in the extended table
            if (shndx.size() < (i + 1) * 4) continue;
            section = elf.u(shndx, i * 4, 4);
        } else if (section >= 0xFF00) {
            continue;  // absolute, common and other reserved indices
        }
        if (section == 0) continue;
        spend(defmt_sections);  // the crate looks the section up in its list of them
        if (section >= count || !is_defmt[section]) continue;
        spend(lengths[i]);  // and demangles the name
        kept.push_back(Sym{i, elf.u(syms, at + (elf.wide() ? 8 : 4), elf.wide() ? 8 : 4)});
    }
    const std::uint64_t allowed = kNameCostPerByte * bytes.size() + kNameCostAllowance;
    if (cost > allowed)
        return std::unexpected(FormatsError{true, "symbol names would take " + std::to_string(cost) +
                                                      " bytes of reading, over " + std::to_string(allowed) +
                                                      " for a file of " + std::to_string(bytes.size()) + " bytes"});

    // Each name is parsed once however many symbols share it.
    std::unordered_map<std::uint64_t, std::optional<std::pair<std::string, std::string>>> parsed;
    for (const Sym& sym : kept) {
        auto [it, fresh] = parsed.try_emplace(name_at[sym.index]);
        if (fresh) {
            const auto name = Elf::str(strings, name_at[sym.index], lengths[sym.index]);
            const auto j = name ? nlohmann::json::parse(*name, nullptr, false) : nlohmann::json(nlohmann::json::value_t::discarded);
            if (j.is_object() && j.contains("tag") && j.contains("data") && j["tag"].is_string() && j["data"].is_string())
                it->second.emplace(j["tag"].get<std::string>(), j["data"].get<std::string>());
        }
        if (!it->second) continue;  // not a name the crate's table holds
        const auto& [tag, data] = *it->second;
        if (tag == "defmt_timestamp") {
            f.timestamp = data;
        } else if (const auto leveled = entry_tag(tag); leveled && sym.value <= 0xFFFF) {
            // A later symbol at the same index replaces an earlier one, as in the crate's table.
            f.entries.insert_or_assign(static_cast<std::uint16_t>(sym.value), Formats::Entry{*leveled, data, {}});
        }
    }
    prepare(f);
    return f;
} catch (const Bad& e) {
    return std::unexpected(FormatsError{false, std::string(e.what)});
}

}  // namespace kova::defmt::detail
