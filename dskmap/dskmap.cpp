#include "dskmap/dskmap.hpp"

#include <algorithm>

#include "common/charset.hpp"
#include "common/cli.hpp"
#include "common/d88.hpp"
#include "common/filekind.hpp"
#include "common/host.hpp"
#include "common/json.hpp"
#include "common/tool.hpp"

namespace dskmap {

using namespace layout2d;

namespace {

constexpr cli::Option options[] = {
    {'n', nullptr, cli::Value::image_number, "disk image N (from 0) of a D88 file; without it the first"},
    {0, "color", cli::Value::when,
     "colour the text map: auto (the default: on a terminal only,\n"
     "and never when NO_COLOR is set), always or never; alone, always"},
    {0, "svg", cli::Value::file, "write the map of one image as one standalone SVG picture to\n"
                                 "FILE instead; - is standard output"},
    {0, "json", cli::Value::none, "one JSON document for each image, with every sector, instead of\n"
                                  "the text map"},
    {'v', nullptr, cli::Value::none, "also a line for each member of an archive that is no disk image"},
};
constexpr cli::Operand operands[] = {
    {"IMAGE", "a 2D image or a D88 file, only read; or an archive (the text map and JSON\n"
              "of each disk image in it, named ARCHIVE::MEMBER; --svg takes one that\n"
              "holds one) or ARCHIVE::MEMBER; of several, one map after another, each\n"
              "headed with the image's name"},
};
constexpr cli::Command command = {
    "dskmap",
    "dskmap draws a map of a disk: where every file lies and where a dump is damaged",
    "[-n N] [--color[=WHEN]] [--svg FILE | --json] [-v] IMAGE...",
    options,
    operands,
    "Exit status: 0 when the map is drawn and nothing is damaged, 1 for damage (a bad\n"
    "sector, a hurt file, a lost cluster), a disk with no file system of this machine\n"
    "or an image that cannot be read (any of the images), 2 for a bad command line.",
    1,
    -1,
    2,
};

constexpr int dir_sectors = static_cast<int>(dir_size / sector_size);  // 12
constexpr int first_fat_sector = dir_sectors + 2;                     // 14

// ---- Building the map -------------------------------------------------------

// Phrases for the sectors of a file that cannot be read, a kind at a time:
// the first such sector, and how many there are.
void sector_problems(const std::vector<fs::SectorTrouble>& troubles, std::vector<std::string>& out) {
    struct Kind {
        disk::Sector state;
        const char* before;
        const char* after;
    };
    static constexpr Kind kinds[] = {
        {disk::Sector::missing, "", " is missing"},
        {disk::Sector::crc_error, "CRC error in ", ""},
        {disk::Sector::past_end, "the image ends before ", ""},
    };
    for (const Kind& k : kinds) {
        int count = 0;
        disk::Place first;
        for (const fs::SectorTrouble& t : troubles)
            if (t.state == k.state && count++ == 0) first = t.place;
        if (count == 0) continue;
        std::string p = k.before + disk::where(first) + k.after;
        if (count > 1) p += host::format(" (%d sectors, the first named)", count);
        out.push_back(p);
    }
}

std::string quoted_name(const File& f) {
    return "\"" + std::string(f.dirent.name.begin(), f.dirent.name.end()) + "\"";
}

}  // namespace

void error(const std::string& message) { throw tool::ToolError{message}; }

char mark(int k) {
    if (k < 26) return static_cast<char>('A' + k);
    if (k < 52) return static_cast<char>('a' + k - 26);
    if (k < 62) return static_cast<char>('0' + k - 52);
    return '+';
}

bool Map::damaged() const {
    return !file_system || !owners_known || damaged_sectors > 0 || hurt_files > 0 || lost_clusters > 0;
}

Map build(disk::Disk& d) {
    Map m;
    m.form = d.form();
    m.length = d.length();
    m.file_of.fill(-1);
    if (d.is_d88()) {
        m.image = d.image_index();
        const auto& t = d.image().header.title;
        m.title.assign(t.begin(), std::find(t.begin(), t.end(), std::uint8_t{0}));
        m.write_protected = d.write_protected();
    }

    // How every sector was read.
    for (int t = 0; t < tracks; ++t) {
        const disk::TrackScan& scan = d.scan_track(t);
        if (scan.failed) error("cannot read track " + std::to_string(t));
        std::array<int, sectors_per_track> records{};
        for (const disk::Record& r : scan.records)
            if (r.verdict == disk::Verdict::taken) ++records[static_cast<std::size_t>(r.header.r - 1)];
        for (int r = 1; r <= sectors_per_track; ++r) {
            const disk::Place p{t / heads, t % heads, r};
            Cell& c = m.cells[static_cast<std::size_t>(t * sectors_per_track + r - 1)];
            c.state = d.sector_state(p);
            if (c.state == disk::Sector::failed) error("cannot read " + disk::where(p));
            c.duplicate = records[static_cast<std::size_t>(r - 1)] > 1;
            c.cluster = t == dir_track ? -1 : disk::sector_cluster(p);
            if (c.damaged()) ++m.damaged_sectors;
        }
    }

    // The directory track and what holds each sector.
    const fs::DirTrack dt = fs::read_dir_track(d);
    for (int r = 1; r <= sectors_per_track; ++r)
        if (dt.state[static_cast<std::size_t>(r - 1)] == disk::Sector::failed)
            error("cannot read " + disk::where({dir_track / heads, dir_track % heads, r}));
    if (const auto why = fs::foreign(d)) {
        m.file_system = false;
        m.owners_known = false;
        m.notes.push_back(*why);
        return m;
    }
    for (int r = 1; r <= sectors_per_track; ++r) {
        Cell& c = m.cells[static_cast<std::size_t>(dir_track * sectors_per_track + r - 1)];
        c.holder = r <= dir_sectors ? Holder::directory : r == dir_sectors + 1 ? Holder::unused : Holder::fat;
        if (r <= dir_sectors && !dt.readable(r))
            m.notes.push_back("the directory's " + disk::where({dir_track / heads, dir_track % heads, r}) +
                              " cannot be read: the files it lists are not known");
    }
    if (!dt.readable(first_fat_sector)) {
        m.owners_known = false;
        m.notes.push_back("the FAT (" + disk::where({dir_track / heads, dir_track % heads, first_fat_sector}) +
                          ") cannot be read: which file holds each cluster is not known");
    }

    const fs::Dir dir(dt.dir);
    const fs::Fat& fat = dt.fat[0];
    const fs::Owners owners = m.owners_known ? fs::Owners(dir, fat) : fs::Owners();
    for (const int i : fs::files(dir)) {
        File f;
        f.entry = i;
        f.colour = static_cast<int>(m.files.size());
        f.mark = mark(f.colour);
        f.dirent = fs::entry(dir, i);
        if (m.owners_known) {
            f.damage = fs::damage(d, fat, owners, i);
            if (const std::string why = fs::chain_break(f.damage.chain); !why.empty()) f.problems.push_back(why);
        } else {
            f.damage.chain = owners.chain(i);
            f.problems.push_back("its chain cannot be followed: the FAT cannot be read");
        }
        m.file_of[static_cast<std::size_t>(i)] = static_cast<int>(m.files.size());
        m.files.push_back(std::move(f));
    }
    for (File& f : m.files) {
        for (const fs::CrossLink& x : f.damage.cross_links) {
            const File& other = m.files[static_cast<std::size_t>(m.file_of[static_cast<std::size_t>(x.other)])];
            f.problems.push_back("shares cluster " + fs::cluster_hex(x.cluster) + " with " + other.mark + " " +
                                 quoted_name(other));
        }
        sector_problems(f.damage.sectors, f.problems);
        if (f.hurt() || !m.owners_known) ++m.hurt_files;
    }
    if (!m.owners_known) return m;

    for (int n = 0; n < cluster_count; ++n) {
        if (on_dir_track(n)) continue;
        Holder h = Holder::free;
        switch (owners.use(n)) {
            case fs::Use::free: h = Holder::free; ++m.free_clusters; break;
            case fs::Use::file: h = Holder::file; break;
            case fs::Use::cross_linked: h = Holder::cross_linked; ++m.cross_linked_clusters; break;
            case fs::Use::lost: h = Holder::lost; ++m.lost_clusters; break;
            case fs::Use::reserved: h = Holder::reserved; break;
            case fs::Use::dir_track: break;
        }
        for (int k = 0; k < sectors_per_cluster; ++k) {
            const disk::Place p = disk::cluster_sector(n, k);
            Cell& c = m.cells[static_cast<std::size_t>(p.track() * sectors_per_track + p.r - 1)];
            c.holder = h;
            if (h == Holder::file || h == Holder::cross_linked) {
                c.entry = owners[n].entry;
                c.other = owners[n].second;
            }
        }
    }
    return m;
}

// ---- What the map says, in words ---------------------------------------------

namespace {

constexpr const char* const key_holders =
    ". free  ? lost  ! cross-linked  * reserved  # directory  - unused  = FAT  ~ use unknown";
constexpr const char* const key_states = "c CRC error  m missing from the dump  d taken from a duplicate record";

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
    return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

std::string plural(int n, const char* word) { return host::format("%d %s%s", n, word, n == 1 ? "" : "s"); }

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

// ---- Text --------------------------------------------------------------------

// ANSI colours of the files (red is kept for damage), and of the rest.
constexpr const char* const file_colours[] = {"32", "33", "34", "35", "36", "92", "93", "94", "95", "96"};
constexpr const char* const damage_colour = "1;31";
constexpr const char* const plain_colour = "90";
constexpr const char* const table_colour = "1";

const char* cell_colour(const Map& m, const Cell& c) {
    switch (c.holder) {
        case Holder::file: {
            const File* f = file_at(m, c.entry);
            return file_colours[static_cast<std::size_t>(f->colour) % std::size(file_colours)];
        }
        case Holder::cross_linked:
        case Holder::lost: return damage_colour;
        case Holder::directory:
        case Holder::fat:
        case Holder::unused: return table_colour;
        case Holder::free:
        case Holder::reserved:
        case Holder::unknown: break;
    }
    return plain_colour;
}

// Builds text with colour sequences that change only where the colour does.
class Painter {
public:
    Painter(std::string& out, bool on) : out_(out), on_(on) {}
    void put(char ch, const char* colour) {
        if (on_ && ch != ' ' && colour != current_) {
            out_ += "\x1b[0;";
            out_ += colour;
            out_ += 'm';
            current_ = colour;
        }
        out_ += ch;
    }
    void text(const std::string& s) {
        end_colour();
        out_ += s;
    }
    // The end of a line: no trailing blanks, the colour back to the terminal's.
    void line_end() {
        while (!out_.empty() && out_.back() == ' ') out_.pop_back();
        end_colour();
        out_ += '\n';
    }

private:
    void end_colour() {
        if (current_ != nullptr) out_ += "\x1b[0m";
        current_ = nullptr;
    }
    std::string& out_;
    bool on_;
    const char* current_ = nullptr;
};

// n (0 to 99) right-aligned in two places.
void two_places(std::string& out, int n) {
    out += n < 10 ? ' ' : static_cast<char>('0' + n / 10);
    out += static_cast<char>('0' + n % 10);
}

// A row's left columns and its first cluster: " 0   0 0  00 ". Put together
// by hand rather than formatted: a map has 80 rows.
void row_start(std::string& out, int t) {
    two_places(out, t);
    out += "  ";
    two_places(out, t / heads);
    out += ' ';
    out += static_cast<char>('0' + t % heads);
    out += "  ";
    out += fs::cluster_hex(t * 2);
    out += ' ';
}

}  // namespace

std::string text(const Map& m, const std::string& name, bool colour) {
    std::string out;
    out.reserve(8192 + m.files.size() * 96);
    Painter paint(out, colour);
    paint.text(heading(m, host::shown_text(name), host::shown_title(std::string(m.title.begin(), m.title.end()))));
    paint.line_end();
    out += "                                   1 1 1 1 1 1 1\n";
    out += "tr   C H  cl 1 2 3 4 5 6 7 8  cl 9 0 1 2 3 4 5 6\n";
    for (int t = 0; t < tracks; ++t) {
        row_start(out, t);
        for (int r = 1; r <= sectors_per_track; ++r) {
            if (r == sectors_per_cluster + 1) {
                paint.text(" ");
                out += t == dir_track ? std::string("  ") : fs::cluster_hex(t * 2 + 1);
                out += ' ';
            }
            const Cell& c = m.cell(t, r);
            // A cell's colour is looked up only when the map is in colour.
            paint.put(holder_char(m, c), colour ? cell_colour(m, c) : nullptr);
            paint.put(state_char(c), damage_colour);
        }
        paint.line_end();
    }
    out += '\n';
    for (const std::string& n : m.notes) out += n + "\n";
    if (!m.files.empty()) {
        out += "   Name       Kind    Bytes  Cl  Chain\n";
        for (const File& f : m.files) {
            paint.put(f.mark, file_colours[static_cast<std::size_t>(f.colour) % std::size(file_colours)]);
            paint.text("  ");
            out += host::shown(std::string_view(reinterpret_cast<const char*>(f.dirent.name.data()), f.dirent.name.size()));
            std::string kind = filekind::kind_text(f.dirent.attr);
            kind.resize(std::max<std::size_t>(kind.size(), 7), ' ');
            out += "  " + kind + right(std::to_string(f.damage.chain.bytes), 6) +
                   right(std::to_string(f.damage.chain.data_clusters()), 4) + "  ";
            out += chain_text(f.damage.chain);
            paint.line_end();
        }
    }
    out += key_holders;
    out += '\n';
    out += key_states;
    out += '\n';
    out += counts(m) + "\n";
    for (const File& f : m.files) {
        if (f.problems.empty()) continue;
        out += "hurt: ";
        paint.put(f.mark, file_colours[static_cast<std::size_t>(f.colour) % std::size(file_colours)]);
        paint.text(" ");
        out += host::shown(quoted_name(f)) + ": ";
        for (std::size_t i = 0; i < f.problems.size(); ++i) out += (i ? "; " : "") + host::shown(f.problems[i]);
        paint.line_end();
    }
    return out;
}

// ---- SVG ---------------------------------------------------------------------

namespace {

// Text for an XML document: the five characters XML reserves as entities,
// and each byte that XML cannot hold (control bytes, bytes of no character)
// as \xNN.
void xml_escape_cp(std::string& out, std::uint32_t cp) {
    switch (cp) {
        case '&': out += "&amp;"; return;
        case '<': out += "&lt;"; return;
        case '>': out += "&gt;"; return;
        case '"': out += "&quot;"; return;
        case '\'': out += "&apos;"; return;
        default: charset::append_utf8(out, cp); return;
    }
}

void xml_byte(std::string& out, std::uint8_t b) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out += "\\x";
    out += digits[b >> 4];
    out += digits[b & 0x0F];
}

// Bytes from the disk, read as the machine's character set.
std::string xml_jis(std::string_view bytes) {
    std::string out;
    for (const char ch : bytes) {
        const auto b = static_cast<std::uint8_t>(ch);
        const std::uint32_t cp = charset::jis_char(b);
        if (cp < 0x20 || cp == 0x7F || cp == 0xFFFD) xml_byte(out, b);
        else xml_escape_cp(out, cp);
    }
    return out;
}

// Text of this host (a path, a message, a converted title): UTF-8 as it
// stands, each byte that is no part of a character as \xNN.
std::string xml_host(std::string_view text) {
    std::string out;
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        // XML holds neither U+FFFE nor U+FFFF, nor most control characters.
        const auto c = charset::decode_utf8(text, i);
        if (!c || c->cp < 0x20 || c->cp == 0x7F || c->cp == 0xFFFE || c->cp == 0xFFFF) {
            xml_byte(out, p[i]);
            ++i;
            continue;
        }
        xml_escape_cp(out, c->cp);
        i += c->length;
    }
    return out;
}

constexpr const char* const file_fills[] = {"#7cc47c", "#e8c750", "#79a3e0", "#c88ad6", "#6fcaca",
                                            "#b3d97a", "#e3a86a", "#9d9df0", "#dc9cbc", "#8fbfa0"};

const char* cell_fill(const Map& m, const Cell& c) {
    switch (c.holder) {
        case Holder::file:
            return file_fills[static_cast<std::size_t>(file_at(m, c.entry)->colour) % std::size(file_fills)];
        case Holder::cross_linked: return "#ff5050";
        case Holder::lost: return "#ffa040";
        case Holder::free: return "#f4f4f4";
        case Holder::reserved: return "#cccccc";
        case Holder::directory: return "#505050";
        case Holder::fat: return "#787878";
        case Holder::unused: return "#a0a0a0";
        case Holder::unknown: break;
    }
    return "#e0e0e0";
}

std::string file_words(const File& f) {
    return std::string(1, f.mark) + " " + xml_jis(quoted_name(f)) + " (" + filekind::kind_text(f.dirent.attr) + ")";
}

// The tooltip of a cell (the sector, what holds it, how it was read),
// appended to s: the picture is made of 1280 of them.
void add_cell_title(std::string& s, const Map& m, int t, int r, const Cell& c) {
    host::append_format(s, "track %d sector %d (C %d, H %d)", t, r, t / heads, t % heads);
    if (c.cluster >= 0) s += ", cluster " + fs::cluster_hex(c.cluster);
    s += ": ";
    switch (c.holder) {
        case Holder::file: s += "file " + file_words(*file_at(m, c.entry)); break;
        case Holder::cross_linked:
            s += "claimed by " + file_words(*file_at(m, c.entry)) + " and " + file_words(*file_at(m, c.other));
            break;
        case Holder::free: s += "free"; break;
        case Holder::lost: s += "lost: the FAT calls it used, but no file's chain reaches it"; break;
        case Holder::reserved: s += "reserved"; break;
        case Holder::directory: s += "directory"; break;
        case Holder::fat: host::append_format(s, "FAT copy %d", r - first_fat_sector + 1); break;
        case Holder::unused: s += "unused sector of the directory track"; break;
        case Holder::unknown: s += m.file_system ? "use unknown" : "no file system of this machine"; break;
    }
    s += "; ";
    s += state_words(c);
}

constexpr int cell_w = 16, cell_h = 11;
constexpr int grid_x = 70, grid_y = 56, cluster_gap = 8, line_h = 14;

int cell_x(int r) { return grid_x + (r - 1) * cell_w + (r > sectors_per_cluster ? cluster_gap : 0); }

// How many characters a line of XML text shows: an entity is one, and so is
// each UTF-8 sequence.
std::size_t shown_width(const std::string& xml) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < xml.size(); ++i) {
        const auto b = static_cast<unsigned char>(xml[i]);
        if (b == '&') i = std::min(xml.find(';', i), xml.size());
        if ((b & 0xC0) != 0x80) ++n;
    }
    return n;
}
// The advance of one character of the 9-pixel monospace font, a little wide.
constexpr double char_w = 5.6;

}  // namespace

std::string svg(const Map& m, const std::string& name) {
    int width = cell_x(sectors_per_track) + cell_w + 330;
    std::string body;
    body.reserve(400 * 1024);
    const std::string head = xml_host(heading(m, name, host::terminal_title(std::string(m.title.begin(), m.title.end()), true)));
    width = std::max(width, 16 + static_cast<int>(shown_width(head)) * 8);  // 13 pixels, bold
    body += "<title>" + head + "</title>\n";
    body += "<text x=\"8\" y=\"18\" font-size=\"13\" font-weight=\"bold\">" + head + "</text>\n";
    host::append_format(body, "<text x=\"8\" y=\"%d\">track C H</text>\n", grid_y - 4);
    for (int r = 1; r <= sectors_per_track; ++r)
        host::append_format(body, "<text x=\"%d\" y=\"%d\">%d</text>\n", cell_x(r) + 2, grid_y - 4, r);
    for (int t = 0; t < tracks; ++t) {
        const int y = grid_y + t * cell_h;
        host::append_format(body, "<text x=\"8\" y=\"%d\">%2d %2d %d</text>\n", y + cell_h - 2, t, t / heads, t % heads);
        for (int r = 1; r <= sectors_per_track; ++r) {
            const Cell& c = m.cell(t, r);
            const int x = cell_x(r);
            host::append_format(body, "<g id=\"s%d-%d\"><title>", t, r);
            add_cell_title(body, m, t, r, c);
            body += "</title>";
            host::append_format(body, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\"", x, y,
                                cell_w - 1, cell_h - 1, cell_fill(m, c));
            if (c.damaged()) body += " stroke=\"#d00000\" stroke-width=\"1.5\"";
            body += "/>";
            const char h = holder_char(m, c);
            const bool dark = c.holder == Holder::directory || c.holder == Holder::fat;
            host::append_format(body, "<text x=\"%d\" y=\"%d\"%s>", x + 2, y + cell_h - 3, dark ? " fill=\"#ffffff\"" : "");
            xml_escape_cp(body, static_cast<unsigned char>(h));
            body += "</text>";
            if (c.damaged())
                host::append_format(body, "<text x=\"%d\" y=\"%d\" fill=\"#d00000\" font-weight=\"bold\">%c</text>",
                                    x + 8, y + cell_h - 3, state_char(c));
            body += "</g>\n";
        }
    }

    // The legend, below the grid.
    int y = grid_y + tracks * cell_h + 2 * line_h;
    const auto line = [&](const std::string& text, const char* fill = nullptr, const char* colour = nullptr) {
        if (fill)
            body += host::format("<rect x=\"8\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\"/>", y - cell_h + 2,
                                 cell_w - 1, cell_h - 1, fill);
        const int x = fill ? 30 : 8;
        body += host::format("<text x=\"%d\" y=\"%d\"%s%s%s>", x, y, colour ? " fill=\"" : "",
                             colour ? colour : "", colour ? "\"" : "") +
                text + "</text>\n";
        y += line_h;
        width = std::max(width, x + static_cast<int>(static_cast<double>(shown_width(text)) * char_w) + 8);
    };
    for (const std::string& n : m.notes) line(xml_host(n), nullptr, "#d00000");
    for (const File& f : m.files) {
        line(std::string(1, f.mark) + "  " + xml_jis(std::string(f.dirent.name.begin(), f.dirent.name.end())) + "  " +
                 filekind::kind_text(f.dirent.attr) + "  " + std::to_string(f.damage.chain.bytes) + " bytes  " +
                 chain_text(f.damage.chain),
             file_fills[static_cast<std::size_t>(f.colour) % std::size(file_fills)]);
    }
    const struct {
        Holder h;
        const char* words;
    } keys[] = {
        {Holder::free, ". free"},
        {Holder::lost, "? lost: the FAT calls it used, but no file's chain reaches it"},
        {Holder::cross_linked, "! cross-linked: claimed by two files"},
        {Holder::reserved, "* reserved"},
        {Holder::directory, "# directory"},
        {Holder::unused, "- unused sector of the directory track"},
        {Holder::fat, "= FAT"},
        {Holder::unknown, "~ use unknown"},
    };
    for (const auto& k : keys) {
        Cell c;
        c.holder = k.h;
        line(k.words, cell_fill(m, c));
    }
    line(key_states, nullptr, "#d00000");
    line(counts(m));
    for (const File& f : m.files) {
        if (f.problems.empty()) continue;
        std::string s = "hurt: " + std::string(1, f.mark) + " " + xml_jis(quoted_name(f)) + ": ";
        for (std::size_t i = 0; i < f.problems.size(); ++i) s += (i ? "; " : "") + xml_jis(f.problems[i]);
        line(s, nullptr, "#d00000");
    }
    const int height = y + line_h;
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
           host::format("<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"%d\" height=\"%d\" ",
                        width, height) +
           host::format("viewBox=\"0 0 %d %d\" font-family=\"monospace\" font-size=\"9\">\n", width, height) +
           host::format("<rect width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", width, height) + body + "</svg>\n";
}

// ---- JSON --------------------------------------------------------------------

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

}  // namespace

std::string json(const Map& m, const std::string& name) {
    json::Writer w(json::Writer::Layout::spaced);
    w.begin_object().key("schema").number(json::schema);
    w.key("image").host(name);
    w.key("form").host(m.form == disk::Form::d88 ? "D88" : "2D");
    w.key("disk_image");
    if (m.form == disk::Form::d88) {
        w.number(m.image);
        w.key("title").disk(m.title);
        w.key("title_hex").hex(m.title);
        w.key("write_protected").boolean(m.write_protected);
    } else {
        w.null();
        w.key("length").number(static_cast<long long>(m.length));
    }
    w.key("file_system").boolean(m.file_system);
    w.key("owners_known").boolean(m.owners_known);
    w.key("notes").begin_array();
    for (const std::string& note : m.notes) w.host(note);
    w.end_array();
    w.line("\n ").key("files").begin_array();
    for (const File& f : m.files) {
        w.line("\n  ").begin_object();
        w.key("mark").host(std::string_view(&f.mark, 1));
        w.key("entry").number(f.entry);
        w.key("name").disk(f.dirent.name);
        w.key("name_hex").hex(f.dirent.name);
        w.key("kind").host(filekind::kind_word(f.dirent.attr));
        w.key("attribute").number(f.dirent.attr);
        w.key("size").number(static_cast<long long>(f.damage.chain.bytes));
        w.key("clusters").number(static_cast<long long>(f.damage.chain.data_clusters()));
        w.key("start_cluster").number(f.dirent.start_cluster);
        w.key("chain").begin_array();
        for (std::size_t i = 0; i < f.damage.chain.data_clusters(); ++i) w.number(f.damage.chain.clusters[i]);
        w.end_array();
        w.key("hurt").boolean(!f.problems.empty());
        // A problem names a file as the disk holds its name.
        w.key("problems").begin_array();
        for (const std::string& p : f.problems) w.disk(p);
        w.end_array();
        w.end_object();
    }
    if (!m.files.empty()) w.line("\n ");
    w.end_array();
    w.line("\n ").key("sectors").begin_array();
    for (int t = 0; t < tracks; ++t) {
        for (int r = 1; r <= sectors_per_track; ++r) {
            const Cell& c = m.cell(t, r);
            w.line("\n  ").begin_object();
            w.key("track").number(t).key("c").number(t / heads).key("h").number(t % heads).key("r").number(r);
            w.key("cluster").number_or_null(c.cluster);
            w.key("holder").host(holder_word(c.holder));
            w.key("entry").number_or_null(c.entry).key("other_entry").number_or_null(c.other);
            w.key("state").host(state_word(c.state));
            w.key("duplicate").boolean(c.duplicate);
            w.end_object();
        }
    }
    w.line("\n ").end_array();
    w.line("\n ").key("file_count").number(static_cast<long long>(m.files.size()));
    w.key("hurt_count").number(m.hurt_files);
    w.key("hurt").begin_array();
    for (const File& f : m.files)
        if (!f.problems.empty()) w.number(f.entry);
    w.end_array();
    if (m.owners_known) {
        w.key("free_clusters").number(m.free_clusters);
        w.key("lost_clusters").number(m.lost_clusters);
        w.key("cross_linked_clusters").number(m.cross_linked_clusters);
    } else {
        w.key("free_clusters").null().key("lost_clusters").null().key("cross_linked_clusters").null();
    }
    w.key("damaged_sectors").number(m.damaged_sectors);
    w.key("damaged").boolean(m.damaged());
    w.end_object();
    return w.take() + "\n";
}

// ---- The tool ----------------------------------------------------------------

int run(int argc, char** argv) {
    const cli::Parsed line = cli::parse(command, argc, argv);
    if (line.status) return *line.status;
    const std::optional<std::string> svg_file = line.args.text("svg");
    const bool as_json = line.args.has("json");
    if (svg_file && as_json) return cli::bad_usage(command, "--svg and --json cannot be given together");
    const std::string when = line.args.text("color").value_or("auto");
    const bool colour = when == "always" || (when == "auto" && host::colour_wanted(host::Stream::out));
    const std::vector<std::string>& images = line.args.operands();
    if (svg_file && images.size() > 1) return cli::bad_usage(command, "--svg draws the map of one image");
    const bool to_stdout = svg_file && *svg_file == "-";

    const bool verbose = line.args.has('v');

    return tool::run_frame(host::Stream::err, "dskmap: ", [&] {
        // An image that cannot be mapped does not keep the ones after it from
        // being mapped.
        int status = 0;
        int drawn = 0;
        for (const std::string& path : images) {
            try {
                disk::ImageFile file;
                // A picture is of one disk: an archive must hold exactly one. The
                // text map and the JSON are drawn for every disk image of an
                // archive in turn.
                disk::ImageFile::Opened opened = svg_file ? file.open(path, false, line.args.number('n'))
                                                          : file.open_each(path, line.args.number('n'));
                const auto notes = [&] {
                    for (const disk::ImageFile::Note& n : file.take_notes())
                        if (verbose || !n.verbose) host::print(host::Stream::err, "dskmap: %s\n", n.text.c_str());
                };
                for (bool more = true; more; more = file.next_member(opened)) {
                    notes();
                    if (!opened) {
                        if (!file.member() || opened.problem != disk::ImageFile::Problem::not_a_disk)
                            error(opened.message);
                        host::print(host::Stream::err, "dskmap: %s\n", opened.message.c_str());
                        status = 1;
                        continue;
                    }
                    const std::string name = file.name();
                    // A picture written over the image would take its place.
                    if (svg_file && !to_stdout && host::is_same_file(*svg_file, file.file()))
                        error(*svg_file + " is the image; it is not replaced");
                    Map m;
                    try {
                        m = build(file.disk());
                    } catch (const tool::ToolError& e) {
                        if (!file.member()) error(name + ": " + e.message);
                        host::print(host::Stream::err, "dskmap: %s: %s\n", name.c_str(), e.message.c_str());
                        status = 1;
                        continue;
                    }
                    if (m.damaged()) status = 1;
                    if (svg_file) {
                        file.close();
                        const std::string picture = svg(m, name);
                        if (to_stdout) {
                            host::write_text(host::Stream::out, picture);
                            return status;
                        }
                        host::Output out(*svg_file);
                        if (!out.is_open()) error(*svg_file + ": " + host::reason(out.open_error()));
                        if (!out.file().write(picture.data(), picture.size()) || !out.commit())
                            error("cannot write " + *svg_file);
                        return status;
                    }
                    if (as_json) {
                        host::write_text(host::Stream::out, json(m, name));
                    } else {
                        // Several maps are headed as dskls heads several images.
                        const std::string head =
                            images.size() > 1 ? (drawn ? "\n" : "") + host::shown_text(name) + ":\n" : "";
                        ++drawn;
                        host::write_text(host::Stream::out, head + text(m, name, colour));
                    }
                }
                notes();
                if (!file.archive_error().empty()) error(path + ": " + file.archive_error());
                file.close();
            } catch (const tool::ToolError& e) {
                host::print(host::Stream::err, "dskmap: %s\n", e.message.c_str());
                status = 1;
            }
            // Once standard output takes no more, the images left are not read in vain.
            if (host::console_failed()) break;
        }
        return status;
    });
}

}  // namespace dskmap
