// The Japanese console texts of all tools. A build fixes their encoding, or
// (the default) lets the locale choose it: UTF-8 under a UTF-8 locale, the
// Shift-JIS bytes otherwise.
#pragma once

#include <cstddef>

namespace msg {

// Each gives the text in the encoding in use. In a build that follows the
// locale, the first text asked for looks the locale up (see
// host::utf8_locale), so a run that prints none never does.
#define MESSAGE(name, sjis, utf8) const char* name();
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

// True in a build whose texts go out as UTF-8 whatever the locale.
extern const bool utf8_build;
// True in a build whose texts follow the locale.
extern const bool locale_build;

}  // namespace msg
