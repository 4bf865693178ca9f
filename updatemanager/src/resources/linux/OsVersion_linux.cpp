/*
 * Reads the OS version of the os-release format. The first line that starts with VERSION_ID= is
 * used, with one pair of matching quotes removed, and split at dots into at most three components.
 * Any component that fails to parse turns the whole result into the default OsVersion.
 */
#include "OsVersion_linux.h"

#include <charconv>
#include <fstream>
#include <string>

namespace Norvane::UpdateManager
{

namespace
{

// Parses a non-empty run of decimal digits that fits an int32; false otherwise.
bool ParseComponent(const std::string& text, std::int32_t& value)
{
    if (text.empty())
    {
        return false;
    }
    const char* end = text.data() + text.size();
    const auto [ptr, error] = std::from_chars(text.data(), end, value);
    // The whole text must be consumed, so "4a" or "+4" fails; a value too large for int32 reports
    // an error from from_chars.
    return error == std::errc() && ptr == end && value >= 0;
}

std::string Unquote(const std::string& value)
{
    // Only a value that starts and ends with the same quote character loses them; "12 stays as it
    // is and then fails to parse.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
    {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

}  // namespace

OsVersion ParseOsReleaseVersion(std::istream& osRelease)
{
    static const std::string kKey = "VERSION_ID=";
    std::string line;
    while (std::getline(osRelease, line))
    {
        if (line.compare(0, kKey.size(), kKey) != 0)
        {
            continue;
        }
        const std::string value = Unquote(line.substr(kKey.size()));
        std::int32_t fields[3] = {0, 0, 0};
        std::size_t start = 0;
        // Components after the third are ignored. For "22.04": "22" at 0, "04" gives 4, then start
        // 6 exceeds size 5 and the patch stays 0. A trailing dot, as in "22.", yields an empty
        // component and the default result.
        for (std::size_t index = 0; index < 3 && start <= value.size(); ++index)
        {
            std::size_t dot = value.find('.', start);
            if (dot == std::string::npos)
            {
                dot = value.size();
            }
            if (!ParseComponent(value.substr(start, dot - start), fields[index]))
            {
                return OsVersion{};
            }
            start = dot + 1;
        }
        return OsVersion{fields[0], fields[1], fields[2]};
    }
    return OsVersion{};
}

OsVersion QueryPlatformOsVersion()
{
    // /etc/os-release is the usual place; /usr/lib/os-release is the fallback it may link to.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"})
    {
        std::ifstream file(path);
        if (file)
        {
            return ParseOsReleaseVersion(file);
        }
    }
    return OsVersion{};
}

}  // namespace Norvane::UpdateManager
