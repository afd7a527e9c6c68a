// The map as one standalone SVG picture: a cell per sector with its tooltip,
// the legend and the counts beside it.
#include "common/charset.hpp"
#include "common/filekind.hpp"
#include "common/host.hpp"
#include "dskmap/parts.hpp"

namespace dskmap {

using namespace layout2d;
using namespace parts;

namespace {

// Text for an XML document: the five characters XML reserves as entities,
// and each byte that XML cannot hold (control bytes, bytes of no character)
// as \xNN.
void xml_escape_cp(std::string& out, std::uint32_t cp) {
    // This escapes markup alone. Characters that XML cannot hold must be sorted out before the
    // call, as xml_jis and xml_host do.
    switch (cp) {
        case '&': out += "&amp;"; return;
        case '<': out += "&lt;"; return;
        case '>': out += "&gt;"; return;
        case '"': out += "&quot;"; return;
        case '\'': out += "&apos;"; return;
        default: charset::append_utf8(out, cp); return;
    }
}

// The high four bits give the first digit and the low four the second: 0x1F becomes \x1F.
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
        // char may be signed, so a katakana byte such as 0xB1 would be negative without the cast.
        const auto b = static_cast<std::uint8_t>(ch);
        const std::uint32_t cp = charset::jis_char(b);
        // A byte of no character comes back as U+FFFD. Writing its number instead keeps different
        // bad bytes apart in the picture.
        if (cp < 0x20 || cp == 0x7F || cp == 0xFFFD)
            xml_byte(out, b);
        else
            xml_escape_cp(out, cp);
    }
    return out;
}

// Text of this host (a path, a message, a converted title): UTF-8 as it
// stands, each byte that is no part of a character as \xNN.
std::string xml_host(std::string_view text) {
    std::string out;
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    // The step is left out of the loop head because it varies: a character's length, or one byte
    // where nothing could be decoded, so that reading picks up again at the next valid character.
    for (std::size_t i = 0; i < n;) {
        // XML holds neither U+FFFE nor U+FFFF, nor most control characters.
        const auto c = charset::decode_utf8(text, i);
        // A control character is a single byte and is written whole. U+FFFE is EF BF BE: its first
        // byte is written here, and the other two, which begin no character, follow in the next
        // rounds as \xBF and \xBE.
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

// Ten fills, taken in turn by a file's place: the eleventh file, colour 10, has the fill of the
// first. The mark in the cell tells them apart.
constexpr const char* const file_fills[] = {"#7cc47c", "#e8c750", "#79a3e0", "#c88ad6", "#6fcaca",
                                            "#b3d97a", "#e3a86a", "#9d9df0", "#dc9cbc", "#8fbfa0"};

// For Holder::file the cell's entry must belong to a file of this map, since the result of file_at
// is used without a test. build() sets the two together.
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

// The result is already XML text, so callers append it as it stands; escaping it again would show
// the entities themselves.
std::string file_words(const File& f) {
    return std::string(1, f.mark) + " " + xml_jis(quoted_name(f)) + " (" + filekind::kind_text(f.dirent.attr) + ")";
}

// The tooltip of a cell (the sector, what holds it, how it was read),
// appended to s: the picture is made of 1280 of them. words holds
// file_words of each file of the map, made once for all its cells.
void add_cell_title(std::string& s, const Map& m, int t, int r, const Cell& c, const std::vector<std::string>& words) {
    // file_at points into m.files, so the pointer difference is the file's index. words must
    // therefore be in the order of m.files.
    const auto words_of = [&](int entry) -> const std::string& {
        return words[static_cast<std::size_t>(file_at(m, entry) - m.files.data())];
    };
    host::append_format(s, "track %d sector %d (C %d, H %d)", t, r, t / heads, t % heads);
    if (c.cluster >= 0) s += ", cluster " + fs::cluster_hex(c.cluster);
    s += ": ";
    switch (c.holder) {
        case Holder::file:
            s += "file ";
            s += words_of(c.entry);
            break;
        case Holder::cross_linked:
            s += "claimed by ";
            s += words_of(c.entry);
            s += " and ";
            s += words_of(c.other);
            break;
        case Holder::free: s += "free"; break;
        case Holder::lost: s += "lost: the FAT calls it used, but no file's chain reaches it"; break;
        case Holder::reserved: s += "reserved"; break;
        case Holder::directory: s += "directory"; break;
        // Sectors 14, 15 and 16 become copies 1, 2 and 3.
        case Holder::fat: host::append_format(s, "FAT copy %d", r - first_fat_sector + 1); break;
        case Holder::unused: s += "unused sector of the directory track"; break;
        // Two causes leave a holder unknown: no file system at all, or a file system whose FAT
        // cannot be read.
        case Holder::unknown: s += m.file_system ? "use unknown" : "no file system of this machine"; break;
    }
    s += "; ";
    s += state_words(c);
}

// Sizes in the picture's own units. A cell's rectangle is drawn one unit smaller both ways, which
// leaves the white lines of the grid.
constexpr int cell_w = 16, cell_h = 11;
constexpr int grid_x = 70, grid_y = 56, cluster_gap = 8, line_h = 14;

// The gap sets a track's two clusters apart: sector 8 is at 70 + 7 * 16 = 182, sector 9 at 70 + 8
// * 16 + 8 = 206.
int cell_x(int r) { return grid_x + (r - 1) * cell_w + (r > sectors_per_cluster ? cluster_gap : 0); }

// How many characters a line of XML text shows: an entity is one, and so is
// each UTF-8 sequence.
std::size_t shown_width(const std::string& xml) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < xml.size(); ++i) {
        const auto b = static_cast<unsigned char>(xml[i]);
        // The jump goes to the entity's ';' while b still holds the '&', so the entity counts
        // once: "A&amp;B" gives 3. Without a ';' the index goes to the end and the loop stops.
        if (b == '&') i = std::min(xml.find(';', i), xml.size());
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so a
        // three-byte katakana is one.
        if ((b & 0xC0) != 0x80) ++n;
    }
    return n;
}
// The advance of one character of the 9-pixel monospace font, a little wide.
constexpr double char_w = 5.6;

}  // namespace

// The body is built first, because long lines widen the picture and its height is known after the
// last line. The opening tag with both numbers is written at the end.
std::string svg(const Map& m, const std::string& name) {
    // The last column starts at 318, so the width begins at 318 + 16 + 330 = 664 and can only grow
    // from there.
    int width = cell_x(sectors_per_track) + cell_w + 330;
    std::string body;
    // Room for 320 bytes a cell on average, so the string seldom has to grow while 1280 cells are
    // appended.
    body.reserve(400 * 1024);
    const std::string head =
        xml_host(heading(m, name, host::terminal_title(std::string(m.title.begin(), m.title.end()), true)));
    // A heading of 100 characters needs 16 + 800 = 816 and so widens the picture.
    width = std::max(width, 16 + static_cast<int>(shown_width(head)) * 8);  // 13 pixels, bold
    body += "<title>" + head + "</title>\n";
    body += "<text x=\"8\" y=\"18\" font-size=\"13\" font-weight=\"bold\">" + head + "</text>\n";
    host::append_format(body, "<text x=\"8\" y=\"%d\">track C H</text>\n", grid_y - 4);
    for (int r = 1; r <= sectors_per_track; ++r)
        host::append_format(body, "<text x=\"%d\" y=\"%d\">%d</text>\n", cell_x(r) + 2, grid_y - 4, r);
    std::vector<std::string> words;
    words.reserve(m.files.size());
    // Filled in the order of m.files, as add_cell_title needs.
    for (const File& f : m.files) words.push_back(file_words(f));
    for (int t = 0; t < tracks; ++t) {
        const int y = grid_y + t * cell_h;
        host::append_format(body, "<text x=\"8\" y=\"%d\">%2d %2d %d</text>\n", y + cell_h - 2, t, t / heads,
                            t % heads);
        for (int r = 1; r <= sectors_per_track; ++r) {
            const Cell& c = m.cell(t, r);
            const int x = cell_x(r);
            // Track and sector make the id unique in the document. The title comes first in the
            // group, so a viewer can show it as the tooltip of the rectangle and the letters
            // alike.
            host::append_format(body, "<g id=\"s%d-%d\"><title>", t, r);
            add_cell_title(body, m, t, r, c, words);
            body += "</title>";
            host::append_format(body, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\"", x, y,
                                cell_w - 1, cell_h - 1, cell_fill(m, c));
            if (c.damaged()) body += " stroke=\"#d00000\" stroke-width=\"1.5\"";
            body += "/>";
            const char h = holder_char(m, c);
            // These two fills are too dark for black text, so the character is drawn in white.
            const bool dark = c.holder == Holder::directory || c.holder == Holder::fat;
            host::append_format(body, "<text x=\"%d\" y=\"%d\"%s>", x + 2, y + cell_h - 3,
                                dark ? " fill=\"#ffffff\"" : "");
            xml_escape_cp(body, static_cast<unsigned char>(h));
            body += "</text>";
            // The state's letter stands beside the holder's, at x + 8 against x + 2, so a damaged
            // cell shows both who holds it and how it was read.
            if (c.damaged())
                host::append_format(body, "<text x=\"%d\" y=\"%d\" fill=\"#d00000\" font-weight=\"bold\">%c</text>",
                                    x + 8, y + cell_h - 3, state_char(c));
            body += "</g>\n";
        }
    }

    // The legend, below the grid.
    int y = grid_y + tracks * cell_h + 2 * line_h;
    // Writes one line at y and moves y down, so the order of the calls is the order on the
    // picture. text must already be XML. A fill adds a colour sample and moves the text from 8 to
    // 30. Without one, 120 characters need about 8 + 672 + 8 = 688, which widens the picture.
    const auto line = [&](const std::string& text, const char* fill = nullptr, const char* colour = nullptr) {
        if (fill)
            body += host::format("<rect x=\"8\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\"/>", y - cell_h + 2,
                                 cell_w - 1, cell_h - 1, fill);
        const int x = fill ? 30 : 8;
        body += host::format("<text x=\"%d\" y=\"%d\"%s%s%s>", x, y, colour ? " fill=\"" : "", colour ? colour : "",
                             colour ? "\"" : "") +
                text + "</text>\n";
        y += line_h;
        width = std::max(width, x + static_cast<int>(static_cast<double>(shown_width(text)) * char_w) + 8);
    };
    for (const std::string& n : m.notes) line(xml_host(n), nullptr, "#d00000");
    for (const File& f : m.files) {
        // The fill is chosen by the same remainder as in cell_fill, so a legend line has the
        // colour of its file's cells.
        line(std::string(1, f.mark) + "  " + xml_jis(std::string(f.dirent.name.begin(), f.dirent.name.end())) + "  " +
                 filekind::kind_text(f.dirent.attr) + "  " + std::to_string(f.damage.chain.bytes) + " bytes  " +
                 chain_text(f.damage.chain),
             file_fills[static_cast<std::size_t>(f.colour) % std::size(file_fills)]);
    }
    // Holder::file must stay out of this table: the loop below passes cells with entry -1 to
    // cell_fill, which would look up a file for them. The files have their own lines above.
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
        // Taking the colour from cell_fill keeps the key in step with the grid.
        line(k.words, cell_fill(m, c));
    }
    line(key_states, nullptr, "#d00000");
    line(counts(m));
    for (const File& f : m.files) {
        if (f.problems.empty()) continue;
        std::string s = "hurt: " + std::string(1, f.mark) + " " + xml_jis(quoted_name(f)) + ": ";
        // A phrase about a cross-link holds the other file's name in the disk's own bytes, so the
        // phrases are read as the machine's characters, not as host text.
        for (std::size_t i = 0; i < f.problems.size(); ++i) s += (i ? "; " : "") + xml_jis(f.problems[i]);
        line(s, nullptr, "#d00000");
    }
    // y is already one line below the last text; another line leaves a margin at the bottom.
    const int height = y + line_h;
    // The head goes before the body, which is copied once.
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    host::append_format(out, "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"%d\" height=\"%d\" ",
                        width, height);
    host::append_format(out, "viewBox=\"0 0 %d %d\" font-family=\"monospace\" font-size=\"9\">\n", width, height);
    host::append_format(out, "<rect width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", width, height);
    // The 7 is the length of the closing tag with its line end, so the two appends below need no
    // further growth.
    out.reserve(out.size() + body.size() + 7);
    out += body;
    out += "</svg>\n";
    return out;
}

}  // namespace dskmap
