// The extended attributes of the folder's files, and the end of a mount.
#include <algorithm>
#include <cerrno>

#include "common/filekind.hpp"
#include "common/host.hpp"
#include "common/names.hpp"
#include "dskmount/content.hpp"
#include "dskmount/volume.hpp"

namespace dskmount {

using namespace layout2d;
using namespace content;

int Volume::get_attribute(const std::string& name, const std::string& attribute, std::string& value) {
    const NodeP n = find(name);
    if (!n) return -ENOENT;
    // The folder keeps no attribute outside the user namespace (no ACL, no
    // security label, no capability): ENOTSUP, which sed -i takes in silence
    // and after which ls -l and cp ask no more of the folder, and the kernel
    // takes a file that is written as holding no capability.
    if (attribute.rfind("user.", 0) != 0) return -ENOTSUP;
    if (attribute == "user.kind") {
        value = filekind::kind_word(n->attr);
        return 0;
    }
    if (attribute != "user.load" || n->attr != machine_attr) return -ENODATA;
    std::optional<filekind::LoadHeader> header;
    if (view_ != View::data) load(*n);
    if (n->load) {
        header = filekind::LoadHeader::make(*n->load, static_cast<std::uint32_t>(n->bytes.size()));
    } else if (view_ == View::data) {
        load(*n);
        if (n->load) header = filekind::LoadHeader::make(*n->load, static_cast<std::uint32_t>(n->bytes.size()));
    } else if (machine_shaped(n->bytes)) {
        header = filekind::LoadHeader::decode(n->bytes);
    }
    if (!header) return -ENODATA;
    value = host::format("%04x - %04x", header->start_addr, header->last_addr());
    return 0;
}

int Volume::set_attribute(const std::string& name, const std::string& attribute, const std::string& value) {
    const NodeP n = find(name);
    if (!n) return -ENOENT;
    if (attribute.rfind("system.posix_acl_", 0) == 0) return -ENOTSUP;
    if (!writable_) return -EROFS;
    if (attribute == "user.load") {
        // In the data view a machine-language file's load address; "c000" or
        // "c000 - c1ff" as the folder gives it.
        // Elsewhere the bytes hold their own load header, and what a copy
        // brings along (cp --preserve=xattr) is taken and forgotten.
        if (view_ != View::data) return n->attr == machine_attr ? 0 : -ENOTSUP;
        const auto addr = parse_hex(std::string_view(value).substr(0, value.find(' ')));
        if (!addr) return -EINVAL;
        load(*n);
        if (n->load == addr) return 0;
        n->load = addr;
        n->dirty = true;
        ++changes_;
        if (n->writers > 0 || n->entry < 0) return 0;
        const int r = store(*n);
        if (r != 0) revert(n);
        return r;
    }
    if (attribute != "user.kind") return -ENOTSUP;
    const auto attr = kind_attr(value);
    if (!attr) return -EINVAL;
    load(*n);
    if (*attr == machine_attr && n->attr != machine_attr && view_ == View::bytes && !n->load && !n->bytes.empty() &&
        !machine_shaped(n->bytes))
        return -EINVAL;  // bytes that read as no load header and data
    if (*attr == machine_attr && view_ == View::data && !n->load) n->load = kind_.load;
    // A kind set by hand in the bytes view: the bytes hold their own header.
    if (view_ != View::data && n->entry < 0) n->load.reset();
    const bool was_text = view_ == View::text && n->attr == ascii_attr;
    const bool is_text = view_ == View::text && *attr == ascii_attr;
    n->attr = *attr;
    ++changes_;
    if (n->entry < 0 || pending(*n)) return 0;
    if (was_text != is_text) {
        // The bytes it shows change meaning: stored through the one rewrite.
        n->dirty = true;
        if (n->writers > 0) return 0;
        const int r = store(*n);
        if (r != 0) revert(n);
        return r;
    }
    if (const int b = begin(); b != 0) return b;
    const int r = apply(fs::set_attribute(image_.disk(), n->entry, *attr));
    end();
    if (r != 0) n->attr = fs::entry(fs::Dir(tables_.dir), n->entry).attr;
    return r;
}

int Volume::list_attributes(const std::string& name, std::vector<std::string>& list) {
    std::string value;
    if (const int r = get_attribute(name, "user.kind", value); r != 0) return r;
    list = {"user.kind"};
    if (get_attribute(name, "user.load", value) == 0) list.emplace_back("user.load");
    return 0;
}

int Volume::close_all() {
    int lines = 0;
    const auto line = [&](const Node& n, const char* what) {
        host::print(host::Stream::err, "dskmount: %s: %s\n", host::shown_text(n.name, host::Stream::err).c_str(), what);
        ++lines;
    };
    for (const NodeP& n : folder_) {
        const bool open = n->opens > 0;
        if (!n->field) {
            if (n->entry >= 0) {
                const std::string old =
                    names::made_host_name(dir_entry(std::span<const std::uint8_t>(tables_.dir), n->entry));
                host::print(host::Stream::err, "dskmount: %s: a name the disk cannot hold; the disk keeps it as %s\n",
                            host::shown_text(n->name, host::Stream::err).c_str(),
                            host::shown(old, host::Stream::err).c_str());
                ++lines;
            } else {
                line(*n, "a name the disk cannot hold; dropped");
            }
        } else if (n->dirty && n->bytes.empty() && n->entry < 0 && n->replaces.empty()) {
            line(*n, "empty; not stored");
        } else if (pending(*n)) {
            line(*n, open ? "still open at the end; dropped, the disk keeps the file as it was"
                          : "not stored; dropped, the disk keeps the file as it was");
        }
    }
    handles_.clear();
    folder_.clear();
    return lines;
}

}  // namespace dskmount
