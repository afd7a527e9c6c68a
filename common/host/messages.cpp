#include "common/messages.hpp"

namespace msg {

#ifdef MESSAGES_UTF8
#define MESSAGE(name, sjis, utf8) const char* name = utf8;
const bool utf8_build = true;
#else
#define MESSAGE(name, sjis, utf8) const char* name = sjis;
const bool utf8_build = false;
#endif
#include "common/messages.def"
#undef MESSAGE

#ifdef MESSAGES_LOCALE
const bool locale_build = true;
#else
const bool locale_build = false;
#endif

void follow_locale([[maybe_unused]] bool utf8) {
#ifdef MESSAGES_LOCALE
#define MESSAGE(name, sjis, u) name = utf8 ? u : sjis;
#include "common/messages.def"
#undef MESSAGE
#endif
}

#define MESSAGE(name, sjis, utf8) {#name, sjis, utf8},
const Pair all[] = {
#include "common/messages.def"
};
#undef MESSAGE
const std::size_t count = sizeof all / sizeof all[0];

}  // namespace msg
