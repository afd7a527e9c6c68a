/*
 * Tests whether a path exists, loads the first available of several shared libraries, and gives
 * the calling thread a UTF-8 character set for an object's lifetime; Windows gets stubs for the
 * last two.
 */
#include "common/host.hpp"

#ifndef _WIN32
#include <dlfcn.h>
#include <locale.h>
#include <sys/stat.h>
#endif

namespace host {

bool exists(const std::string& path) { return file_id(path).has_value(); }

#ifdef _WIN32

void* load_library(std::initializer_list<const char*>) { return nullptr; }
void* library_symbol(void*, const char*) { return nullptr; }
Utf8Ctype::Utf8Ctype() = default;
Utf8Ctype::~Utf8Ctype() = default;

#else

void* load_library(std::initializer_list<const char*> names) {
    // RTLD_NOW makes a library with unresolved functions fail here, so the next name is tried.
    for (const char* name : names)
        if (void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL)) return lib;
    return nullptr;
}

// To dlsym a null handle can mean RTLD_DEFAULT, a search of the whole program.
void* library_symbol(void* library, const char* name) { return library ? dlsym(library, name) : nullptr; }

namespace {

// Made once and kept for the run: a locale object costs a search of the
// host's locale files.
locale_t utf8_ctype() {
    static const locale_t made = [] {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
            if (const locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
        return static_cast<locale_t>(nullptr);
    }();
    return made;
}

}  // namespace

Utf8Ctype::Utf8Ctype() {
    if (const locale_t l = utf8_ctype()) old_ = uselocale(l);
}

// Must run on the constructing thread: uselocale changes only its caller's locale.
Utf8Ctype::~Utf8Ctype() {
    if (old_) uselocale(static_cast<locale_t>(old_));
}

#endif

}  // namespace host
