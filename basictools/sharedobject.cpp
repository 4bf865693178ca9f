#include "sharedobject.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <iostream>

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

}  // namespace Norvane
