// Small readers of the documents the tools write, for tests that read them
// back: an XML reader that says where a document is not well-formed, and a
// JSON reader of what the tools write.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fx {

// ---- A small XML reader -----------------------------------------------------

struct Element {
    std::string name;
    std::map<std::string, std::string> attrs;
    std::vector<Element> children;
    std::string text;  // the character data directly inside it, entities decoded
};

// Reads one XML document (a declaration, one root element, no DTD) and says
// where it is not well-formed: names, quoted attributes given once, matching
// end tags, the five entities and character references, UTF-8 text with no
// control characters.
class XmlReader {
public:
    explicit XmlReader(const std::string& s) : s_(s) {}

    // The root must be a fresh Element and the reader unused, since text and attributes are
    // appended and i_ is not set back to the start.
    bool document(Element& root) {
        if (s_.compare(0, 5, "<?xml") == 0) {
            const std::size_t end = s_.find("?>");
            if (end == std::string::npos) return fail("declaration not closed");
            i_ = end + 2;
        }
        skip_misc();
        if (!element(root, 0)) return false;
        skip_misc();
        return i_ == s_.size() || fail("content after the root element");
    }
    const std::string& why() const { return why_; }

private:
    // Keeps the first reason, with the byte where reading stood; the outer levels of element()
    // just pass the false on.
    bool fail(const std::string& why) {
        if (why_.empty()) why_ = why + " at byte " + std::to_string(i_);
        return false;
    }
    void space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
    }
    // A comment without its "-->" moves i_ to the end of the text and no further, since compare()
    // throws for a position past it.
    void skip_misc() {
        for (;;) {
            space();
            if (s_.compare(i_, 4, "<!--") != 0) return;
            const std::size_t end = s_.find("-->", i_);
            i_ = end == std::string::npos ? s_.size() : end + 3;
        }
    }
    // The cast matters: bytes from 0x80 up may be negative as char, and std::isalpha is undefined
    // for those.
    static bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }
    static bool name_char(char c) {
        return name_start(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.';
    }
    bool name(std::string& out) {
        if (i_ >= s_.size() || !name_start(s_[i_])) return fail("a name expected");
        const std::size_t start = i_;
        while (i_ < s_.size() && name_char(s_[i_])) ++i_;
        out = s_.substr(start, i_ - start);
        return true;
    }
    // Appends cp as one to four bytes, the lead byte carrying the top bits and each later byte six
    // more. The euro sign 0x20AC takes the three-byte branch: 0xE0 | 0x02, 0x80 | 0x02, 0x80 |
    // 0x2C, which is E2 82 AC.
    static void utf8(std::string& out, unsigned long cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // Character data up to the next '<' (or the quote that ends a value).
    bool chars(std::string& out, char until) {
        // A '<' ends the run in a value too; element() then finds no closing quote and reports the
        // value as not ended. Reaching the end of the text gives true, so the caller must look at
        // what stopped the run.
        while (i_ < s_.size() && s_[i_] != until && s_[i_] != '<') {
            const auto b = static_cast<unsigned char>(s_[i_]);
            if (b == '&') {
                const std::size_t semi = s_.find(';', i_);
                // At most nine characters fit between '&' and ';', enough for #x10FFFF, which has
                // eight. The limit also keeps the digits short enough that std::stoul below cannot
                // overflow.
                if (semi == std::string::npos || semi - i_ > 10) return fail("an entity not ended");
                const std::string ent = s_.substr(i_ + 1, semi - i_ - 1);
                static const std::map<std::string, char> named = {
                    {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
                if (const auto it = named.find(ent); it != named.end()) {
                    // The decoded character goes straight to out and is not looked at again, so an
                    // escaped '<' or quote does not end the run.
                    out += it->second;
                } else if (ent.size() > 1 && ent[0] == '#') {
                    const bool hex = ent[1] == 'x';
                    const std::string digits = ent.substr(hex ? 2 : 1);
                    if (digits.empty() ||
                        digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
                        return fail("a bad character reference");
                    const unsigned long cp = std::stoul(digits, nullptr, hex ? 16 : 10);
                    // Below 0x20 XML 1.0 has only tab, line feed and carriage return, so &#9;
                    // passes and &#0; does not. 0x10FFFF is the last code point of Unicode.
                    if ((cp < 0x20 && cp != 9 && cp != 10 && cp != 13) || cp > 0x10FFFF) return fail("a bad character");
                    utf8(out, cp);
                } else {
                    return fail("an unknown entity &" + ent + ";");
                }
                i_ = semi + 1;
                continue;
            }
            if (b < 0x20 && b != '\n' && b != '\t' && b != '\r') return fail("a control character");
            if (b == '>' && until == '"') return fail("'>' inside a value");
            // The top bits of the first byte give the length of the sequence: 0xC3 gives 2, 0xE2
            // gives 3. A continuation byte (0x80 to 0xBF) in first place gives 0 and is refused.
            const std::size_t len = b < 0x80             ? 1
                                    : (b & 0xE0) == 0xC0 ? 2
                                    : (b & 0xF0) == 0xE0 ? 3
                                    : (b & 0xF8) == 0xF0 ? 4
                                                         : 0;
            if (len == 0 || i_ + len > s_.size()) return fail("not UTF-8");
            for (std::size_t k = 1; k < len; ++k)
                if ((static_cast<unsigned char>(s_[i_ + k]) & 0xC0) != 0x80) return fail("not UTF-8");
            out.append(s_, i_, len);
            i_ += len;
        }
        return true;
    }
    // Reads one element from its '<' to its end, calling itself for each child. The root has depth
    // 0, so 33 levels are accepted, and the limit bounds the recursion. CDATA sections and
    // processing instructions are refused, because name() finds '!' or '?' behind the '<'.
    bool element(Element& e, int depth) {
        if (depth > 32) return fail("nested too deep");
        if (i_ >= s_.size() || s_[i_] != '<') return fail("'<' expected");
        ++i_;
        if (!name(e.name)) return false;
        for (;;) {
            // In b="1"c="2" no blank stands before c, so i_ is still at before and the attribute
            // is refused below.
            const std::size_t before = i_;
            space();
            if (i_ >= s_.size()) return fail("a tag not closed");
            if (s_.compare(i_, 2, "/>") == 0) {
                i_ += 2;
                return true;
            }
            if (s_[i_] == '>') {
                ++i_;
                break;
            }
            if (i_ == before) return fail("a blank expected before an attribute");
            std::string key, value;
            if (!name(key)) return false;
            space();
            if (i_ >= s_.size() || s_[i_] != '=') return fail("'=' expected");
            ++i_;
            space();
            if (i_ >= s_.size() || s_[i_] != '"') return fail("a quoted value expected");
            ++i_;
            if (!chars(value, '"')) return false;
            if (i_ >= s_.size() || s_[i_] != '"') return fail("a value not ended");
            ++i_;
            if (!e.attrs.emplace(key, value).second) return fail("attribute " + key + " given twice");
        }
        for (;;) {
            if (!chars(e.text, '<')) return false;
            if (i_ >= s_.size()) return fail("element " + e.name + " not closed");
            if (s_.compare(i_, 4, "<!--") == 0) {
                // This also passes the blanks behind the comment, so they do not enter the text.
                // If the comment is not closed, i_ lands at the end and the next round reports the
                // element as not closed.
                skip_misc();
                continue;
            }
            if (s_.compare(i_, 2, "</") == 0) {
                i_ += 2;
                std::string end;
                if (!name(end)) return false;
                if (end != e.name) return fail("</" + end + "> closes <" + e.name + ">");
                space();
                if (i_ >= s_.size() || s_[i_] != '>') return fail("'>' expected");
                ++i_;
                return true;
            }
            // The child is made in place and filled through back(). That reference holds during
            // the call, as the recursion adds only to the child's own children.
            e.children.emplace_back();
            if (!element(e.children.back(), depth + 1)) return false;
        }
    }

    // A reference, not a copy: the string must outlive the reader.
    const std::string& s_;
    std::size_t i_ = 0;
    std::string why_;
};

// Every element of the tree, depth first.
inline void each_element(const Element& e, const std::function<void(const Element&)>& f) {
    // A parent comes before its children: for a root a with children b and d, and c inside b, f
    // sees a, b, c, d.
    f(e);
    for (const Element& c : e.children) each_element(c, f);
}

// ---- A small JSON reader -----------------------------------------------------

struct Json {
    enum class Type { null, boolean, number, string, array, object } type = Type::null;
    bool b = false;
    long long n = 0;
    std::string s;
    std::vector<Json> items;        // of an array; of an object, the values
    std::vector<std::string> keys;  // of an object, one for each of items

    // Searches from the front, so the first of duplicate keys is found. A missing key records a
    // test failure and gives a null value instead of throwing, so a chained lookup goes on, with a
    // failure for each further key.
    const Json& operator[](const std::string& key) const {
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == key) return items[i];
        static const Json none;
        ADD_FAILURE() << "no field " << key;
        return none;
    }
    // Throws std::out_of_range for a bad index, unlike the lookup by key.
    const Json& operator[](std::size_t i) const { return items.at(i); }
    bool has(const std::string& key) const { return std::find(keys.begin(), keys.end(), key) != keys.end(); }
};

// Integers, strings with the simple escapes, arrays, objects, literals: what
// the tools write. Gives false on anything else.
class JsonReader {
public:
    explicit JsonReader(const std::string& s) : s_(s) {}
    // True only if nothing but blanks follows the value. This is what refuses 1.5: value() reads
    // the 1 and stops in front of the point.
    bool document(Json& v) {
        if (!value(v)) return false;
        space();
        return i_ == s_.size();
    }

private:
    void space() {
        while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    // Moves i_ only on a match, so value() can try one word after the other from the same place.
    bool literal(const char* w) {
        const std::string word = w;
        if (s_.compare(i_, word.size(), word) != 0) return false;
        i_ += word.size();
        return true;
    }
    bool string(std::string& out) {
        if (s_[i_] != '"') return false;
        for (++i_; i_ < s_.size(); ++i_) {
            const char c = s_[i_];
            if (c == '"') return ++i_, true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (++i_ >= s_.size()) return false;
            switch (s_[i_]) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'u':
                    out += "\\u" + s_.substr(i_ + 1, 4);
                    i_ += 4;
                    break;
                default: out += s_[i_]; break;
            }
        }
        return false;
    }
    // Chooses by the first character and calls itself for items. v must be fresh, since items are
    // appended and the literal null leaves it as it is.
    bool value(Json& v) {
        space();
        if (i_ >= s_.size()) return false;
        const char c = s_[i_];
        if (c == '{') {
            v.type = Json::Type::object;
            ++i_;
            space();
            // The empty object is taken here, as the loop wants a key in each round; for the same
            // reason a comma before the closing brace is refused.
            if (i_ < s_.size() && s_[i_] == '}') return ++i_, true;
            for (;;) {
                space();
                std::string key;
                if (i_ >= s_.size() || !string(key)) return false;
                space();
                if (i_ >= s_.size() || s_[i_++] != ':') return false;
                Json item;
                if (!value(item)) return false;
                // Key and value are added together, once the value has been read, so that keys[i]
                // names items[i].
                v.keys.push_back(key);
                v.items.push_back(std::move(item));
                space();
                if (i_ < s_.size() && s_[i_] == ',') {
                    ++i_;
                    continue;
                }
                return i_ < s_.size() && s_[i_++] == '}';
            }
        }
        if (c == '[') {
            v.type = Json::Type::array;
            ++i_;
            space();
            if (i_ < s_.size() && s_[i_] == ']') return ++i_, true;
            for (;;) {
                Json item;
                if (!value(item)) return false;
                v.items.push_back(std::move(item));
                space();
                if (i_ < s_.size() && s_[i_] == ',') {
                    ++i_;
                    continue;
                }
                return i_ < s_.size() && s_[i_++] == ']';
            }
        }
        if (c == '"') {
            v.type = Json::Type::string;
            return string(v.s);
        }
        if (literal("true")) return v.type = Json::Type::boolean, v.b = true, true;
        if (literal("false")) return v.type = Json::Type::boolean, true;
        if (literal("null")) return true;
        const std::size_t start = i_;
        if (s_[i_] == '-') ++i_;
        while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
        if (i_ == start) return false;
        v.type = Json::Type::number;
        v.n = std::stoll(s_.substr(start, i_ - start));
        return true;
    }

    const std::string& s_;
    std::size_t i_ = 0;
};

// EXPECT_TRUE marks the test as failed but lets it go on, so after bad text the caller gets what
// was read up to that point.
inline Json parse_json(const std::string& text) {
    Json v;
    EXPECT_TRUE(JsonReader(text).document(v)) << text.substr(0, 400);
    return v;
}

// An item of another type counts as 0, its n by default, without a failure.
inline std::vector<long long> numbers(const Json& array) {
    std::vector<long long> out;
    for (const Json& v : array.items) out.push_back(v.n);
    return out;
}

}  // namespace fx
