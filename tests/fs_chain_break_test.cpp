// The sentence the file-system layer gives for a chain that is not whole,
// for each way a chain ends, with cluster numbers in hex as every tool's
// lines write them.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "common/fs.hpp"

namespace {

// Every cluster starts as 0xFF, then 74 and 75 get 0xFE, and the given codes go on last, so a pair
// may override either. Each number must be a valid index of the table.
fs::Fat fat_with(std::initializer_list<std::pair<int, std::uint8_t>> codes) {
    fs::Fat f{};
    f.fill(0xFF);
    f[74] = f[75] = 0xFE;
    for (const auto& [n, code] : codes) f[static_cast<std::size_t>(n)] = code;
    return f;
}

}  // namespace

TEST(FsChainBreak, SaysWhereAndWhyAChainEnds) {
    const struct {
        fs::Fat fat;
        // May lie outside the table: 0xA0 is 160, one past the last cluster, 159.
        int start;
        // Decides how a loop is reported: as_checked names the cluster led back to (2b to 10),
        // while as_copied reports 10 linking to itself as running past 160 clusters.
        fs::Policy policy;
        // Empty for a whole chain, such as 10 to 11 ending in C3.
        const char* sentence;
    } cases[] = {
        {fat_with({{0x10, 0x11}, {0x11, 0xC3}}), 0x10, fs::as_checked, ""},
        {fat_with({{0x10, 0x1C}, {0x1C, 0xA5}}), 0x10, fs::as_checked,
         "cut short at cluster 1c: FAT code A5 belongs in no chain"},
        {fat_with({{0x10, 0x11}}), 0x10, fs::as_checked, "cut short at cluster 11: FAT code FF belongs in no chain"},
        {fat_with({{0x10, 0xC0}}), 0x10, fs::as_checked, "cut short at cluster 10: FAT code C0 belongs in no chain"},
        {fat_with({}), 0xA0, fs::as_checked, "the start cluster a0 is past the disk's 160 clusters"},
        {fat_with({{0x10, 0x2B}, {0x2B, 0x10}}), 0x10, fs::as_checked,
         "cut short at cluster 2b: its FAT code leads back to cluster 10"},
        {fat_with({{0x48, 0x4A}}), 0x48, fs::as_checked, "its chain runs into the directory track at cluster 4a"},
        {fat_with({{0x10, 0x10}}), 0x10, fs::as_copied, "its chain runs past 160 clusters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentence);
        const fs::Chain chain = fs::walk(c.fat, c.start, c.policy);
        EXPECT_EQ(fs::chain_break(chain), c.sentence);
        // Ties whole() to the sentence: a chain is whole exactly when there is nothing to say.
        EXPECT_EQ(chain.whole(), std::string(c.sentence).empty());
    }
}
