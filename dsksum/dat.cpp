// The catalogue files: XML dat files of the "datafile" form (game or machine
// elements holding rom elements with name, size, crc, md5 and sha1
// attributes) and of the software-list form (software, part, dataarea, rom),
// read with expat. Expat reads only the bytes handed to it: it opens no file
// and no network connection of its own, so an external DTD that a DOCTYPE
// names is never fetched, and with no handler for external entities none is
// ever loaded.
#include <expat.h>

#include <algorithm>
#include <cstring>

#include "common/host.hpp"
#include "dsksum/dsksum.hpp"

namespace dsksum {

namespace {

constexpr std::uint64_t content_size = 327680;

std::optional<int> hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// Exactly 2 * N hex digits, either case.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_hex(std::string_view text) {
    if (text.size() != 2 * N) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        const auto hi = hex_digit(text[2 * i]);
        const auto lo = hex_digit(text[2 * i + 1]);
        if (!hi || !lo) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(*hi << 4 | *lo);
    }
    return out;
}

// A size in decimal digits, or in hex after 0x as software lists write some.
std::optional<std::uint64_t> parse_size(std::string_view text) {
    std::uint64_t v = 0;
    const bool in_hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (in_hex) text.remove_prefix(2);
    if (text.empty() || text.size() > (in_hex ? 15u : 18u)) return std::nullopt;
    for (const char c : text) {
        const auto d = in_hex ? hex_digit(c) : (c >= '0' && c <= '9' ? std::optional<int>(c - '0') : std::nullopt);
        if (!d) return std::nullopt;
        v = v * (in_hex ? 16 : 10) + static_cast<std::uint64_t>(*d);
    }
    return v;
}

std::string key(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string crc_key(std::uint32_t crc, std::uint64_t size) {
    std::string k(12, '\0');
    for (int i = 0; i < 4; ++i) k[static_cast<std::size_t>(i)] = static_cast<char>(crc >> (8 * i));
    for (int i = 0; i < 8; ++i) k[static_cast<std::size_t>(4 + i)] = static_cast<char>(size >> (8 * i));
    return k;
}

}  // namespace

void Catalogue::add(Entry e) {
    const std::size_t i = entries.size();
    if (e.sha1) {
        by_sha1_.emplace(key(*e.sha1), i);
    } else if (e.md5) {
        by_md5_.emplace(key(*e.md5), i);
        md5_only_ = true;
    } else if (e.crc32) {
        by_crc_.emplace(crc_key(*e.crc32, e.size), i);
    }
    entries.push_back(std::move(e));
}

std::vector<const Entry*> Catalogue::lookup(const Sums& s, bool content_only) const {
    std::vector<const Entry*> found;
    const auto take = [&](const auto& index, const std::string& k) {
        const auto [from, to] = index.equal_range(k);
        for (auto it = from; it != to; ++it) {
            const Entry& e = entries[it->second];
            if (e.size == s.size && (!content_only || e.size == content_size)) found.push_back(&e);
        }
    };
    take(by_sha1_, key(s.sha1));
    if (s.md5) take(by_md5_, key(*s.md5));
    if (!content_only) take(by_crc_, crc_key(s.crc32, s.size));
    // In the order the dat files list them.
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<const Entry*> Catalogue::file_matches(const Sums& s) const { return lookup(s, false); }

std::vector<const Entry*> Catalogue::content_matches(const Sums& content) const {
    Sums s = content;
    s.size = content_size;
    return lookup(s, true);
}

// ---- The reader ------------------------------------------------------------------------

struct DatReader::State {
    State(Catalogue& c, const std::string& n, int d) : catalogue(c), name(n), dat(d) {}
    Catalogue& catalogue;
    std::string name;
    int dat = 0;
    XML_Parser parser = nullptr;
    // The game (game, machine or software element) the parser is inside, and
    // how deep it began; -1 outside any.
    std::string game;
    int game_depth = -1;
    int depth = 0;
    std::optional<std::string> refusal;  // why the parser was stopped

    std::string where() const {
        return name + ":" + std::to_string(static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)));
    }
    void refuse(std::string why) {
        if (!refusal) refusal = where() + ": " + why;
        XML_StopParser(parser, XML_FALSE);
    }
    void skip(const std::string& what, const std::string& why) {
        catalogue.skipped.push_back(where() + ": " + what + " " + why + "; skipped");
    }
    void rom(const XML_Char** attrs) {
        std::optional<std::string> name_, size, crc, md5, sha1;
        for (int i = 0; attrs[i] && attrs[i + 1]; i += 2) {
            const std::string_view a = attrs[i];
            if (a == "name")
                name_ = attrs[i + 1];
            else if (a == "size")
                size = attrs[i + 1];
            else if (a == "crc")
                crc = attrs[i + 1];
            else if (a == "md5")
                md5 = attrs[i + 1];
            else if (a == "sha1")
                sha1 = attrs[i + 1];
        }
        const std::string what = "rom" + (name_ ? " \"" + *name_ + "\"" : std::string()) +
                                 (game_depth >= 0 ? " of \"" + game + "\"" : std::string());
        if (game_depth < 0) return skip(what, "stands in no game or software");
        if (!name_) return skip(what, "has no name");
        if (!size) return skip(what, "has no size");
        if (!crc && !md5 && !sha1) return skip(what, "has no crc, md5 or sha1");
        Entry e;
        e.dat = dat;
        e.game = game;
        e.rom = *name_;
        const auto n = parse_size(*size);
        if (!n) return skip(what, "has a size that is no number");
        e.size = *n;
        if (crc) {
            const auto v = parse_hex<4>(*crc);
            if (!v) return skip(what, "has a crc that is not 8 hex digits");
            e.crc32 = static_cast<std::uint32_t>((*v)[0]) << 24 | static_cast<std::uint32_t>((*v)[1]) << 16 |
                      static_cast<std::uint32_t>((*v)[2]) << 8 | (*v)[3];
        }
        if (md5) {
            e.md5 = parse_hex<16>(*md5);
            if (!e.md5) return skip(what, "has an md5 that is not 32 hex digits");
        }
        if (sha1) {
            e.sha1 = parse_hex<20>(*sha1);
            if (!e.sha1) return skip(what, "has a sha1 that is not 40 hex digits");
        }
        catalogue.add(std::move(e));
    }
};

namespace {

using State = DatReader::State;

// Where a DOCTYPE names a DTD that is not read, expat drops a reference to an
// entity it does not know from an attribute's value without a word; the
// name of a game would then lose a part. The start tag's own bytes show such
// a reference: any but the five predefined ones (every entity declaration
// stops the reader) refuses the dat. A zero byte is no part of a name, so a
// dat in UTF-16 is read the same way.
void check_references(State& s) {
    int offset = 0, size = 0;
    const char* context = XML_GetInputContext(s.parser, &offset, &size);
    const int count = XML_GetCurrentByteCount(s.parser);
    if (!context || offset < 0 || count <= 0 || offset > size || count > size - offset) return;
    const std::string_view tag(context + offset, static_cast<std::size_t>(count));
    for (std::size_t i = tag.find('&'); i != std::string_view::npos; i = tag.find('&', i + 1)) {
        std::string name;
        std::size_t k = i + 1;
        for (; k < tag.size() && tag[k] != ';' && name.size() < 64; ++k)
            if (tag[k] != '\0') name.push_back(tag[k]);
        if (name.empty() || name[0] == '#') continue;
        if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos") continue;
        return s.refuse("refers to the entity \"" + name + "\", which it does not declare");
    }
}

void XMLCALL on_start(void* user, const XML_Char* element, const XML_Char** attrs) {
    State& s = *static_cast<State*>(user);
    ++s.depth;
    const std::string_view el = element;
    const bool game = el == "game" || el == "machine" || el == "software";
    if (game || el == "rom") {
        check_references(s);
        if (s.refusal) return;
    }
    if (game) {
        if (s.game_depth < 0) {
            s.game_depth = s.depth;
            s.game.clear();
            for (int i = 0; attrs[i] && attrs[i + 1]; i += 2)
                if (std::strcmp(attrs[i], "name") == 0) s.game = attrs[i + 1];
        }
    } else if (el == "rom") {
        s.rom(attrs);
    }
}

void XMLCALL on_end(void* user, const XML_Char*) {
    State& s = *static_cast<State*>(user);
    if (s.depth == s.game_depth) s.game_depth = -1;
    --s.depth;
}

// Any entity declaration, general or parameter, internal or external, stops
// the parser here, before a reference to it could be expanded.
void XMLCALL on_entity_decl(void* user, const XML_Char* name, int parameter, const XML_Char*, int, const XML_Char*,
                            const XML_Char*, const XML_Char*, const XML_Char*) {
    State& s = *static_cast<State*>(user);
    s.refuse(std::string("declares the ") + (parameter ? "parameter " : "") + "entity \"" + name +
             "\"; a dat file that declares entities is not read");
}

// A reference to an entity that is not declared (a DTD that was not read
// might have): never expanded.
void XMLCALL on_skipped_entity(void* user, const XML_Char* name, int) {
    State& s = *static_cast<State*>(user);
    s.refuse(std::string("refers to the entity \"") + name + "\", which it does not declare");
}

}  // namespace

DatReader::DatReader(Catalogue& catalogue, const std::string& name)
    : state_(new State(catalogue, name, static_cast<int>(catalogue.dats.size()))) {
    catalogue.dats.push_back(name);
    state_->parser = XML_ParserCreate(nullptr);
    if (!state_->parser) {
        delete state_;
        throw std::bad_alloc();
    }
    XML_Parser p = state_->parser;
    XML_SetUserData(p, state_);
    XML_SetElementHandler(p, on_start, on_end);
    XML_SetEntityDeclHandler(p, on_entity_decl);
    XML_SetSkippedEntityHandler(p, on_skipped_entity);
    // Parameter entities and the external subset are never read.
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
}

DatReader::~DatReader() {
    XML_ParserFree(state_->parser);
    delete state_;
}

void DatReader::feed(std::span<const std::uint8_t> bytes, bool last) {
    State& s = *state_;
    // Pieces of at most 1 MiB: expat takes an int length.
    do {
        const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 20);
        const bool final_piece = last && n == bytes.size();
        if (XML_Parse(s.parser, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(n),
                      final_piece ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
            if (s.refusal) throw DatError{*s.refusal};
            const XML_Error code = XML_GetErrorCode(s.parser);
            throw DatError{host::format("%s:%lu:%lu: not a well-formed XML file: %s", s.name.c_str(),
                                        static_cast<unsigned long>(XML_GetCurrentLineNumber(s.parser)),
                                        static_cast<unsigned long>(XML_GetCurrentColumnNumber(s.parser)) + 1,
                                        XML_ErrorString(code))};
        }
        bytes = bytes.subspan(n);
    } while (!bytes.empty());
}

void read_dat(Catalogue& catalogue, const std::string& name, std::span<const std::uint8_t> bytes) {
    DatReader reader(catalogue, name);
    reader.feed(bytes, true);
}

void read_dat_file(Catalogue& catalogue, const std::string& path) {
    host::File f(path, host::Mode::read);
    if (!f) {
        if (f.not_a_file()) throw DatError{path + " is not a regular file"};
        throw DatError{path + ": " + host::reason(f.open_error())};
    }
    DatReader reader(catalogue, path);
    std::vector<std::uint8_t> piece(256 * 1024);
    for (;;) {
        const std::size_t got = f.read(piece.data(), piece.size());
        if (f.failed()) throw DatError{path + ": cannot read it: the host reported a read error"};
        reader.feed(std::span(piece.data(), got), got == 0);
        if (got == 0) return;
    }
}

}  // namespace dsksum
