// What the map says in words, shared by its text, SVG and JSON renderings.
#include "common/host.hpp"
#include "dskmap/parts.hpp"

namespace dskmap::parts {

using namespace layout2d;

namespace {

// Adds a plain "s" for every number but 1, so 0 gives "0 files"; it suits only words whose plural
// is formed that way.
std::string plural(int n, const char* word) { return host::format("%d %s%s", n, word, n == 1 ? "" : "s"); }

}  // namespace

// The name's bytes go in as they are, padding included; text() passes the result through
// host::shown before it reaches the terminal.
std::string quoted_name(const File& f) { return "\"" + std::string(f.dirent.name.begin(), f.dirent.name.end()) + "\""; }

// A file's cell shows the mark of that file. The entry is looked up here without the checks
// file_at makes, so a cell held by a file must carry an entry that file_of maps to a file.
char holder_char(const Map& m, const Cell& c) {
    switch (c.holder) {
        case Holder::file: return m.files[static_cast<std::size_t>(m.file_of[static_cast<std::size_t>(c.entry)])].mark;
        case Holder::cross_linked: return '!';
        case Holder::free: return '.';
        case Holder::lost: return '?';
        case Holder::reserved: return '*';
        case Holder::directory: return '#';
        case Holder::fat: return '=';
        case Holder::unused: return '-';
        case Holder::unknown: break;
    }
    return '~';
}

// Damage goes before the duplicate mark: a CRC error in a duplicated sector shows 'c', and 'd'
// appears only where the sector is ok.
char state_char(const Cell& c) {
    switch (c.state) {
        case disk::Sector::missing:
        case disk::Sector::past_end:
        case disk::Sector::failed: return 'm';
        case disk::Sector::crc_error: return 'c';
        case disk::Sector::ok: break;
    }
    return c.duplicate ? 'd' : ' ';
}

// Two steps, directory entry to file number to file; a negative number at either gives nullptr.
// The pointer is into m.files, so it holds only while that vector is unchanged.
const File* file_at(const Map& m, int entry) {
    if (entry < 0) return nullptr;
    const int k = m.file_of[static_cast<std::size_t>(entry)];
    return k < 0 ? nullptr : &m.files[static_cast<std::size_t>(k)];
}

// "00-05 0a 0c-0d": a chain's clusters, ascending runs joined.
std::string chain_text(const fs::Chain& c) {
    std::string s;
    const std::size_t n = c.data_clusters();
    for (std::size_t i = 0; i < n;) {
        // j runs to the last cluster of the run that starts at i. Clusters 0, 1, 2, 5 give
        // "00-02", then i = 3 gives "05". Only steps of +1 join, so 5, 4 stays "05 04".
        std::size_t j = i;
        while (j + 1 < n && c.clusters[j + 1] == c.clusters[j] + 1) ++j;
        if (!s.empty()) s += ' ';
        s += fs::cluster_hex(c.clusters[i]);
        if (j > i) s += "-" + fs::cluster_hex(c.clusters[j]);
        i = j + 1;
    }
    return s;
}

// text right-aligned in width places.
std::string right(const std::string& text, std::size_t width) {
    // The sizes are unsigned, so the comparison keeps the subtraction from wrapping; text longer
    // than width comes back whole, not cut.
    return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

// "X.D88: D88 file, disk image 0, title "88Disk", write-protected".
std::string heading(const Map& m, const std::string& name, const std::string& title) {
    if (m.form == disk::Form::d88) {
        return name + host::format(": D88 file, disk image %d, title \"", m.image) + title + "\"" +
               (m.write_protected ? ", write-protected" : "");
    }
    std::string s = name + ": 2D image";
    if (m.length != image_size) s += ", " + std::to_string(m.length) + " bytes";
    return s;
}

std::string counts(const Map& m) {
    std::string s = plural(static_cast<int>(m.files.size()), "file");
    if (m.hurt_files) s += host::format(" (%d hurt)", m.hurt_files);
    // Free and lost clusters mean something only when the owners are known; then both are given
    // even at 0, while cross-linked ones are named only when there are some.
    if (m.owners_known) {
        s += ", " + plural(m.free_clusters, "free cluster") + ", " + plural(m.lost_clusters, "lost cluster");
        if (m.cross_linked_clusters) s += ", " + plural(m.cross_linked_clusters, "cross-linked cluster");
    }
    return s + ", " + plural(m.damaged_sectors, "damaged sector");
}

std::string state_words(const Cell& c) {
    std::string s;
    switch (c.state) {
        case disk::Sector::ok: s = "sound"; break;
        case disk::Sector::crc_error: s = "CRC error"; break;
        case disk::Sector::missing:
        case disk::Sector::failed: s = "missing from the dump"; break;
        case disk::Sector::past_end: s = "past the end of the image"; break;
    }
    if (c.duplicate) s += ", taken from a duplicate record";
    return s;
}

}  // namespace dskmap::parts
