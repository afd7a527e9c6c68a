// The map as one JSON document, with every sector.
#include "common/filekind.hpp"
#include "common/host.hpp"
#include "common/json.hpp"
#include "dskmap/parts.hpp"

namespace dskmap {

using namespace layout2d;
using namespace parts;

namespace {

const char* holder_word(Holder h) {
    switch (h) {
        case Holder::file: return "file";
        case Holder::cross_linked: return "cross_linked";
        case Holder::free: return "free";
        case Holder::lost: return "lost";
        case Holder::reserved: return "reserved";
        case Holder::directory: return "directory";
        case Holder::fat: return "fat";
        case Holder::unused: return "unused";
        case Holder::unknown: break;
    }
    return "unknown";
}

const char* state_word(disk::Sector s) {
    switch (s) {
        case disk::Sector::ok: return "ok";
        case disk::Sector::crc_error: return "crc_error";
        case disk::Sector::missing:
        case disk::Sector::failed: return "missing";
        case disk::Sector::past_end: return "past_end";
    }
    return "ok";
}

void json_string_host(std::string& out, std::string_view s) {
    out += '"';
    json::append_host(out, s);
    out += '"';
}

void json_strings(std::string& out, const std::vector<std::string>& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        json_string_host(out, list[i]);
    }
    out += ']';
}

std::string entry_or_null(int e) { return e < 0 ? "null" : std::to_string(e); }

}  // namespace

std::string json(const Map& m, const std::string& name) {
    std::string out;
    out.reserve(160 * 1024);
    out += "{\"path\": ";
    json_string_host(out, name);
    out += m.form == disk::Form::d88 ? ", \"form\": \"D88\", \"disk_image\": " : ", \"form\": \"2D\", \"disk_image\": ";
    if (m.form == disk::Form::d88) {
        out += std::to_string(m.image) + ", \"title\": \"";
        json::append_jis(out, m.title);
        out += "\", \"title_hex\": \"";
        json::append_hex(out, m.title);
        out += m.write_protected ? "\", \"write_protected\": true" : "\", \"write_protected\": false";
    } else {
        out += "null, \"length\": " + std::to_string(m.length);
    }
    out += m.file_system ? ", \"file_system\": true" : ", \"file_system\": false";
    out += m.owners_known ? ", \"owners_known\": true" : ", \"owners_known\": false";
    out += ", \"notes\": ";
    json_strings(out, m.notes);
    out += ",\n \"files\": [";
    for (std::size_t k = 0; k < m.files.size(); ++k) {
        const File& f = m.files[k];
        out += k ? ",\n  " : "\n  ";
        out += "{\"mark\": \"";
        out += f.mark;
        out += "\", \"entry\": " + std::to_string(f.entry) + ", \"name\": \"";
        json::append_jis(out, f.dirent.name);
        out += "\", \"name_hex\": \"";
        json::append_hex(out, f.dirent.name);
        out += "\", \"kind\": \"";
        out += filekind::kind_word(f.dirent.attr);
        out += "\", \"attribute\": " + std::to_string(f.dirent.attr);
        out += ", \"size\": " + std::to_string(f.damage.chain.bytes);
        out += ", \"clusters\": " + std::to_string(f.damage.chain.data_clusters());
        out += ", \"start_cluster\": " + std::to_string(f.dirent.start_cluster) + ", \"chain\": [";
        for (std::size_t i = 0; i < f.damage.chain.data_clusters(); ++i)
            out += (i ? ", " : "") + std::to_string(f.damage.chain.clusters[i]);
        out += "], \"hurt\": ";
        out += !f.problems.empty() ? "true" : "false";
        // A problem names a file as the disk holds its name.
        out += ", \"problems\": [";
        for (std::size_t i = 0; i < f.problems.size(); ++i) {
            out += i ? ", \"" : "\"";
            json::append_jis(out, std::span(reinterpret_cast<const std::uint8_t*>(f.problems[i].data()), f.problems[i].size()));
            out += '"';
        }
        out += "]}";
    }
    out += m.files.empty() ? "]" : "\n ]";
    out += ",\n \"sectors\": [";
    for (int t = 0; t < tracks; ++t) {
        for (int r = 1; r <= sectors_per_track; ++r) {
            const Cell& c = m.cell(t, r);
            out += t == 0 && r == 1 ? "\n  " : ",\n  ";
            host::append_format(out, "{\"track\": %d, \"c\": %d, \"h\": %d, \"r\": %d, \"cluster\": ", t, t / heads,
                                t % heads, r);
            out += entry_or_null(c.cluster);
            out += ", \"holder\": \"";
            out += holder_word(c.holder);
            out += "\", \"entry\": " + entry_or_null(c.entry) + ", \"other_entry\": " + entry_or_null(c.other);
            out += ", \"state\": \"";
            out += state_word(c.state);
            out += c.duplicate ? "\", \"duplicate\": true}" : "\", \"duplicate\": false}";
        }
    }
    out += "\n ],\n \"file_count\": " + std::to_string(m.files.size());
    out += ", \"hurt_count\": " + std::to_string(m.hurt_files);
    out += ", \"hurt\": [";
    bool first = true;
    for (const File& f : m.files) {
        if (f.problems.empty()) continue;
        out += (first ? "" : ", ") + std::to_string(f.entry);
        first = false;
    }
    out += "]";
    if (m.owners_known) {
        out += ", \"free_clusters\": " + std::to_string(m.free_clusters);
        out += ", \"lost_clusters\": " + std::to_string(m.lost_clusters);
        out += ", \"cross_linked_clusters\": " + std::to_string(m.cross_linked_clusters);
    } else {
        out += ", \"free_clusters\": null, \"lost_clusters\": null, \"cross_linked_clusters\": null";
    }
    out += ", \"damaged_sectors\": " + std::to_string(m.damaged_sectors);
    out += m.damaged() ? ", \"damaged\": true}\n" : ", \"damaged\": false}\n";
    return out;
}

}  // namespace dskmap
