// The map as one JSON document, with every sector.
#include "common/filekind.hpp"
#include "common/host.hpp"
#include "common/json.hpp"
#include "dskmap/parts.hpp"

namespace dskmap {

using namespace layout2d;
using namespace parts;

namespace {

// There is no default case, so a compiler that checks switches can point out a Holder added
// without a word here.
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

// A failed read shares the word "missing", though build() calls tool::fail on such a sector
// instead of putting it in a map.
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

// Renders from the Map alone, without going back to the disk. Bytes stored on the disk go through
// disk(), host text and fixed words through host(), as the two are in different character sets.
std::string json(const Map& m, const std::string& name) {
    json::Writer w(json::Writer::Layout::spaced);
    w.begin_object().key("schema").number(json::schema);
    w.key("image").host(name);
    w.key("form").host(m.form == disk::Form::d88 ? "D88" : "2D");
    w.key("disk_image");
    // The keys depend on the form: a D88 image gives its title and write protection, a 2D file a
    // null disk_image and its length. A reader has to look at "form" first.
    if (m.form == disk::Form::d88) {
        w.number(m.image);
        w.key("title").disk(m.title);
        // The hex form gives the stored bytes themselves, for a title that does not read well as
        // text.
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
        // Bounded by the same count that "clusters" gives, so that number is the length of this
        // array.
        for (std::size_t i = 0; i < f.damage.chain.data_clusters(); ++i) w.number(f.damage.chain.clusters[i]);
        w.end_array();
        // Taken from the phrases, not from f.hurt(): when the FAT cannot be read, build() adds a
        // phrase to each file without working out its damage, and the file must still show as hurt
        // here.
        w.key("hurt").boolean(!f.problems.empty());
        // A problem names a file as the disk holds its name.
        w.key("problems").begin_array();
        for (const std::string& p : f.problems) w.disk(p);
        w.end_array();
        w.end_object();
    }
    // With no files the array closes right where it opened, without a line break.
    if (!m.files.empty()) w.line("\n ");
    w.end_array();
    w.line("\n ").key("sectors").begin_array();
    for (int t = 0; t < tracks; ++t) {
        for (int r = 1; r <= sectors_per_track; ++r) {
            const Cell& c = m.cell(t, r);
            w.line("\n  ").begin_object();
            w.key("track").number(t).key("c").number(t / heads).key("h").number(t % heads).key("r").number(r);
            // A cell uses -1 for no cluster and no entry, hence number_or_null here and for the
            // two entries below.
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
    // These are directory entry numbers, the same as "entry" above, not positions in "files".
    w.key("hurt").begin_array();
    for (const File& f : m.files)
        if (!f.problems.empty()) w.number(f.entry);
    w.end_array();
    // Without owners build() returns before it counts, and the counters are still 0. Null keeps
    // that apart from a disk that really has no free or lost clusters.
    if (m.owners_known) {
        w.key("free_clusters").number(m.free_clusters);
        w.key("lost_clusters").number(m.lost_clusters);
        w.key("cross_linked_clusters").number(m.cross_linked_clusters);
    } else {
        w.key("free_clusters").null().key("lost_clusters").null().key("cross_linked_clusters").null();
    }
    // Given even without a file system, since build() counts damaged sectors before it looks for
    // one.
    w.key("damaged_sectors").number(m.damaged_sectors);
    w.key("damaged").boolean(m.damaged());
    w.end_object();
    // The line end keeps the documents of several images apart on standard output.
    return w.take() + "\n";
}

}  // namespace dskmap
