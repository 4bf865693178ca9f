/*
 * Tests stlutils::tokenize, which splits text at any character in the delimiter set, drops empty
 * pieces and appends the pieces to the caller's vector.
 */
#include "basictools/stlutils.h"

#include <gtest/gtest.h>

namespace Norvane::stlutils
{
namespace
{

TEST(Tokenize, SplitsAtDelimitersWithoutEmptyPieces)
{
    struct Case
    {
        std::string text;
        std::string delimiters;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"1.2.3", ".", {"1", "2", "3"}},
        {"..1..2..", ".", {"1", "2"}},
        {"", ".", {}},
        {"...", ".", {}},
        {"abc", ".", {"abc"}},
        {"a-b.c", ".-", {"a", "b", "c"}},
        {"10.14.6", "", {"10.14.6"}},
    };
    for (const Case& c : cases)
    {
        std::vector<std::string> tokens;
        tokenize(c.text, tokens, c.delimiters);
        EXPECT_EQ(tokens, c.expected) << "text \"" << c.text << "\"";
    }
}

TEST(Tokenize, AppendsWithoutClearing)
{
    // The vector starts with "x" to show that tokenize appends to it instead of replacing its
    // contents.
    std::vector<std::string> tokens{"x"};
    tokenize("1.2", tokens, ".");
    EXPECT_EQ(tokens, (std::vector<std::string>{"x", "1", "2"}));
}

}  // namespace
}  // namespace Norvane::stlutils
