#include "dskls/dskls.hpp"

#include <algorithm>
#include <charconv>

#include "common/bytes.hpp"
#include "common/cli.hpp"
#include "common/d88.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/tool.hpp"

namespace dskls {

using namespace layout2d;

namespace {

constexpr cli::Option options[] = {
    {'l', nullptr, cli::Value::none, "also the start cluster, StartAddr, GoAddr and the cluster chain"},
    {0, "json", cli::Value::none, "one JSON document for scripts instead of the listing"},
    {'n', nullptr, cli::Value::image_number,
     "disk image N (from 0) of a D88 file; without it every one,\n"
     "each headed \"IMAGE disk N:\" when there are several"},
    {'v', nullptr, cli::Value::none, "also a line for each member of an archive that is no disk image"},
};
constexpr cli::Operand operands[] = {
    {"IMAGE", "a 2D image, a D88 file, or an archive (every disk image in it, each\n"
              "headed \"ARCHIVE::MEMBER:\") or ARCHIVE::MEMBER; only read; several are\n"
              "listed in turn"},
};
constexpr cli::Command command = {
    "dskls",
    "dskls lists the files of 2D images and D88 files",
    "[-l] [--json] [-n N] [-v] IMAGE...",
    options,
    operands,
    "Exit status: 0 when every file was listed whole, 1 when a file is damaged or an\n"
    "image could not be listed, 2 for a bad command line.",
    1,
    -1,
    2,
};

// The headings follow the widths text_line writes: 9 for the name, 2 blanks, 7 for the kind, 7 for
// the size, 4 for the cluster count. So "Bytes" ends at column 25 and "Cl" at column 29. A width
// changed there must be changed here too.
constexpr const char* header_short = "Name       Kind     Bytes  Cl  Load";
constexpr const char* header_long = "Name       Kind     Bytes  Cl  First  StartAddr  GoAddr  Load         Chain";
constexpr std::size_t load_width = 11;  // "c000 - c004"

// The first sector of a kind of trouble in a file, and how many there were.
struct Trouble {
    // Holds a real place only once count is above 0.
    disk::Place first;
    int count = 0;
    void add(const disk::Place& p) {
        if (count++ == 0) first = p;
    }
    // One sector needs no remark, as the phrase already names it; three give " (3 sectors, the
    // first named)".
    std::string more() const {
        return count > 1 ? host::format(" (%d sectors, the first named)", count) : std::string();
    }
};

// A chain runs to 160 clusters: their numbers are appended digit by digit
// rather than formatted one by one.
void append_hex2(std::string& out, std::uint8_t v) {
    static constexpr char digits[] = "0123456789abcdef";
    out.push_back(digits[v >> 4]);
    out.push_back(digits[v & 0x0F]);
}

// A number in `digits` hex digits, with leading zeros: "%02x" and "%04x"
// written without the formatter, as every listing line needs several.
std::string hex(unsigned v, int digits, bool upper = false) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string s(static_cast<std::size_t>(digits), '0');
    // Filled from the right, four bits at a time, over a string of zeros: hex(0xC0, 4) gives
    // "00c0". Bits that do not fit are dropped, so hex(0x12345, 4) gives "2345".
    for (int i = digits - 1; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = set[v & 0x0F];
    return s;
}

// A decimal number right-aligned in `width` places, behind a blank.
void append_column(std::string& out, unsigned v, std::size_t width) {
    char buf[8];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    const std::size_t n = ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0;
    // The one blank stays even when the number is wider than its column, so neighbours do not run
    // together. With v = 2048 and width 6 this is 1 + 2 = 3 blanks, then the digits.
    out.append(1 + (n < width ? width - n : 0), ' ');
    out.append(buf, n);
}

void put_problems(json::Writer& w, const std::vector<std::string>& problems) {
    w.begin_array();
    for (const std::string& p : problems) w.host(p);
    w.end_array();
}

// The title of a D88 disk image: its bytes up to the first zero.
std::span<const std::uint8_t> title_of(const disk::Disk& d) {
    // The span given back points into the disk's own header, so it must be used up before another
    // disk image is selected or the file is closed. A title without a zero byte fills the whole
    // field.
    const auto& t = d.image().header.title;
    std::size_t n = 0;
    while (n < t.size() && t[n] != 0) ++n;
    return std::span<const std::uint8_t>(t.data(), n);
}

}  // namespace

FileInfo inspect(disk::Disk& d, const fs::Tables& t, const fs::Owners& owners, int index) {
    const auto raw = dir_entry(std::span<const std::uint8_t>(t.dir), index);
    const DirEnt e = DirEnt::decode(raw);
    FileInfo f;
    f.index = index;
    f.name = e.name;
    f.attr = e.attr;
    f.start_cluster = e.start_cluster;
    f.start_addr = e.start_addr;
    f.go_addr = e.go_addr;

    // The file as every tool takes it: hurt exactly when dskcheck says so.
    const fs::Damage damage = fs::damage(d, t.fat, owners, index);
    const fs::Chain& chain = damage.chain;
    f.clusters = static_cast<int>(chain.data_clusters());
    std::copy_n(chain.clusters.begin(), f.clusters, f.chain.begin());
    f.size = chain.bytes;
    const std::string at = fs::cluster_hex(chain.at);
    switch (chain.end) {
        case fs::End::last:
        case fs::End::too_long: break;
        case fs::End::outside:
            f.problems.push_back("the start cluster " + at + " is past the disk's 160 clusters");
            break;
        case fs::End::bad_code:
            f.problems.push_back("cut short at cluster " + at + ": FAT code " + hex(chain.code, 2, true) +
                                 " belongs in no chain");
            break;
        case fs::End::loop:
            f.problems.push_back("cut short at cluster " + at + ": its FAT code leads back to cluster " +
                                 fs::cluster_hex(chain.code));
            break;
        case fs::End::dir_track:
            f.problems.push_back(chain.clusters.empty()
                                     ? "the start cluster " + at + " is on the directory track"
                                     : "cut short at cluster " + fs::cluster_hex(chain.clusters.back()) +
                                           ": its FAT code leads into the directory track, cluster " + at);
            break;
    }
    for (const fs::CrossLink& link : damage.cross_links) {
        const auto other = fs::entry(fs::Dir(t.dir), link.other).name;
        std::size_t n = other.size();
        while (n > 0 && other[n - 1] == ' ') --n;
        // The other name stands inside a line of prose: its control bytes are
        // '?' wherever the line goes, so a name cannot break the listing's lines.
        std::string name(reinterpret_cast<const char*>(other.data()), n);
        for (char& c : name)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
        f.problems.push_back("cluster " + fs::cluster_hex(link.cluster) + " also belongs to entry " +
                             std::to_string(link.other) + " (" + host::shown(name) + ")");
    }

    Trouble missing, crc;
    std::optional<disk::Place> past_end;
    for (const fs::SectorTrouble& s : damage.sectors) {
        switch (s.state) {
            case disk::Sector::ok: break;
            case disk::Sector::crc_error: crc.add(s.place); break;
            case disk::Sector::missing: missing.add(s.place); break;
            case disk::Sector::past_end:
            case disk::Sector::failed:
                if (!past_end) past_end = s.place;
                break;
        }
    }
    if (missing.count) f.problems.push_back(disk::where(missing.first) + " is missing" + missing.more());
    if (crc.count) f.problems.push_back("CRC error in " + disk::where(crc.first) + crc.more());
    if (past_end) f.problems.push_back("the image ends before " + disk::where(*past_end));

    // The load header opens a machine-language file's first sector.
    if (e.attr == static_cast<std::uint8_t>(filekind::FileKind::machine) && f.clusters > 0) {
        std::array<std::uint8_t, sector_size> first{};
        const disk::Sector s = d.read_sector(disk::cluster_sector(e.start_cluster, 0), first);
        if (s == disk::Sector::ok || s == disk::Sector::crc_error) f.load = filekind::LoadHeader::decode(first);
        if (s == disk::Sector::failed)
            tool::fail("cannot read " + disk::where(disk::cluster_sector(e.start_cluster, 0)));
    }
    return f;
}

int free_clusters(const fs::Tables& t) { return static_cast<int>(fs::free_clusters(fs::Dir(t.dir), t.fat).size()); }

// Appends one line without its line end. Every column is padded to its full width first and the
// blanks at the end are trimmed last, so lines with and without a load range or damage keep the
// same columns.
void text_line(const FileInfo& f, bool long_form, std::string& out) {
    // Built in place at the end of out: a listing has up to 192 lines.
    const std::size_t start = out.size();
    // Stops at the start of this line, so it cannot eat into the lines that out already holds.
    const auto trim = [&] {
        while (out.size() > start && out.back() == ' ') out.pop_back();
    };
    out += host::shown(std::string_view(reinterpret_cast<const char*>(f.name.data()), f.name.size()));
    out += "  ";
    const std::size_t kind_at = out.size();
    out += filekind::kind_text(f.attr);
    // Brings the kind to exactly 7 columns, whether that means padding or cutting, so the sizes
    // below one another stay aligned.
    out.resize(kind_at + 7, ' ');
    append_column(out, f.size, 6);
    append_column(out, static_cast<unsigned>(f.clusters), 3);
    if (long_form) {
        out += "     ";
        append_hex2(out, f.start_cluster);
        out += "       ";
        out += hex(f.start_addr, 4);
        out += "    ";
        out += hex(f.go_addr, 4);
    }
    out += "  ";
    const std::size_t load_at = out.size();
    if (f.load) {
        out += hex(f.load->start_addr, 4);
        out += " - ";
        out += hex(f.load->last_addr(), 4);
    }
    // A file without a load range gets 11 blanks here, which keeps the chain column in place in
    // the long form.
    out.resize(load_at + load_width, ' ');
    if (long_form) {
        out += ' ';
        for (int i = 0; i < f.clusters; ++i) {
            out += ' ';
            append_hex2(out, f.chain[static_cast<std::size_t>(i)]);
        }
    }
    // Trimming first leaves exactly two blanks before "damaged:", even where the load column was
    // only padding.
    if (f.damaged()) {
        trim();
        out += "  damaged: ";
        for (std::size_t i = 0; i < f.problems.size(); ++i) {
            if (i) out += "; ";
            out += f.problems[i];
        }
    }
    trim();
}

std::string text_line(const FileInfo& f, bool long_form) {
    std::string line;
    text_line(f, long_form, line);
    return line;
}

std::string jis_json(std::span<const std::uint8_t> bytes) {
    std::string out;
    json::append_jis(out, bytes);
    return out;
}

std::string host_json(std::string_view text) {
    std::string out;
    json::append_host(out, text);
    return out;
}

std::string json_file(const FileInfo& f) {
    json::Writer w(json::Writer::Layout::spaced);
    json_file(f, w);
    return w.take();
}

void json_file(const FileInfo& f, json::Writer& w) {
    w.begin_object();
    w.key("entry").number(f.index);
    w.key("name").disk(f.name);
    w.key("name_hex").hex(f.name);
    w.key("kind").host(filekind::kind_word(f.attr));
    w.key("attribute").number(f.attr);
    w.key("size").number(f.size);
    w.key("clusters").number(f.clusters);
    w.key("start_cluster").number(f.start_cluster);
    w.key("start_addr").number(f.start_addr);
    w.key("go_addr").number(f.go_addr);
    w.key("load");
    if (f.load) {
        w.begin_object();
        w.key("start").number(f.load->start_addr);
        w.key("end").number(f.load->end_addr);
        w.key("last").number(f.load->last_addr());
        w.key("length").number(f.load->data_length());
        w.end_object();
    } else {
        w.null();
    }
    w.key("chain").begin_array();
    for (int i = 0; i < f.clusters; ++i) w.number(f.chain[static_cast<std::size_t>(i)]);
    w.end_array();
    w.key("damaged").boolean(f.damaged());
    w.key("problems");
    put_problems(w, f.problems);
    w.end_object();
}

bool list_disk(disk::Disk& d, const Options& o, std::string& out) {
    fs::Tables t;
    if (const auto why = fs::read_tables(d, t, fs::Want::file_system)) tool::fail(*why);
    std::string lines;
    // The JSON of a disk: the members of its object, whose braces and
    // "image" the caller writes.
    json::Writer w(json::Writer::Layout::spaced, true);
    if (o.json) {
        w.key("form").host(d.is_d88() ? "D88" : "2D");
        w.key("disk_image");
        if (d.is_d88()) {
            w.number(d.image_index());
            w.key("title").disk(title_of(d));
            w.key("title_hex").hex(title_of(d));
            w.key("write_protected").boolean(d.write_protected());
        } else {
            w.null();
        }
        w.key("files").begin_array();
    } else {
        lines.reserve(16 * 1024);
    }
    int files = 0, damaged = 0;
    const fs::Owners owners(fs::Dir(t.dir), t.fat);
    for (const int i : fs::files(fs::Dir(t.dir))) {
        const FileInfo f = inspect(d, t, owners, i);
        if (o.json) {
            json_file(f, w.line("\n  "));
        } else {
            text_line(f, o.long_form, lines);
            lines += '\n';
        }
        ++files;
        if (f.damaged()) ++damaged;
    }
    const int free = free_clusters(t);
    const unsigned long free_bytes = static_cast<unsigned long>(free) * cluster_size;
    const bool bad = damaged > 0 || !t.crc_lines.empty();
    if (o.json) {
        if (files) w.line("\n  ");
        w.end_array();
        w.key("file_count").number(files);
        w.key("damaged_count").number(damaged);
        w.key("free_clusters").number(free);
        w.key("free_bytes").number(static_cast<long long>(free_bytes));
        w.key("damaged").boolean(bad);
        w.key("problems");
        put_problems(w, t.crc_lines);
        out += w.text();
        return bad;
    }
    out += o.long_form ? header_long : header_short;
    out += '\n';
    out += lines;
    out += host::format("%d file%s", files, files == 1 ? "" : "s");
    if (damaged) out += host::format(" (%d damaged)", damaged);
    out += host::format(", %d free cluster%s, %lu free bytes\n", free, free == 1 ? "" : "s", free_bytes);
    for (const std::string& p : t.crc_lines) out += "damaged: " + p + "\n";
    return bad;
}

int run(int argc, char** argv) {
    const cli::Parsed line = cli::parse(command, argc, argv);
    if (line.status) return *line.status;
    Options o;
    o.long_form = line.args.has('l');
    o.json = line.args.has("json");
    o.image = line.args.number('n');
    const bool verbose = line.args.has('v');
    const std::vector<std::string>& images = line.args.operands();

    return tool::run_frame(host::Stream::err, "dskls: ", [&] {
        int status = 0;
        // The JSON document: {"schema": 2, "images": [...]}, an image's
        // object written out as soon as it is whole.
        json::Writer doc(json::Writer::Layout::spaced);
        if (o.json) {
            doc.begin_object().key("schema").number(json::schema).key("images").begin_array();
            host::write_text(host::Stream::out, doc.take());
        }
        // The image files follow one another through one ImageFile, so a run
        // over a thousand images holds one file and one buffer at a time.
        // A D88 listing asks for the state of every sector a file uses, and
        // their record headers lie all over the disk image: it is read in one
        // host read, into one buffer for the whole run. Of a 2D image only the
        // directory track and the first sector of each machine-language file
        // are read.
        disk::ImageFile file;
        disk::HoldBuffer held;
        bool stop = false;
        std::size_t written = 0;
        const auto notes = [&] {
            for (const disk::ImageFile::Note& n : file.take_notes())
                if (verbose || !n.verbose) host::print(host::Stream::err, "dskls: %s\n", n.text.c_str());
        };
        // The listing of one disk, or of the error that kept it from being
        // listed, under its name and heading.
        const auto put = [&](const std::string& path, const std::string& label, bool headed, const std::string& body) {
            if (o.json) {
                doc.line("\n").begin_object().key("image").host(path).splice(body).end_object();
                host::write_text(host::Stream::out, doc.take());
            } else {
                std::string text;
                if (written) text += "\n";
                if (headed) text += label + ":\n";
                host::write_text(host::Stream::out, text + body);
            }
            ++written;
            // Once standard output takes no more (a full disk, a closed
            // pipe), the images left are not read in vain.
            stop = host::console_failed();
        };
        const auto failed = [&](const std::string& path, const std::string& message, int k, int count) {
            host::print(host::Stream::err, "dskls: %s\n", message.c_str());
            status = 1;
            if (!o.json) return;
            json::Writer body(json::Writer::Layout::spaced, true);
            if (count > 1) body.key("disk_image").number(k);
            body.key("error").host(message);
            put(path, path, false, body.text());
        };
        for (std::size_t i = 0; i < images.size() && !stop; ++i) {
            disk::ImageFile::Opened opened = file.open_each(images[i], o.image, &held, disk::Hold::d88);
            // An archive stands for each of its disk images in turn, each
            // headed ARCHIVE::MEMBER as a D88 file's disk images are headed.
            for (bool more = true; more && !stop; more = file.next_member(opened)) {
                notes();
                const std::string path = file.name();
                if (!opened) {
                    failed(path, opened.message, 0, 1);
                    if (opened.problem != disk::ImageFile::Problem::not_a_disk || !file.member()) break;
                    continue;
                }
                if (const auto unread = file.disk().unread_images()) {
                    host::print(host::Stream::err, "dskls: %s: %s\n", path.c_str(), unread->c_str());
                    status = 1;
                }
                // Without -n every disk image of a D88 file is listed, each under
                // its own heading when there are several.
                const int count = o.image ? 1 : file.disk().image_count();
                for (int k = 0; k < count && !stop; ++k) {
                    std::string body;
                    const std::string label = count > 1 ? path + " disk " + std::to_string(k) : path;
                    try {
                        if (k > 0)
                            if (const std::string why = file.select(k); !why.empty()) tool::fail(label + ": " + why);
                        try {
                            if (list_disk(file.disk(), o, body)) status = 1;
                        } catch (const tool::ToolError& e) {
                            tool::fail(label + ": " + e.message);
                        }
                    } catch (const tool::ToolError& e) {
                        failed(path, e.message, k, count);
                        continue;
                    }
                    put(path, label, images.size() > 1 || count > 1 || file.member().has_value(), body);
                }
            }
            notes();
            // An archive that could not be read to its end: after the disk
            // images read so far, the error (in the JSON too).
            if (!file.archive_error().empty()) failed(images[i], images[i] + ": " + file.archive_error(), 0, 1);
            file.close();
        }
        if (o.json) {
            doc.line("\n").end_array().end_object();
            host::write_text(host::Stream::out, doc.take() + "\n");
        }
        return status;
    });
}

}  // namespace dskls
