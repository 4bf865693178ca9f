/*
 * Tests DeltaBasis: PathFor maps a product name to one image file under the user's cache folder,
 * and Keep, IndexFor and Remove place or delete that image together with its ".delta" index. The
 * cases fix which environment variables PathFor uses and which names it refuses with an empty
 * path, and which files Keep copies over or removes.
 */
#include "updatemanager/src/resources/DeltaBasis.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <optional>
#include <sstream>

#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"

namespace
{

namespace fs = boost::filesystem;
using Norvane::Testing::ScopedEnvironment;
using Norvane::Testing::TempFolder;
namespace DeltaBasis = Norvane::UpdateManager::DeltaBasis;

std::string Read(const fs::path& file)
{
    std::ifstream in(file.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(DeltaBasisTest, OnePlainFilePerProductInTheUsersCache)
{
    // A relative XDG_CACHE_HOME falls back to HOME/.cache. Having neither variable, or a name that
    // is empty, starts with a dot or contains a slash, gives an empty path.
    const struct
    {
        const char* sku;
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        const char* expected;
    } cases[] = {
        {"demoproduct", std::nullopt, "/home/u",
         "/home/u/.cache/norvane-updater/basis/demoproduct.image"},
        {"demo_2.x-y", "/xdg", "/home/u", "/xdg/norvane-updater/basis/demo_2.x-y.image"},
        {"demoproduct", "relative", "/home/u",
         "/home/u/.cache/norvane-updater/basis/demoproduct.image"},
        {"demoproduct", std::nullopt, std::nullopt, ""},
        {"../escape", std::nullopt, "/home/u", ""},
        {"a/b", std::nullopt, "/home/u", ""},
        {".hidden", std::nullopt, "/home/u", ""},
        {"", std::nullopt, "/home/u", ""},
    };
    for (const auto& c : cases)
    {
        // Both variables are held by guards that last one iteration, so each case sees only its
        // own values.
        const ScopedEnvironment xdg("XDG_CACHE_HOME", c.xdg);
        const ScopedEnvironment home("HOME", c.home);
        EXPECT_EQ(DeltaBasis::PathFor(c.sku).string(), c.expected) << c.sku;
    }
}

TEST(DeltaBasisTest, KeepReplacesThePreviousImageAndItsIndexAndRemoveDeletesThem)
{
    TempFolder folder("delta-basis");
    // The basis's cache/basis folders do not exist yet, so the first Keep has to create them.
    const fs::path basis = folder.Path() / "cache/basis/product.image";
    const fs::path first = folder.Path() / "first.dmg";
    const fs::path second = folder.Path() / "second.dmg";
    std::ofstream(first.string()) << "first image";
    std::ofstream(DeltaBasis::IndexFor(first).string()) << "first index";
    std::ofstream(second.string()) << "second image";
    EXPECT_EQ(DeltaBasis::IndexFor(basis), folder.Path() / "cache/basis/product.image.delta");

    ASSERT_TRUE(DeltaBasis::Keep(first, basis));
    EXPECT_EQ(Read(basis), "first image");
    EXPECT_EQ(Read(DeltaBasis::IndexFor(basis)), "first index");
    // An image without an index leaves none beside the basis: the first one's would lie.
    ASSERT_TRUE(DeltaBasis::Keep(second, basis));
    EXPECT_EQ(Read(basis), "second image");
    EXPECT_FALSE(fs::exists(DeltaBasis::IndexFor(basis)));
    // The download may be removed afterwards; the basis stays, and it is the only one.
    fs::remove(second);
    EXPECT_EQ(Read(basis), "second image");
    // Exactly one entry in the basis folder means Keep left no index or stray file beside the
    // image.
    EXPECT_EQ(std::distance(fs::directory_iterator(basis.parent_path()), fs::directory_iterator()),
              1);

    // A failed Keep returns false and leaves the previous basis intact.
    EXPECT_FALSE(DeltaBasis::Keep(folder.Path() / "missing.dmg", basis));
    EXPECT_EQ(Read(basis), "second image");

    ASSERT_TRUE(DeltaBasis::Keep(first, basis));
    DeltaBasis::Remove(basis);
    EXPECT_FALSE(fs::exists(basis));
    EXPECT_FALSE(fs::exists(DeltaBasis::IndexFor(basis)));
    // A second Remove on files that are already gone is expected to return without effect.
    DeltaBasis::Remove(basis);
}

}  // namespace
