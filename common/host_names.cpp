#include <algorithm>
#include <cctype>

#include "common/host.hpp"

namespace host {

#ifdef _WIN32

namespace {

// Names that Windows takes as devices wherever they stand, with or without
// an extension.
bool is_device_name(std::string base) {
    while (!base.empty() && (base.back() == ' ' || base.back() == '.')) base.pop_back();
    for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
    if (base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0))
        return base[3] >= '1' && base[3] <= '9';
    return false;
}

}  // namespace

std::string local_name(std::string_view name) {
    std::string s(name);
    // Characters Windows refuses in a file name; ':' would also open an
    // alternate data stream.
    for (char& c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || std::string_view("<>:\"|?*").find(c) != std::string_view::npos) c = '_';
    }
    const std::size_t dot = s.find('.');
    if (is_device_name(s.substr(0, dot))) s.insert(dot == std::string::npos ? s.size() : dot, "_");
    return s;
}

#else

std::string local_name(std::string_view name) { return std::string(name); }

#endif

}  // namespace host
