#include "common/host.hpp"

namespace host {

namespace {

// Names that Windows takes as devices wherever they stand, with or without an
// extension, and whatever their case: CON, PRN, AUX, NUL, and COM and LPT with
// a digit 0 to 9 or a superscript 1, 2 or 3 (bytes B9, B2, B3 of the ANSI code
// page). Blanks and dots at the end of the part before the extension do not
// make a name of it that Windows sees differently.
bool is_device_name(std::string_view base) {
    while (!base.empty() && (base.back() == ' ' || base.back() == '.')) base.remove_suffix(1);
    std::string upper(base);
    // ASCII letters only: the locale's character set has no say in a device name.
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    if (upper.size() != 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0)) return false;
    const auto last = static_cast<unsigned char>(upper[3]);
    return (last >= '0' && last <= '9') || last == 0xB9 || last == 0xB2 || last == 0xB3;
}

}  // namespace

std::string windows_name(std::string_view name) {
    std::string s(name);
    // Characters Windows refuses in a file name; ':' would also open an
    // alternate data stream, '\' and '/' a folder.
    for (char& c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || std::string_view("<>:\"|?*\\/").find(c) != std::string_view::npos) c = '_';
    }
    const std::size_t dot = s.find('.');
    const std::size_t base_end = dot == std::string::npos ? s.size() : dot;
    if (is_device_name(std::string_view(s).substr(0, base_end))) s.insert(base_end, 1, '_');
    return s;
}

#ifdef _WIN32
std::string local_name(std::string_view name) { return windows_name(name); }
NameRules name_rules() { return NameRules::windows; }
#else
std::string local_name(std::string_view name) { return std::string(name); }
#ifdef __APPLE__
// The file systems a Mac is formatted with by default ignore case.
NameRules name_rules() { return NameRules::ignore_case; }
#else
NameRules name_rules() { return NameRules::exact; }
#endif
#endif

std::string_view last_component(std::string_view path) {
#ifdef _WIN32
    const std::size_t last = path.find_last_of("/\\:");
#else
    const std::size_t last = path.find_last_of('/');
#endif
    return last == std::string_view::npos ? path : path.substr(last + 1);
}

}  // namespace host
