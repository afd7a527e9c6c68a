// The one store of the tests that fails on purpose: bytes in memory, or
// another store, behind a store that counts and logs what it is asked and
// fails what the test tells it to (a read past an offset, every write, the
// n-th write, every write from the n-th on lost as in a crash, a flush, a
// length that is not the bytes'), so the disk layer and the tools can be
// shown to report each fault and never take a failed read for the file's
// form or a failed write for a change made.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/disk.hpp"

namespace fx {

class FaultyStore final : public disk::Store {
public:
    explicit FaultyStore(std::vector<std::uint8_t>& bytes) : memory_(bytes), inner_(&*memory_) {}
    explicit FaultyStore(disk::Store& inner) : inner_(&inner) {}
    FaultyStore(const FaultyStore&) = delete;
    FaultyStore& operator=(const FaultyStore&) = delete;

    // The faults, set before or between uses.
    std::optional<std::uint64_t> claimed_length;  // length() gives this instead of the bytes' length
    std::uint64_t reads_fail_from = std::numeric_limits<std::uint64_t>::max();  // a read reaching past it gets nothing
    bool writes_fail = false;  // every write fails and writes nothing (a flush still works)
    int fail_write = 0;        // the n-th write (counted from 1) fails and writes nothing; 0: none
    int lose_writes_from = 0;  // the n-th write (from 1) and all behind it say yes and write nothing; 0: none
    bool flush_fails = false;  // every flush fails
    int fail_flush = 0;        // the n-th flush (counted from 1) fails; 0: none

    // What it was asked.
    int reads = 0;
    int writes = 0;
    int flushes = 0;
    std::size_t largest_read = 0;
    // One line for each write, "T:R" (the track index and sector of a 2D
    // image's offset), and "flush" for each flush.
    std::vector<std::string> log;
    // A read failed, or a write failed or was lost.
    bool read_failed() const { return read_failed_; }
    bool write_went_wrong() const { return write_went_wrong_; }

    std::optional<std::uint64_t> length() override { return claimed_length ? claimed_length : inner_->length(); }
    std::size_t read_at(std::uint64_t at, std::span<std::uint8_t> into) override {
        ++reads;
        if (into.size() > largest_read) largest_read = into.size();
        if (at + into.size() > reads_fail_from) {
            read_failed_ = true;
            return 0;
        }
        return inner_->read_at(at, into);
    }
    bool write_at(std::uint64_t at, std::span<const std::uint8_t> from) override {
        ++writes;
        log.push_back(std::to_string(at / 4096) + ":" + std::to_string(at % 4096 / 256 + 1));
        if (writes_fail || writes == fail_write) {
            write_went_wrong_ = true;
            return false;
        }
        if (lose_writes_from > 0 && writes >= lose_writes_from) {
            write_went_wrong_ = true;
            return true;
        }
        return inner_->write_at(at, from);
    }
    bool flush() override {
        log.push_back("flush");
        ++flushes;
        if (flush_fails || flushes == fail_flush) return false;
        return inner_->flush();
    }
    bool failed() const override { return read_failed_ || inner_->failed(); }

private:
    std::optional<disk::MemoryStore> memory_;
    disk::Store* inner_;
    bool read_failed_ = false;
    bool write_went_wrong_ = false;
};

}  // namespace fx
