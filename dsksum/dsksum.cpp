/*
 * Hashes image files, the disks they hold and, if asked, the files on those disks, then prints
 * text, JSON or groups of equal disks. run reads the catalogues first, because they can turn MD5
 * on for the hashers that Run makes. Run::image takes one path at a time: it hashes the file,
 * classifies it, gets a content hash for each disk image, and then either stores these in seen or
 * writes its findings. Run::groups works on seen alone, so it comes after the last image. Hashers,
 * buffers and the outer JSON writer are shared by all images.
 */
#include "dsksum/dsksum.hpp"

#include <algorithm>

#include "common/cli.hpp"
#include "common/disk.hpp"
#include "common/filekind.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/layout2d.hpp"
#include "common/tool.hpp"

namespace dsksum {

using namespace layout2d;

namespace {

constexpr cli::Option options[] = {
    {'n', nullptr, cli::Value::image_number,
     "disk image N (from 0) of a D88 file; without it every one,\n"
     "each headed \"IMAGE disk N:\" when there are several"},
    {0, "files", cli::Value::none,
     "also each file on the disk: its name, kind, length and the hashes of\n"
     "the bytes dskget writes (and dskcat -x, for a machine-language file)"},
    {0, "md5", cli::Value::none, "MD5s too (also when a dat file lists an MD5 without a SHA-1)"},
    {0, "json", cli::Value::none, "one JSON document for scripts instead of the lines"},
    {0, "dat", cli::Value::file,
     "a catalogue (an XML dat file or software list) to tell each disk\n"
     "image known, the same disk as a known one, or unknown; may be given\n"
     "several times"},
    {0, "same", cli::Value::none,
     "only the groups of images (and disk images) that hold the same disk,\n"
     "one group a paragraph"},
};
constexpr cli::Operand operands[] = {
    {"IMAGE", "a 2D image or a D88 file, only read; several are taken in turn"},
};
constexpr cli::Command command = {
    "dsksum",
    "dsksum gives the hashes of disk images, of the disks they hold and of their files",
    "[-n N] [--files] [--md5] [--json] [--dat FILE.dat]... [--same] IMAGE...",
    options,
    operands,
    "Exit status: 0 when every image was read whole (and, with --dat, every disk\n"
    "image is known or the same disk as a known one), 1 when one is unknown,\n"
    "damaged (missing or bad sectors) or could not be read, 2 for a bad command\n"
    "line or a dat file that cannot be read or is no well-formed XML.",
    1,
    -1,
    2,
};

// What was found of one disk image.
struct DiskSum {
    int index = -1;  // the disk image of a D88 file; -1 for a 2D image
    bool d88 = false;
    std::optional<Sums> content;  // nothing: no content hash, for `why`
    std::string why;
    int missing = 0;
    int bad = 0;
    // A disk without a content hash is damaged even when both counts are 0, as after a conversion
    // that ended early. other_disk is the exception: such a disk was never converted, so its lack
    // of a hash is no fault.
    bool damaged() const { return missing > 0 || bad > 0 || (!content && !other_disk); }
    bool other_disk = false;
};

// Hands the tracks the conversion builds to a hasher.
class ContentHash final : public disk::To2dEvents {
public:
    explicit ContentHash(Hasher& h) : h_(h) {}
    // The track number is ignored, so the hash depends on the order in which the conversion hands
    // the tracks over. Calling finish() is left to the owner of the hasher.
    void tracks(int, std::span<const std::uint8_t> bytes) override { h_.update(bytes); }

private:
    Hasher& h_;
};

// A file's bytes as dskget writes them, and its data bytes as dskcat -x
// writes them: those behind the 4-byte load header, as many as it gives.
class FileHash final : public fs::ReadEvents {
public:
    FileHash(Hasher& all, Hasher& data, bool machine) : all_(all), data_(data), machine_(machine) {}
    // Takes a file in pieces of any size. Every byte goes to all_; for a machine-language file the
    // first 4 also fill header_, which sets limit_, and data_ gets no more than limit_ bytes in
    // total. If the header gives 10 and the first piece has 256 bytes, 4 go to the header and 10
    // of the other 252 to data_; later pieces add nothing, as limit_ - taken_ is then 0.
    bool bytes(std::span<const std::uint8_t> b) override {
        all_.update(b);
        if (!machine_) return true;
        // Gathered byte by byte because a piece may end inside the header. Until it is complete
        // limit_ stays 0, so nothing reaches data_.
        while (header_.size() < filekind::load_header_size && !b.empty()) {
            header_.push_back(b.front());
            b = b.subspan(1);
            if (header_.size() == filekind::load_header_size)
                limit_ = filekind::LoadHeader::decode(header_).data_length();
        }
        const std::size_t n = std::min<std::size_t>(b.size(), limit_ - taken_);
        data_.update(b.first(n));
        taken_ += static_cast<std::uint32_t>(n);
        return true;
    }
    // The load header was read and the file holds all the data bytes it gives.
    bool data_whole() const { return header_.size() == filekind::load_header_size && taken_ == limit_; }

private:
    Hasher& all_;
    Hasher& data_;
    bool machine_;
    std::vector<std::uint8_t> header_;
    std::uint32_t limit_ = 0;
    std::uint32_t taken_ = 0;
};

struct Options {
    std::optional<int> image;
    bool files = false;
    bool md5 = false;
    bool json = false;
    bool same = false;
};

// One run over many images: one file, one buffer and the hashers at a time.
class Run {
public:
    // Keeps references to o and cat, so both must outlive the Run. o.md5 is read here once for the
    // hashers; a later change to it would have no effect on them.
    Run(const Options& o, const Catalogue& cat)
        : o_(o), cat_(cat), file_hash_(true, o.md5), content_hash_(false, o.md5), all_(true, false),
          data_(true, false) {}

    // Starts at 0 and is only ever set to 1, so one bad image marks the whole run and a later good
    // one cannot clear it.
    int status = 0;
    // --same: each content hash and the label of its disk image, in order met.
    std::vector<std::pair<Sha1, std::pair<std::size_t, int>>> seen;

    void image(std::size_t i, const std::string& path);
    void groups(const std::vector<std::string>& images) const;
    // The frame of the JSON document of the images: {"schema": 2, "images": [...]}.
    void start();
    void finish();

private:
    // count is the number of disk images in the file, not of those chosen: with -n 0 on a file of
    // two, the label still says disk 0.
    std::string label(const std::string& path, const DiskSum& d, int count) const {
        return count > 1 ? path + " disk " + std::to_string(d.index) : path;
    }
    void sum_disk(disk::HeldStore& held, const disk::FileForm& form, std::size_t k, DiskSum& d);
    void list_files(disk::HeldStore& held, const DiskSum& d, const std::string& head, std::string& text,
                    json::Writer& json);
    std::string verdict(const Sums& file, const DiskSum& d, json::Writer& json) const;
    std::string match_names(const std::vector<const Entry*>& m, json::Writer& json) const;

    const Options& o_;
    const Catalogue& cat_;
    Hasher file_hash_, content_hash_, all_, data_;
    disk::HoldBuffer buffer_;
    std::vector<std::uint8_t> piece_;
    std::vector<std::uint8_t> tracks_ = std::vector<std::uint8_t>(image_size);
    json::Writer doc_{json::Writer::Layout::spaced};  // written out image by image
};

// take() hands over the text built so far while the array stays open in doc_. image adds its
// objects to that array and finish closes it, so the three must run in this order.
void Run::start() {
    doc_.begin_object().key("schema").number(json::schema).key("images").begin_array();
    host::write_text(host::Stream::out, doc_.take());
}

void Run::finish() {
    doc_.line("\n").end_array().end_object();
    host::write_text(host::Stream::out, doc_.take() + "\n");
}

// The prefix keeps two sets of sums apart in one object: with "data_" the keys are data_size,
// data_crc32 and data_sha1. The md5 key is left out when no MD5 was computed.
void append_sums(json::Writer& json, const Sums& s, const char* prefix) {
    const std::string p = prefix;
    json.key(p + "size").number(static_cast<long long>(s.size)).key(p + "crc32").host(crc_hex(s.crc32));
    json.key(p + "sha1").host(hex(s.sha1));
    if (s.md5) json.key(p + "md5").host(hex(*s.md5));
}

std::string text_sums(const Sums& s) {
    std::string t = std::to_string(s.size) + " crc32 " + crc_hex(s.crc32) + " sha1 " + hex(s.sha1);
    if (s.md5) t += " md5 " + hex(*s.md5);
    return t;
}

}  // namespace

namespace {

// Fills d for disk image k of a D88 file. It either sets d.content or leaves it empty with the
// reason in d.why; a read error of the host ends the whole image through tool::fail instead.
void Run::sum_disk(disk::HeldStore& held, const disk::FileForm& form, std::size_t k, DiskSum& d) {
    const disk::ImageInfo& info = form.images[k];
    d.index = static_cast<int>(k);
    d.d88 = true;
    if (info.state == disk::ImageState::other_disk) {
        d.other_disk = true;
        d.why = host::format("a D88 of another kind of disk (media type 0x%02X)", info.header.media_type);
        return;
    }
    // The disk image in one read where it is not held yet.
    if (!held.holds(info.start, info.held)) held.hold(info.start, info.held, buffer_);
    ContentHash to(content_hash_);
    const disk::To2d done =
        disk::image_to_2d(held, buffer_, disk::HeldStore::most, form.length, info.start, info.header, tracks_, to);
    // Tested before ends_early, so that a read error of the host is reported as such and not as a
    // fault of the D88.
    if (held.failed()) tool::fail("cannot read the image: the host reported a read error");
    if (done.ends_early) {
        // The sums are thrown away: the hasher may already have taken some tracks, and without
        // this call they would run into the hash of the next disk image.
        content_hash_.finish();
        d.why = "a sector record runs past the end of the file, where imgconv -2d stops";
        return;
    }
    d.content = content_hash_.finish();
    d.missing = done.missing;
    d.bad = done.bad;
}

// Builds the same list twice in one pass: as the returned text, such as "GAME / ROM; GAME2 /
// ROM2", and as the matches array in json. The text names the dat only when several were given,
// the JSON in every case.
std::string Run::match_names(const std::vector<const Entry*>& m, json::Writer& json) const {
    std::string t;
    json.key("matches").begin_array();
    for (std::size_t i = 0; i < m.size(); ++i) {
        const Entry& e = *m[i];
        if (i) t += "; ";
        if (cat_.dats.size() > 1) t += cat_.dats[static_cast<std::size_t>(e.dat)] + ": ";
        t += e.game + " / " + e.rom;
        json.begin_object().key("dat").host(cat_.dats[static_cast<std::size_t>(e.dat)]);
        json.key("game").host(e.game).key("rom").host(e.rom).end_object();
    }
    json.end_array();
    return t;
}

// The verdict of one disk image: known when the file as a whole is, the same
// disk as a known one when its content hash is a 327680-byte entry's, else
// unknown.
std::string Run::verdict(const Sums& file, const DiskSum& d, json::Writer& json) const {
    // The file's own sums are tried first, so a listed D88 is known even if its content would
    // match another entry too. They belong to the file as a whole, so every disk image in a known
    // file gets this verdict, including one without a content hash.
    const auto known = cat_.file_matches(file);
    if (!known.empty()) {
        json.key("verdict").host("known");
        return "known " + match_names(known, json);
    }
    if (d.content) {
        const auto same = cat_.content_matches(*d.content);
        if (!same.empty()) {
            json.key("verdict").host("same-disk");
            return "same disk as " + match_names(same, json);
        }
    }
    json.key("verdict").host("unknown").key("matches").begin_array().end_array();
    // image compares the returned text with exactly this word to set the exit status, so the two
    // must change together.
    return "unknown";
}

// Adds one line to text and one object to json for each file of the disk. The hashers all_ and
// data_ serve one file after another. When the disk cannot be opened, its tables cannot be read or
// it is foreign, files becomes null and a reason follows.
void Run::list_files(disk::HeldStore& held, const DiskSum& d, const std::string& head, std::string& text,
                     json::Writer& json) {
    json.key("files");
    disk::Disk disk;
    const auto opened = disk.open(held, d.d88 ? std::optional<int>(d.index) : std::nullopt);
    fs::Tables t;
    std::optional<std::string> why;
    if (!opened.empty()) why = opened;
    if (!why) why = fs::read_tables(disk, t);
    // fs::foreign is asked only once the tables were read, and its reason lands in why as well.
    // The flag is what keeps a foreign disk from setting status to 1 below.
    const bool foreign = !why && (why = fs::foreign(disk)).has_value();
    if (why) {
        // A disk of another machine has no files of this one to list; one
        // whose tables cannot be read is damaged.
        if (!foreign) status = 1;
        text += head + "files: none: " + *why + "\n";
        json.null().key("files_problem").host(*why);
        return;
    }
    json.begin_array();
    bool any = false;
    for (const int i : fs::files(fs::Dir(t.dir))) {
        const auto raw = dir_entry(std::span<const std::uint8_t>(t.dir), i);
        const DirEnt e = DirEnt::decode(raw);
        const bool machine = e.attr == static_cast<std::uint8_t>(filekind::FileKind::machine);
        FileHash h(all_, data_, machine);
        // As dskget copies it: a chain that runs round a loop is followed up to 160 clusters.
        const fs::FileRead r = fs::read_file(disk, t.fat, e.start_cluster, h, fs::as_copied);
        if (r.end == fs::ReadEnd::failed) tool::fail("cannot read the image: the host reported a read error");
        // Both are finished for every file, even when the data sums go unused, so that the next
        // file starts with empty hashers.
        const Sums all = all_.finish();
        const Sums data = data_.finish();
        const std::string name(reinterpret_cast<const char*>(e.name.data()), e.name.size());
        text += head + "file " + host::shown(name) + "  " + filekind::kind_text(e.attr) + " " + text_sums(all);
        any = true;
        json.line("\n    ").begin_object().key("entry").number(i).key("name").disk(e.name).key("name_hex").hex(e.name);
        json.key("kind").host(filekind::kind_word(e.attr));
        append_sums(json, all, "");
        json.key("whole").boolean(r.whole());
        // The data sums are given only when they cover all the bytes the load header promises. If
        // it gives 10 bytes and only 8 follow, the file keeps its own sums but gets no data sums.
        if (machine && r.whole() && h.data_whole()) {
            text += " data " + text_sums(data);
            append_sums(json, data, "data_");
        }
        if (!r.whole()) {
            status = 1;
            // A chain read to its end can still fail whole() through a CRC error; its length is
            // then right and only the bytes are in doubt. Any other case is a file cut short, for
            // which fs::cut_short gives the reason.
            text += r.crc_error && r.end == fs::ReadEnd::whole ? "  damaged: a sector has a CRC error"
                                                               : "  damaged: cut short, " + fs::cut_short(r).why;
        }
        text += "\n";
        json.end_object();
    }
    // The line break before the closing bracket is wanted only after entries, so an empty array
    // stays on one line.
    if (any) json.line("\n  ");
    json.end_array();
}

// Handles one image from opening to output. text and json are built in full and written at the
// end, so an error halfway leaves no partial result: the catch block reports it, and run can go on
// with the next image.
void Run::image(std::size_t i, const std::string& path) {
    std::string text;
    // The members of the image's object in the document.
    json::Writer json(json::Writer::Layout::spaced, true);
    try {
        host::File f(path, host::Mode::read);
        if (!f) {
            if (f.not_a_file()) tool::fail(path + " is not a regular file or a block device");
            tool::fail(path + ": " + host::reason(f.open_error()));
        }
        // A shared lock lets other readers in; the lengths and offsets used below count on the
        // file not changing meanwhile.
        if (!host::lock(f, host::Lock::shared)) tool::fail(path + ": " + host::in_use_message);
        disk::FileStore store(f);
        disk::HeldStore held(store);
        const auto length = held.length();
        if (!length) tool::fail(path + ": cannot take the length of the image");
        // Tells a read error of the host from a file that became shorter. Both ways end in
        // tool::fail, so the callers need no return after it.
        const auto read_failed = [&] {
            if (f.failed()) tool::fail(path + ": cannot read the image: the host reported a read error");
            tool::fail(path + ": the image ends before its length: it changed while it was read");
        };
        // The whole file in one read where it fits, else in pieces.
        if (*length > 0 && *length <= disk::HeldStore::most) {
            if (!held.hold(0, *length, buffer_)) read_failed();
            file_hash_.update(held.bytes());
        } else if (*length > 0) {
            // Pieces of 1 MiB: a file of 2.5 MiB is hashed in steps of 1, 1 and 0.5 MiB. piece_ is
            // a member, so later large images use the same memory again. An empty file takes
            // neither branch and gets the hash of no bytes.
            piece_.resize(1 << 20);
            for (std::uint64_t at = 0; at < *length;) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece_.size(), *length - at));
                if (store.read_at(at, std::span(piece_.data(), n)) != n) read_failed();
                file_hash_.update(std::span(piece_.data(), n));
                at += n;
            }
        }
        const Sums file = file_hash_.finish();
        disk::FileForm form;
        if (const std::string why = disk::classify(held, form); !why.empty()) tool::fail(path + ": " + why);

        std::vector<DiskSum> disks;
        if (form.shape == disk::Shape::d88) {
            const int count = static_cast<int>(form.images.size());
            if (o_.image && *o_.image >= count)
                tool::fail(path + ": " +
                           host::format("the D88 file holds %d disk image%s; there is no disk image %d", count,
                                        count == 1 ? "" : "s", *o_.image));
            for (int k = 0; k < count; ++k) {
                if (o_.image && k != *o_.image) continue;
                DiskSum d;
                sum_disk(held, form, static_cast<std::size_t>(k), d);
                disks.push_back(std::move(d));
            }
        } else {
            if (o_.image) tool::fail(path + ": -n chooses a disk image of a D88 file, and this is a 2D image");
            DiskSum d;
            if (*length == image_size) {
                // A 2D image is its own content.
                Sums c = file;
                // Content is compared by SHA-1 and MD5 only, and no CRC32 of it is printed, so the
                // one copied from the file is cleared.
                c.crc32 = 0;
                d.content = c;
            } else if (*length < image_size) {
                // A 2D image cut short: the sectors it lacks are 0xFF, as the
                // converter fills those a D88 of it lacks.
                const auto whole = static_cast<std::size_t>(*length / sector_size * sector_size);
                std::copy_n(held.bytes().begin(), whole, tracks_.begin());
                std::fill(tracks_.begin() + static_cast<std::ptrdiff_t>(whole), tracks_.end(), std::uint8_t{0xFF});
                content_hash_.update(tracks_);
                d.content = content_hash_.finish();
                d.missing = static_cast<int>((image_size - whole) / sector_size);
            } else {
                d.why = std::to_string(*length) + " bytes: neither a 2D image (327680 bytes) nor a D88 file";
            }
            disks.push_back(std::move(d));
        }

        if (o_.same) {
            for (const DiskSum& d : disks)
                if (d.content)
                    seen.push_back({d.content->sha1, {i, disks.size() > 1 || form.images.size() > 1 ? d.index : -1}});
            // A disk without a content hash cannot be grouped, so its reason goes to standard
            // error. One of another kind is passed over without a message and leaves the status as
            // it is.
            for (const DiskSum& d : disks)
                if (!d.content && !d.other_disk) {
                    status = 1;
                    host::print(
                        host::Stream::err, "dsksum: %s: %s\n",
                        (d.d88 && form.images.size() > 1 ? path + " disk " + std::to_string(d.index) : path).c_str(),
                        d.why.c_str());
                }
            return;
        }

        const int count = form.shape == disk::Shape::d88 ? static_cast<int>(form.images.size()) : 1;
        const std::string head = path + ": ";
        text += head + "size " + text_sums(file) + "\n";
        json.key("image").host(path);
        append_sums(json, file, "");
        json.key("form").host(form.shape == disk::Shape::d88 ? "D88" : "2D").key("disks").begin_array();
        for (std::size_t k = 0; k < disks.size(); ++k) {
            const DiskSum& d = disks[k];
            const std::string dhead = label(path, d, count) + ": ";
            json.line("\n  ").begin_object().key("disk_image");
            if (d.d88)
                json.number(d.index);
            else
                json.null();
            if (d.content) {
                text += dhead + "content " + hex(d.content->sha1);
                if (d.content->md5) text += " md5 " + hex(*d.content->md5);
                text += host::format(", %d missing, %d bad\n", d.missing, d.bad);
                json.key("content_sha1").host(hex(d.content->sha1));
                if (d.content->md5) json.key("content_md5").host(hex(*d.content->md5));
            } else {
                text += dhead + "content none: " + d.why + "\n";
                json.key("content_sha1").null().key("content_problem").host(d.why);
            }
            // The number of gaps is given even when there is no content hash; damaged then comes
            // from the missing hash.
            json.key("missing").number(d.missing).key("bad").number(d.bad).key("damaged").boolean(d.damaged());
            if (d.damaged()) status = 1;
            if (o_.files && !d.other_disk && d.content) list_files(held, d, dhead, text, json);
            if (!cat_.dats.empty()) {
                const std::string v = verdict(file, d, json);
                if (v == "unknown") status = 1;
                text += dhead + v + "\n";
            }
            json.end_object();
        }
        if (!disks.empty()) json.line("\n  ");
        json.end_array();
    } catch (const tool::ToolError& e) {
        host::print(host::Stream::err, "dsksum: %s\n", e.message.c_str());
        status = 1;
        if (o_.same) return;
        if (!o_.json) return;
        // A new writer drops the members already added, so the object in the document holds just
        // image and error. In text mode the function has returned by now, and the unfinished text
        // is never printed.
        json = json::Writer(json::Writer::Layout::spaced, true);
        json.key("image").host(path).key("error").host(e.message);
    }
    if (o_.json) {
        // json holds bare members without braces, which is why splice can set them inside an
        // object opened here.
        doc_.line("\n").begin_object().splice(json.text()).end_object();
        host::write_text(host::Stream::out, doc_.take());
    } else {
        host::write_text(host::Stream::out, text);
    }
}

// Content hashes shared by two or more disk images, in the order each group's
// first member was met, its members in the order given.
void Run::groups(const std::vector<std::string>& images) const {
    // Sorts indexes instead of seen itself, as an index also tells the order in which a disk was
    // met. The stable sort keeps members with equal hashes in that order.
    std::vector<std::size_t> order(seen.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return seen[a].first < seen[b].first; });
    // Groups of equal hashes, then put in the order of their first members.
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // [from, to) in order
    // Finds stretches of equal hashes and keeps those of two or more. If seen holds the hashes B,
    // A, B, A, C, order is 1, 3, 0, 2, 4 and runs gets [0, 2) for A and [2, 4) for B; C stands
    // alone and is left out.
    for (std::size_t k = 0; k < order.size();) {
        std::size_t e = k + 1;
        while (e < order.size() && seen[order[e]].first == seen[order[k]].first) ++e;
        if (e - k > 1) runs.push_back({k, e});
        k = e;
    }
    // In that example A's group begins with index 1 and B's with index 0, so B comes first.
    std::sort(runs.begin(), runs.end(), [&](const auto& a, const auto& b) { return order[a.first] < order[b.first]; });
    const auto name = [&](std::size_t k) {
        const auto& [i, disk] = seen[k].second;
        return disk < 0 ? images[i] : images[i] + " disk " + std::to_string(disk);
    };
    json::Writer doc(json::Writer::Layout::spaced);
    if (o_.json) doc.begin_object().key("schema").number(json::schema).key("groups").begin_array();
    std::string out;
    for (std::size_t g = 0; g < runs.size(); ++g) {
        const auto [from, to] = runs[g];
        const std::string h = hex(seen[order[from]].first);
        if (o_.json) {
            doc.line("\n").begin_object().key("content_sha1").host(h).key("images").begin_array();
            for (std::size_t k = from; k < to; ++k) {
                const auto& [i, disk] = seen[order[k]].second;
                doc.begin_object().key("image").host(images[i]).key("disk_image").number_or_null(disk).end_object();
            }
            doc.end_array().end_object();
        } else {
            if (g) out += "\n";
            out += "content " + h + ":\n";
            for (std::size_t k = from; k < to; ++k) out += name(order[k]) + "\n";
        }
    }
    if (o_.json) {
        if (!runs.empty()) doc.line("\n");
        // The text form is still empty here, so assigning to out loses nothing. With no groups the
        // document holds an empty array, while the text form writes nothing at all.
        out = doc.end_array().end_object().take() + "\n";
    }
    host::write_text(host::Stream::out, out);
}

}  // namespace

// Exit status 2 is kept for a bad command line or dat file, and every dat failure returns before
// run_frame. Trouble with an image gives 1 through Run::status.
int run(int argc, char** argv) {
    const cli::Parsed line = cli::parse(command, argc, argv);
    if (line.status) return *line.status;
    Options o;
    o.image = line.args.number('n');
    o.files = line.args.has("files");
    o.md5 = line.args.has("md5");
    o.json = line.args.has("json");
    o.same = line.args.has("same");
    const std::vector<std::string> dats = line.args.texts("dat");
    if (o.same && (o.files || !dats.empty()))
        return cli::bad_usage(command, "--same lists groups only: it takes no --files or --dat");
    const std::vector<std::string>& images = line.args.operands();

    // Every catalogue is read before the first image: a dat that cannot be
    // read, is no well-formed XML or declares an entity ends the run at once.
    Catalogue cat;
    try {
        for (const std::string& d : dats) read_dat_file(cat, d);
    } catch (const DatError& e) {
        host::print(host::Stream::err, "dsksum: %s\n", e.message.c_str());
        return 2;
    } catch (const std::bad_alloc&) {
        host::print(host::Stream::err, "dsksum: out of memory\n");
        return 2;
    }
    // Entries the reader passed over are reported but do not change the exit status; the rest of
    // the dat stays in use.
    for (const std::string& s : cat.skipped) host::print(host::Stream::err, "dsksum: %s\n", s.c_str());
    // Must come before the Run is made. An entry with an MD5 but no SHA-1 is found by its MD5
    // alone, so without this it could never match.
    o.md5 = o.md5 || cat.needs_md5();

    return tool::run_frame(host::Stream::err, "dsksum: ", [&] {
        Run r(o, cat);
        // With --same the JSON document is written by groups in one piece, so the frame of the
        // image list is left out here and below.
        if (o.json && !o.same) r.start();
        for (std::size_t i = 0; i < images.size(); ++i) {
            r.image(i, images[i]);
            // Once standard output takes no more (a full disk, a closed
            // pipe), the images left are not read in vain.
            if (host::console_failed()) break;
        }
        if (o.json && !o.same) r.finish();
        if (o.same) r.groups(images);
        return r.status;
    });
}

}  // namespace dsksum
