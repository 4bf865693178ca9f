#include "updatemanager/src/resources/ProductDescription.h"

#include <gtest/gtest.h>

#include <sstream>

#include "updatemanager/src/resources/OsVersion.h"
#include "updatemanager/src/resources/linux/OsVersion_linux.h"

namespace
{

using Norvane::UpdateManager::OsVersion;
using Norvane::UpdateManager::ProductDescription;

constexpr std::uint64_t Version(std::uint64_t a, std::uint64_t b, std::uint64_t c = 0,
                                std::uint64_t d = 0)
{
    return (a << 48) | (b << 32) | (c << 16) | d;
}

TEST(ProductDescription, StringVersionToInt)
{
    const struct
    {
        const char* text;
        std::uint64_t expected;
    } cases[] = {
        {"1.2", Version(1, 2)},
        {"10.13.6", Version(10, 13, 6)},
        {"1.2.3.4", Version(1, 2, 3, 4)},
        {"1.2.3.4.5", Version(1, 2, 3, 4)},
        {"1.2.3.4.x", Version(1, 2, 3, 4)},  // components after the fourth are ignored
        {"65535.65535.65535.65535", 0xFFFFFFFFFFFFFFFFull},
        {"+1.2", Version(1, 2)},
        {"1.-1", Version(1, 65535)},
        {"1", 0},
        {"", 0},
        {"1..2", 0},
        {"1.2a", 0},
        {"1.70000", 0},
        {"1.65536", 0},
        {"1. 2", 0},
        {"1.+", 0},
        {"0.0", 0},
        {"not_installed", 0},
        {"1.2.x", 0},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(ProductDescription::StringVersionToInt(c.text), c.expected) << c.text;
    }
}

class IsOsSupported : public ::testing::Test
{
protected:
    void TearDown() override { Norvane::UpdateManager::SetOsVersionOverride(std::nullopt); }
};

TEST_F(IsOsSupported, BoundsAgainstRunningVersion)
{
    const struct
    {
        OsVersion os;
        const char* min;
        const char* max;
        bool expected;
    } cases[] = {
        {{10, 11, 6}, "", "", true},
        {{10, 11, 6}, "10.12", "", false},
        {{10, 12, 0}, "10.12", "", true},
        {{10, 14, 6}, "", "10.14", true},
        {{10, 14, 6}, "", "10.14.6", true},
        {{10, 14, 7}, "", "10.14.6", false},
        {{10, 15, 0}, "", "10.14", false},
        {{10, 13, 0}, "10.12", "10.14", true},
        {{10, 11, 6}, "10.12", "10.14", false},
        {{10, 14, 6}, "", "abc", false},      // a maximum that does not convert admits nothing
        {{10, 14, 6}, "abc", "", true},       // a minimum that does not convert is 0
        {{0, 0, 0}, "10.12", "10.14", true},  // unreadable OS version
        {{0, 0, 0}, "", "abc", true},
    };
    for (const auto& c : cases)
    {
        Norvane::UpdateManager::SetOsVersionOverride(c.os);
        ProductDescription description;
        description.mPlatformMinVersion = c.min;
        description.mPlatformMaxVersion = c.max;
        EXPECT_EQ(description.IsOsSupported(), c.expected)
            << c.os.mMajor << "." << c.os.mMinor << "." << c.os.mPatch << " in [" << c.min << ", "
            << c.max << "]";
    }
}

TEST(OsVersionLinux, ParsesVersionIdOfOsRelease)
{
    const struct
    {
        const char* document;
        OsVersion expected;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", {12, 0, 0}},
        {"VERSION_ID=22.04\n", {22, 4, 0}},
        {"ID=alpine\nVERSION_ID='3.18.4'\n", {3, 18, 4}},
        {"VERSION_ID=\"1.2.3.4\"\n", {1, 2, 3}},
        {"PRETTY_VERSION_ID=7\nNAME=x\n", {0, 0, 0}},
        {"VERSION_ID=rolling\n", {0, 0, 0}},
        {"VERSION_ID=\"12.\"\n", {0, 0, 0}},
        {"VERSION_ID=\n", {0, 0, 0}},
        {"", {0, 0, 0}},
    };
    for (const auto& c : cases)
    {
        std::istringstream document(c.document);
        const OsVersion version = Norvane::UpdateManager::ParseOsReleaseVersion(document);
        EXPECT_EQ(version.mMajor, c.expected.mMajor) << c.document;
        EXPECT_EQ(version.mMinor, c.expected.mMinor) << c.document;
        EXPECT_EQ(version.mPatch, c.expected.mPatch) << c.document;
    }
}

}  // namespace
