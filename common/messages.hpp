// The Japanese console texts of all tools, in the encoding chosen at build time.
#pragma once

#include <cstddef>

namespace msg {

#define MESSAGE(name, sjis, utf8) extern const char name[];
#include "common/messages.def"
#undef MESSAGE

// Both encodings of every text, for checking the table itself.
struct Pair {
    const char* name;
    const char* sjis;
    const char* utf8;
};
extern const Pair all[];
extern const std::size_t count;

// True in a build whose texts go out as UTF-8.
extern const bool utf8_build;

}  // namespace msg
