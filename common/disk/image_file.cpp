// An image file as a tool opens it: the host file, locked, the disk in it,
// and the members of an archive one after another.
#include "common/disk.hpp"

#include <algorithm>
#include <cstring>

namespace disk {

using namespace layout2d;

// ---- Image files ----------------------------------------------------------------

ImageFile::Opened ImageFile::open(const std::string& path, bool update, std::optional<int> image, HoldBuffer* buffer,
                                  Hold what) {
    return open_file(path, update, image, buffer, what, Each::one);
}

ImageFile::Opened ImageFile::open_each(const std::string& path, std::optional<int> image, HoldBuffer* buffer,
                                       Hold what) {
    // Walking through an archive is for reading only, so update is fixed to false. The first image
    // is opened here and next_member goes on from it.
    return open_file(path, false, image, buffer, what, Each::every);
}

ImageFile::Opened ImageFile::open_file(const std::string& path, bool update, std::optional<int> image,
                                       HoldBuffer* buffer, Hold what, Each each) {
    // What an earlier open left behind is dropped first, so that no member, note or error of the
    // last file shows up in this one.
    held_.reset();
    archive_.reset();
    now_ = Member{};
    member_.reset();
    archive_error_.clear();
    notes_.clear();
    buffer_ = buffer;
    what_ = what;
    name_ = path;
    path_ = path;
    image_ = image;
    std::optional<std::string> wanted;
    file_ = host::File(path, update ? host::Mode::update : host::Mode::read);
    // A file that exists under the whole name wins, even when it cannot be opened, so a host file
    // with "::" in its own name is not split.
    if (!file_ && !file_.not_a_file() && !host::exists(path)) {
        // No file of the whole name: ARCHIVE::MEMBER, the archive being the
        // first left part of a split at "::" that names a file.
        if (auto split = split_member(path)) {
            path_ = split->archive;
            wanted = split->member;
            file_ = host::File(path_, update ? host::Mode::update : host::Mode::read);
        }
    }
    if (!file_) {
        if (file_.not_a_file()) return {Problem::not_a_file, path_ + " is not a regular file or a block device"};
        return {Problem::cannot_open, path_ + ": " + host::reason(file_.open_error())};
    }
    if (!host::lock(file_, update ? host::Lock::exclusive : host::Lock::shared)) {
        file_.close();
        return {Problem::in_use, path_ + ": " + host::in_use_message};
    }
    // With a member named, the image number belongs to the disk inside that member, so the outer
    // file is opened without one and open_archive passes the number on.
    const std::string why = buffer ? open_held(disk_, held_, *buffer, what, wanted ? std::nullopt : image)
                                   : disk_.open(store_, wanted ? std::nullopt : image);
    if (disk_.shape() == Shape::archive) return open_archive(path_, update, image, each, wanted);
    if (wanted) {
        file_.close();
        return {Problem::not_a_disk, path_ + " is no archive, so " + path + " names no member of one"};
    }
    if (!why.empty()) {
        file_.close();
        return {Problem::not_a_disk, path + ": " + why, why};
    }
    return {};
}

ImageFile::Opened ImageFile::open_archive(const std::string& path, bool update, std::optional<int> image, Each each,
                                          const std::optional<std::string>& wanted) {
    // The archive's bytes stay untouched: a writer stops here.
    if (update) {
        file_.close();
        return {Problem::archive, path + ": " + archive_only_read};
    }
    if (!archives_read()) {
        file_.close();
        return {Problem::not_a_disk, path + ": " + no_archives()};
    }
    image_ = image;
    archive_ = std::make_unique<Archive>();
    if (const std::string why = archive_->open(archive_store(), path); !why.empty()) {
        file_.close();
        return {Problem::not_a_disk, path + ": " + why};
    }
    if (wanted) {
        if (!next_image(wanted)) {
            // The member named is there but no disk image, or is not there.
            std::string message = std::exchange(archive_error_, {});
            // next_image fails in three ways: the member is no image (member_ set, its note is the
            // message), the archive gave an error, or the end came with no text. The last two get
            // the "no member" wording, with the error in brackets.
            if (message.empty() || !member_)
                message = path + ": no member is named " + *wanted + (message.empty() ? "" : " (" + message + ")");
            // next_image sets member_ for a member it refuses; left set, it would send select to
            // member_store_.
            member_.reset();
            file_.close();
            return {Problem::not_a_disk, message};
        }
        archive_.reset();  // one member is named: no other is read
        return open_member_disk();
    }
    if (each == Each::every) {
        if (next_image(std::nullopt)) return open_member_disk();
        if (!archive_error_.empty()) return {Problem::not_a_disk, path + ": " + std::exchange(archive_error_, {})};
        return {Problem::archive, path + ": an archive that holds no disk image"};
    }
    // One disk is wanted: the archive must hold exactly one.
    std::vector<std::string> images;
    // All images are counted, but only the first one's Member is kept, moved out before now_ is
    // cleared and filled again. With images A and B, two labels are listed and first still holds
    // A.
    Member first;
    while (next_image(std::nullopt)) {
        images.push_back(member_label(path, now_.name));
        if (images.size() == 1) first = std::move(now_);
        now_ = Member{};
    }
    // An error fails the open even after one image was found, since the members behind it could
    // not be counted.
    if (!archive_error_.empty()) {
        file_.close();
        return {Problem::not_a_disk, path + ": " + archive_error_};
    }
    if (images.size() == 1) {
        now_ = std::move(first);
        archive_.reset();
        return open_member_disk();
    }
    file_.close();
    if (images.empty()) {
        std::string message = path + ": an archive that holds no disk image";
        for (const Note& n : notes_) message += "\n  " + n.text;
        return {Problem::archive, message};
    }
    std::string message = path + host::format(": an archive of %d disk images; name one as ARCHIVE::MEMBER:",
                                              static_cast<int>(images.size()));
    for (const std::string& name : images) message += "\n  " + name;
    return {Problem::archive, message};
}

// Moves now_ on to the next disk image, or to the member named by wanted. The first member of that
// name decides: if it is no image, the search ends there. Members passed over for their name leave
// no note.
bool ImageFile::next_image(const std::optional<std::string>& wanted) {
    if (!archive_) return false;
    while (archive_->next(now_)) {
        if (wanted && now_.name != *wanted && !(archive_->single() && *wanted == now_.name)) continue;
        if (now_.kind == MemberKind::image) return true;
        Note note{member_label(path_, now_.name) + ": " + member_note(now_), note_verbose(now_)};
        if (wanted) {
            member_ = now_.name;
            archive_error_ = note.text;
            return false;
        }
        notes_.push_back(std::move(note));
    }
    // Callers tell the plain end of the archive from a failure by whether this text is empty.
    archive_error_ = archive_->error();
    return false;
}

ImageFile::Opened ImageFile::open_member_disk() {
    member_ = now_.name;
    // A compressed file of one image is that image: it keeps the file's name.
    name_ = archive_ && archive_->single() ? path_ : member_label(path_, now_.name);
    if (const std::string why = disk_.open(member_store_, image_); !why.empty())
        return {Problem::not_a_disk, name_ + ": " + why};
    return {};
}

// True means there was another image, even if its disk did not open: that problem is in opened,
// and the next call goes on behind it.
bool ImageFile::next_member(Opened& opened) {
    opened = {};
    if (!archive_) return false;
    // A single-image file gives its image once; a set member_ shows that it was given.
    if (archive_->single() && member_) return false;
    now_ = Member{};
    if (!next_image(std::nullopt)) return false;
    opened = open_member_disk();
    return true;
}

std::string ImageFile::select(int image) {
    if (member_) return disk_.open(member_store_, image);
    // Archives are refused for update, so only a disk outside one can have writes to send out.
    // They go before another image is opened, and a failed flush stops the change.
    if (!held_.flush()) return "a write to the image failed";
    return buffer_ ? open_held(disk_, held_, *buffer_, what_, image) : disk_.open(store_, image);
}

bool ImageFile::close() {
    // What the held disk image kept from writes goes out before the file closes.
    const bool kept = !file_.is_open() || held_.flush();
    held_.reset();
    archive_.reset();
    // file_.close() stands first so that the file is closed even when the flush failed; either
    // failure gives false.
    return file_.close() && kept;
}

}  // namespace disk
