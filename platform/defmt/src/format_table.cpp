// The deferred-format table's strings, read from the ELF symbols the way the crate reads them:
// each symbol in a `.defmt` section is named by a JSON object whose "tag" says what it is and whose
// "data" is the format string; the symbol's value is the index frames carry.
#include <algorithm>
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
    std::optional<std::string_view> name(std::uint64_t s) const {
        return str(names_, static_cast<std::uint32_t>(field(s, 0, 4)));
    }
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

    // A NUL-terminated UTF-8 name at `off`; none when it is not one (such names are skipped).
    static std::optional<std::string_view> str(std::span<const std::uint8_t> table, std::uint64_t off) {
        if (off >= table.size()) return std::nullopt;
        const auto* p = reinterpret_cast<const char*>(table.data()) + off;
        const std::string_view rest(p, table.size() - off);
        const auto end = rest.find('\0');
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view s = rest.substr(0, end);
        if (!utf8(s)) return std::nullopt;
        return s;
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

std::expected<Formats, std::string> read_formats(std::span<const std::uint8_t> bytes) try {
    const Elf elf(bytes);
    std::vector<std::uint64_t> defmt;  // ".defmt" and ".defmt.*" sections
    std::optional<std::uint64_t> symtab;
    for (std::uint64_t s = 0; s < elf.sections(); ++s) {
        const auto n = elf.name(s);
        if (n && (*n == ".defmt" || n->starts_with(".defmt."))) defmt.push_back(s);
        if (!symtab && elf.type(s) == kSymtab) symtab = s;
    }
    Formats f;
    if (!symtab) return f;
    const auto syms = elf.data(*symtab);
    const auto link = elf.link(*symtab);
    const auto strings = link == 0 ? std::span<const std::uint8_t>{} : elf.data(link);
    std::span<const std::uint8_t> shndx;
    for (std::uint64_t s = 0; s < elf.sections(); ++s)
        if (elf.type(s) == kSymtabShndx && elf.link(s) == *symtab) shndx = elf.data(s);

    const std::uint64_t size = elf.wide() ? 24 : 16;
    for (std::uint64_t i = 1; i < syms.size() / size; ++i) {  // symbol 0 is the null symbol
        const std::uint64_t at = i * size;
        const auto name = Elf::str(strings, elf.u(syms, at, 4));
        if (!name || name->empty() || *name == "$d" || name->starts_with("$d.") || name->starts_with("_defmt") ||
            name->starts_with("__DEFMT_MARKER"))
            continue;
        std::uint64_t section = elf.u(syms, at + (elf.wide() ? 6 : 14), 2);
        if (section == 0xFFFF) {  // SHN_XINDEX: the index is in the extended table
            if (shndx.size() < (i + 1) * 4) continue;
            section = elf.u(shndx, i * 4, 4);
        } else if (section >= 0xFF00) {
            continue;  // absolute, common and other reserved indices
        }
        if (section == 0 || std::find(defmt.begin(), defmt.end(), section) == defmt.end()) continue;
        const std::uint64_t value = elf.u(syms, at + (elf.wide() ? 8 : 4), elf.wide() ? 8 : 4);

        const auto j = nlohmann::json::parse(*name, nullptr, false);
        if (!j.is_object() || !j.contains("tag") || !j.contains("data") || !j["tag"].is_string() ||
            !j["data"].is_string())
            continue;  // not a name the crate's table holds
        const auto& tag = j["tag"].get_ref<const std::string&>();
        if (tag == "defmt_timestamp") {
            f.timestamp = j["data"].get<std::string>();
        } else if (const auto leveled = entry_tag(tag); leveled && value <= 0xFFFF) {
            // A later symbol at the same index replaces an earlier one, as in the crate's table.
            f.entries.insert_or_assign(static_cast<std::uint16_t>(value),
                                       Formats::Entry{*leveled, j["data"].get<std::string>()});
        }
    }
    return f;
} catch (const Bad& e) {
    return std::unexpected(std::string(e.what));
}

}  // namespace kova::defmt::detail
