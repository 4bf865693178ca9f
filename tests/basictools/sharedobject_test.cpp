#include "basictools/sharedobject.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

namespace Norvane
{
namespace
{

TEST(CollapseCurrentDirSegments, CollapsesLeftToRightOnce)
{
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/./bin/./updater", "/usr/bin/updater"},
        {"a/././b", "a/./b"},
        {"/plain/path", "/plain/path"},
        {"/./", "/"},
        {"", ""},
        {"/../x", "/../x"},
    };
    for (const auto& [input, expected] : cases)
    {
        EXPECT_EQ(CollapseCurrentDirSegments(input), expected) << "input " << input;
    }
}

TEST(GetDyLibFullPath, IsTheRunningExecutable)
{
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    ASSERT_GT(length, 0);
    EXPECT_EQ(GetDyLibFullPath(), std::string(buffer, static_cast<std::size_t>(length)));
}

}  // namespace
}  // namespace Norvane
