#include "sharedobject.h"

#include <dlfcn.h>
#include <limits.h>
#include <plist/plist.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <fstream>
#include <ios>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

#include "stlutils.h"

namespace Norvane
{

namespace
{

// The main program's entry in the loader's table carries the name it was started with, which
// need not be a full path; the kernel knows the real file.
std::string RunningExecutablePath()
{
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length <= 0)
    {
        return {};
    }
    return std::string(buffer, static_cast<std::size_t>(length));
}

// The version text is copied into a buffer of this size, terminator included: a text of this many
// bytes or more does not fit and is refused.
constexpr std::uint64_t kVersionBufferSize = 30;
// An info dictionary is a few kilobytes; anything far larger is not one and is not read whole.
constexpr std::uintmax_t kMaxInfoPlistSize = 16 * 1024 * 1024;
const char* const kBundleVersionKey = "CFBundleVersion";

struct PlistDeleter
{
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Reads <bundle>/Contents/Info.plist whole. False when it is not a regular file, is too large or
// cannot be read.
bool ReadInfoPlist(const std::string& bundlePath, std::string& contents)
{
    const boost::filesystem::path file =
        boost::filesystem::path(bundlePath) / "Contents" / "Info.plist";
    boost::system::error_code error;
    if (!boost::filesystem::is_regular_file(file, error))
    {
        return false;
    }
    const std::uintmax_t size = boost::filesystem::file_size(file, error);
    if (error || size > kMaxInfoPlistSize)
    {
        return false;
    }
    std::ifstream stream(file.string(), std::ios::binary);
    if (!stream)
    {
        return false;
    }
    try
    {
        contents.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    }
    catch (const std::ios_base::failure&)
    {
        // A read error surfaces from the stream buffer as an exception.
        return false;
    }
    // The file may have changed since its size was asked.
    return !stream.bad() && contents.size() <= kMaxInfoPlistSize;
}

// The "CFBundleVersion" string of the bundle's info dictionary, up to a first NUL. False when the
// dictionary cannot be read or parsed, the value is missing or not a string, or it does not fit
// the version buffer.
bool ReadBundleVersionText(const std::string& bundlePath, std::string& text)
{
    std::string contents;
    if (!ReadInfoPlist(bundlePath, contents) || contents.empty())
    {
        return false;
    }
    plist_t root = nullptr;
    plist_from_memory(contents.data(), static_cast<std::uint32_t>(contents.size()), &root);
    const PlistPtr owner(root);
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT)
    {
        return false;
    }
    const plist_t value = plist_dict_get_item(root, kBundleVersionKey);
    if (value == nullptr || plist_get_node_type(value) != PLIST_STRING)
    {
        return false;
    }
    std::uint64_t length = 0;
    const char* characters = plist_get_string_ptr(value, &length);
    if (characters == nullptr || length >= kVersionBufferSize)
    {
        return false;
    }
    text = characters;
    return true;
}

// Parses one version part as std::stoul does (leading blanks skipped, anything after the digits
// ignored). A minus sign is refused: stoul would wrap it around to a huge number.
bool ParseVersionPart(const std::string& part, unsigned long& number)
{
    const std::string::size_type first = part.find_first_not_of(" \t\n\v\f\r");
    if (first != std::string::npos && part[first] == '-')
    {
        return false;
    }
    try
    {
        number = std::stoul(part, nullptr, 10);
    }
    catch (const std::logic_error&)
    {
        return false;
    }
    return true;
}

}  // namespace

std::string CollapseCurrentDirSegments(std::string path)
{
    std::string::size_type position = 0;
    while ((position = path.find("/./", position)) != std::string::npos)
    {
        path.replace(position, 3, "/");
        position += 1;
    }
    return path;
}

std::string GetDyLibFullPath()
{
    Dl_info info{};
    std::string path;
    if (::dladdr(reinterpret_cast<void*>(&GetDyLibFullPath), &info) == 0 ||
        info.dli_fname == nullptr)
    {
        std::cerr << "dladdr failed" << std::endl;
        return {};
    }
    path = info.dli_fname;
    if (path.empty() || path.front() != '/')
    {
        path = RunningExecutablePath();
    }
    return CollapseCurrentDirSegments(path);
}

namespace SharedObject
{

bool GetBundleVersionMac(const std::string& bundlePath, std::string& version)
{
    std::string text;
    if (bundlePath.empty() || !ReadBundleVersionText(bundlePath, text))
    {
        return false;
    }
    std::vector<std::string> parts;
    stlutils::tokenize(text, parts, ".");
    if (parts.size() < 3)
    {
        return false;
    }
    unsigned long numbers[3] = {};
    for (std::size_t index = 0; index < 3; ++index)
    {
        if (!ParseVersionPart(parts[index], numbers[index]))
        {
            return false;
        }
    }
    version = std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
              std::to_string(numbers[2]);
    if (parts.size() > 3)
    {
        unsigned long fourth = 0;
        if (!ParseVersionPart(parts[3], fourth))
        {
            return false;
        }
        version += "." + std::to_string(fourth);
    }
    return true;
}

}  // namespace SharedObject

}  // namespace Norvane
