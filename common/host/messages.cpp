/*
 * Expands the list in common/messages.def twice: first into one function per text, with the
 * encoding fixed by the build or picked from the locale on each call, then into a table holding
 * both encodings.
 */
#include "common/messages.hpp"

#include "common/host.hpp"

namespace msg {

#ifdef MESSAGES_UTF8
const bool utf8_build = true;
#else
const bool utf8_build = false;
#endif

#ifdef MESSAGES_LOCALE
const bool locale_build = true;
#define MESSAGE(name, sjis, utf8)                                                                                      \
    const char* name() { return host::utf8_locale() ? utf8 : sjis; }
#elif defined(MESSAGES_UTF8)
const bool locale_build = false;
#define MESSAGE(name, sjis, utf8)                                                                                      \
    const char* name() { return utf8; }
#else
const bool locale_build = false;
#define MESSAGE(name, sjis, utf8)                                                                                      \
    const char* name() { return sjis; }
#endif
#include "common/messages.def"
#undef MESSAGE

#define MESSAGE(name, sjis, utf8) {#name, sjis, utf8},
const Pair all[] = {
#include "common/messages.def"
};
#undef MESSAGE
// Counted here because sizeof needs the complete array, whose size comes from its initializer.
const std::size_t count = sizeof all / sizeof all[0];

}  // namespace msg
