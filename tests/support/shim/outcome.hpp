// What an image holds after runs that raced or died: the files dskget takes
// out of it, and what dskcheck finds.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/runner.hpp"

namespace shim {

// True when bin/<tool> was built (some tools are younger than these tests).
inline bool built(const std::string& tool) { return access(fx::tool_path(tool).c_str(), X_OK) == 0; }

// Host name -> bytes, as dskget writes them.
using Files = std::map<std::string, fx::Bytes>;

// The files dskget takes out of the image; every chain must be whole, so the
// run ends with 0 and cuts no file short.
inline Files files_of(const fx::Bytes& image, const std::string& image_name) {
    fx::Sandbox box;
    box.write(image_name, image);
    const auto r = box.run("dskget", {image_name});
    EXPECT_EQ(r.status, 0) << "dskget " << image_name << ":\n" << r.out << r.err;
    EXPECT_EQ(r.out.find("cut short"), std::string::npos) << r.out;
    Files files;
    for (const auto& name : box.list())
        if (name != image_name) files[name] = box.read(name);
    return files;
}

// The names and sizes, for messages.
inline std::string describe(const Files& files) {
    std::ostringstream s;
    s << "{";
    for (const auto& [name, bytes] : files) s << " \"" << name << "\":" << bytes.size();
    s << " }";
    return s.str();
}

// The files of `got` whose bytes are those of neither `a` nor `b` under
// their name, for messages.
inline std::string matching_neither(const Files& got, const Files& a, const Files& b) {
    std::string names;
    for (const auto& [name, bytes] : got) {
        const auto in_a = a.find(name);
        const auto in_b = b.find(name);
        if ((in_a == a.end() || in_a->second != bytes) && (in_b == b.end() || in_b->second != bytes))
            names += " \"" + name + "\"";
    }
    return names.empty() ? " none" : names;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// The free clusters dskls counts on the image (the FAT's free codes), or -1.
inline int free_clusters(const fx::Bytes& image, const std::string& image_name) {
    fx::Sandbox box;
    box.write(image_name, image);
    const auto r = box.run("dskls", {image_name});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto at = r.out.find(" free clusters");
    if (at == std::string::npos) return -1;
    const auto from = r.out.rfind(' ', at - 1);
    return std::atoi(r.out.substr(from + 1, at - from - 1).c_str());
}

// What dskcheck says of an image.
struct Check {
    int status = -1;
    std::vector<std::string> findings;  // every line but the summary
    std::string text;                   // all it printed
    fx::Bytes repaired;                 // the image after dskcheck -r, when it took one
};

inline Check dskcheck(const fx::Bytes& image, const std::string& image_name, bool repair = false,
                      fx::Bytes* repaired = nullptr) {
    fx::Sandbox box;
    box.write(image_name, image);
    std::vector<std::string> args;
    if (repair) args.push_back("-r");
    args.push_back(image_name);
    const auto r = box.run("dskcheck", args);
    Check c;
    c.status = r.status;
    c.text = r.out + r.err;
    for (const auto& line : lines_of(r.out))
        if (line.find(": summary: ") == std::string::npos) c.findings.push_back(line);
    if (repaired) *repaired = box.read(image_name);
    return c;
}

// A finding of clusters that the FAT calls used while no entry reaches them:
// what a writer killed between its FAT and its directory leaves.
inline bool is_lost_cluster(const std::string& line) {
    // One cluster, or a run of them on one line.
    return (line.find(": FAT: cluster ") != std::string::npos || line.find(": FAT: clusters ") != std::string::npos) &&
           line.find(": lost: ") != std::string::npos;
}

// The image is clean, or its only damage is lost clusters, which dskcheck -r
// frees, after which a second check is clean. Gives what it found, and the
// repaired image when it took a repair.
inline Check expect_clean_but_for_lost_clusters(const fx::Bytes& image, const std::string& image_name) {
    const Check c = dskcheck(image, image_name);
    if (c.status == 0) {
        EXPECT_TRUE(c.findings.empty()) << c.text;
        return c;
    }
    EXPECT_EQ(c.status, 4) << c.text;
    EXPECT_FALSE(c.findings.empty()) << c.text;
    for (const auto& line : c.findings) EXPECT_TRUE(is_lost_cluster(line)) << "not a lost cluster: " << line;
    Check found = c;
    const Check fix = dskcheck(image, image_name, true, &found.repaired);
    EXPECT_EQ(fix.status, 1) << fix.text;
    const Check again = dskcheck(found.repaired, image_name);
    EXPECT_EQ(again.status, 0) << again.text;
    EXPECT_TRUE(again.findings.empty()) << again.text;
    return found;
}

}  // namespace shim
