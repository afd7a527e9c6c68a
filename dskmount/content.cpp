#include "dskmount/content.hpp"

#include <algorithm>
#include <array>

#include "common/names.hpp"

namespace dskmount {

using namespace layout2d;

namespace content {

std::optional<std::uint16_t> parse_hex(std::string_view digits) {
    return filekind::parse_load_address(digits, filekind::AddressDigits::at_most_four);
}

std::optional<std::uint8_t> kind_attr(std::string_view word) {
    if (word == "ascii") return ascii_attr;
    if (word == "basic") return static_cast<std::uint8_t>(filekind::FileKind::basic);
    if (word == "machine") return machine_attr;
    return std::nullopt;
}

fs::NameField to_field(const std::string& bytes) {
    fs::NameField f{};
    std::copy_n(bytes.begin(), f.size(), f.begin());
    return f;
}

std::optional<fs::NameField> storable(const std::string& host_name) {
    const names::HostField f = names::field_of_host_name(host_name);
    if (!f) return std::nullopt;
    return to_field(f.field);
}

// The host name dskget gives a stored name.
std::string made_name(const fs::NameField& field) {
    std::array<std::uint8_t, dir_entry_size> raw{};
    std::copy(field.begin(), field.end(), raw.begin());
    return names::made_host_name(raw);
}

// A stored name is shown as dskget names the file; a name the disk cannot
// hold, as the program gave it.
std::string folder_name(const std::string& given, const std::optional<fs::NameField>& field) {
    return field ? made_name(*field) : given;
}

// True when bytes open with a load header whose data they hold.
bool machine_shaped(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < filekind::load_header_size) return false;
    const auto h = filekind::LoadHeader::decode(bytes);
    return h.data_length() <= bytes.size() - filekind::load_header_size;
}

namespace {

// The bytes of a file as the extractor writes them, up to where they stop
// reading as the chain says.
class Collect final : public fs::ReadEvents {
public:
    explicit Collect(std::vector<std::uint8_t>& out) : out_(out) {}
    void cluster(int) override { ++clusters_; }
    void crc_error(int, int k) override {
        const std::uint64_t at =
            static_cast<std::uint64_t>(clusters_ - 1) * cluster_size + static_cast<std::uint64_t>(k) * sector_size;
        if (!crc_at_ || at < *crc_at_) crc_at_ = at;
    }
    bool bytes(std::span<const std::uint8_t> b) override {
        out_.insert(out_.end(), b.begin(), b.end());
        return true;
    }
    std::optional<std::uint64_t> crc_at() const { return crc_at_; }

private:
    std::vector<std::uint8_t>& out_;
    int clusters_ = 0;
    std::optional<std::uint64_t> crc_at_;
};

}  // namespace

Content read_content(disk::Disk& d, const fs::Fat& fat, int start) {
    Content c;
    Collect events(c.bytes);
    const fs::FileRead r = fs::read_file(d, fat, start, events, fs::as_copied);
    c.whole = r.whole();
    c.good = std::min<std::uint64_t>(c.bytes.size(), events.crc_at().value_or(c.bytes.size()));
    if (!c.whole && r.end != fs::ReadEnd::whole) c.good = std::min<std::uint64_t>(c.good, r.bytes);
    return c;
}

}  // namespace content

using namespace content;

std::optional<NewKind> parse_kind(std::string_view text) {
    if (const auto attr = kind_attr(text)) return NewKind{*attr, std::nullopt};
    constexpr std::string_view machine = "machine:";
    if (text.substr(0, machine.size()) != machine) return std::nullopt;
    const auto addr = parse_hex(text.substr(machine.size()));
    if (!addr) return std::nullopt;
    return NewKind{machine_attr, *addr};
}

}  // namespace dskmount
