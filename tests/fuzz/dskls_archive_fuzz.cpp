// dskls's reader over an archive's bytes: the file taken as the disk layer
// takes it, and when it is an archive, each member read into memory and each
// disk-image member listed. No crash, no member past the size bound, every
// member's name and kind set, only disk images holding bytes, and not one
// write to the archive.
#include <cstdint>
#include <string>

#include "common/archive.hpp"
#include "common/disk.hpp"
#include "common/tool.hpp"
#include "dskls/dskls.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::Bytes bytes(data, data + size);
    fuzz::QuietConsole quiet;
    fuzz::ReadOnlyStore store(bytes);
    disk::FileForm form;
    FUZZ_CHECK(disk::classify(store, form).empty());
    if (form.shape != disk::Shape::archive || !disk::archives_read()) return 0;
    disk::Archive archive;
    if (!archive.open(store, "fuzz.gz").empty()) return 0;
    disk::Member m;
    int members = 0;
    while (archive.next(m)) {
        ++members;
        FUZZ_CHECK(m.bytes.size() <= disk::member_most);
        FUZZ_CHECK(m.kind == disk::MemberKind::image || m.bytes.empty());
        FUZZ_CHECK(!disk::member_note(m).empty());
        if (m.kind != disk::MemberKind::image) continue;
        // The member as dskls lists it: every disk image of it, at most a few.
        disk::MemoryStore held(m.bytes);
        disk::Disk d;
        std::string why = d.open(held);
        const int count = d.image_count();
        for (int k = 0; k < count && k < 4; ++k) {
            if (k > 0) why = d.open(held, k);
            if (!why.empty()) continue;
            dskls::Options o;
            std::string out;
            try {
                dskls::list_disk(d, o, out);
            } catch (const tool::ToolError&) {
                // tables that cannot be read
            }
        }
    }
    FUZZ_CHECK(members <= static_cast<int>(size) + 1);
    FUZZ_CHECK(quiet.out.empty() && quiet.err.empty());
    return 0;
}
