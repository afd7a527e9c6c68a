// The Japanese console texts of all tools. A build fixes their encoding, or
// (the default) lets the locale choose it at a tool's start: UTF-8 under a
// UTF-8 locale, the Shift-JIS bytes otherwise.
#pragma once

#include <cstddef>

namespace msg {

// Each points at the text in the encoding in use; only follow_locale changes
// them.
#define MESSAGE(name, sjis, utf8) extern const char* name;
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
// True in a build whose texts follow the locale; until follow_locale is
// called they are the Shift-JIS bytes.
extern const bool locale_build;
// Chooses the texts of a build that follows the locale: UTF-8 or Shift-JIS.
// A build with a fixed encoding keeps it.
void follow_locale(bool utf8);

}  // namespace msg
