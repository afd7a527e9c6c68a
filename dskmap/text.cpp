// The map as text for a terminal, with or without ANSI colours.
#include "common/filekind.hpp"
#include "common/host.hpp"
#include "dskmap/parts.hpp"

namespace dskmap {

using namespace layout2d;
using namespace parts;

namespace {

// ANSI colours of the files (red is kept for damage), and of the rest.
constexpr const char* const file_colours[] = {"32", "33", "34", "35", "36", "92", "93", "94", "95", "96"};
constexpr const char* const damage_colour = "1;31";
constexpr const char* const plain_colour = "90";
constexpr const char* const table_colour = "1";

const char* cell_colour(const Map& m, const Cell& c) {
    switch (c.holder) {
        case Holder::file: {
            const File* f = file_at(m, c.entry);
            return file_colours[static_cast<std::size_t>(f->colour) % std::size(file_colours)];
        }
        case Holder::cross_linked:
        case Holder::lost: return damage_colour;
        case Holder::directory:
        case Holder::fat:
        case Holder::unused: return table_colour;
        case Holder::free:
        case Holder::reserved:
        case Holder::unknown: break;
    }
    return plain_colour;
}

// Builds text with colour sequences that change only where the colour does.
class Painter {
public:
    Painter(std::string& out, bool on) : out_(out), on_(on) {}
    void put(char ch, const char* colour) {
        if (on_ && ch != ' ' && colour != current_) {
            out_ += "\x1b[0;";
            out_ += colour;
            out_ += 'm';
            current_ = colour;
        }
        out_ += ch;
    }
    void text(const std::string& s) {
        end_colour();
        out_ += s;
    }
    // The end of a line: no trailing blanks, the colour back to the terminal's.
    void line_end() {
        while (!out_.empty() && out_.back() == ' ') out_.pop_back();
        end_colour();
        out_ += '\n';
    }

private:
    void end_colour() {
        if (current_ != nullptr) out_ += "\x1b[0m";
        current_ = nullptr;
    }
    std::string& out_;
    bool on_;
    const char* current_ = nullptr;
};

// n (0 to 99) right-aligned in two places.
void two_places(std::string& out, int n) {
    out += n < 10 ? ' ' : static_cast<char>('0' + n / 10);
    out += static_cast<char>('0' + n % 10);
}

// A row's left columns and its first cluster: " 0   0 0  00 ". Put together
// by hand rather than formatted: a map has 80 rows.
void row_start(std::string& out, int t) {
    two_places(out, t);
    out += "  ";
    two_places(out, t / heads);
    out += ' ';
    out += static_cast<char>('0' + t % heads);
    out += "  ";
    out += fs::cluster_hex(t * 2);
    out += ' ';
}

}  // namespace

std::string text(const Map& m, const std::string& name, bool colour) {
    std::string out;
    out.reserve(8192 + m.files.size() * 96);
    Painter paint(out, colour);
    paint.text(heading(m, host::shown_text(name), host::shown_title(std::string(m.title.begin(), m.title.end()))));
    paint.line_end();
    out += "                                   1 1 1 1 1 1 1\n";
    out += "tr   C H  cl 1 2 3 4 5 6 7 8  cl 9 0 1 2 3 4 5 6\n";
    for (int t = 0; t < tracks; ++t) {
        row_start(out, t);
        for (int r = 1; r <= sectors_per_track; ++r) {
            if (r == sectors_per_cluster + 1) {
                paint.text(" ");
                out += t == dir_track ? std::string("  ") : fs::cluster_hex(t * 2 + 1);
                out += ' ';
            }
            const Cell& c = m.cell(t, r);
            // A cell's colour is looked up only when the map is in colour.
            paint.put(holder_char(m, c), colour ? cell_colour(m, c) : nullptr);
            paint.put(state_char(c), damage_colour);
        }
        paint.line_end();
    }
    out += '\n';
    for (const std::string& n : m.notes) out += n + "\n";
    if (!m.files.empty()) {
        out += "   Name       Kind    Bytes  Cl  Chain\n";
        for (const File& f : m.files) {
            paint.put(f.mark, file_colours[static_cast<std::size_t>(f.colour) % std::size(file_colours)]);
            paint.text("  ");
            out += host::shown(
                std::string_view(reinterpret_cast<const char*>(f.dirent.name.data()), f.dirent.name.size()));
            std::string kind = filekind::kind_text(f.dirent.attr);
            kind.resize(std::max<std::size_t>(kind.size(), 7), ' ');
            out += "  " + kind + right(std::to_string(f.damage.chain.bytes), 6) +
                   right(std::to_string(f.damage.chain.data_clusters()), 4) + "  ";
            out += chain_text(f.damage.chain);
            paint.line_end();
        }
    }
    out += key_holders;
    out += '\n';
    out += key_states;
    out += '\n';
    out += counts(m) + "\n";
    for (const File& f : m.files) {
        if (f.problems.empty()) continue;
        out += "hurt: ";
        paint.put(f.mark, file_colours[static_cast<std::size_t>(f.colour) % std::size(file_colours)]);
        paint.text(" ");
        out += host::shown(quoted_name(f)) + ": ";
        for (std::size_t i = 0; i < f.problems.size(); ++i) out += (i ? "; " : "") + host::shown(f.problems[i]);
        paint.line_end();
    }
    return out;
}

}  // namespace dskmap
