// A store whose reads fail from an offset on, as a disk with blocks the host
// cannot read: the disk layer and the tools must report it, never take what
// they could read for the file's form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/disk.hpp"

namespace fx {

class ReadsFailFrom final : public disk::Store {
public:
    ReadsFailFrom(disk::Store& inner, std::uint64_t from) : inner_(inner), from_(from) {}
    std::optional<std::uint64_t> length() override { return inner_.length(); }
    std::size_t read_at(std::uint64_t at, std::span<std::uint8_t> into) override {
        if (at + into.size() <= from_) return inner_.read_at(at, into);
        failed_ = true;
        return 0;
    }
    bool write_at(std::uint64_t at, std::span<const std::uint8_t> from) override { return inner_.write_at(at, from); }
    bool flush() override { return inner_.flush(); }
    bool failed() const override { return failed_; }

private:
    disk::Store& inner_;
    std::uint64_t from_;
    bool failed_ = false;
};

}  // namespace fx
