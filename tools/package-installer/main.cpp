// updater-package-installer: installs a Debian package file with dpkg.
//
//   updater-package-installer [-verboseR] -target TARGET -pkg PACKAGE
//
// TARGET "/" installs into the running system; any other target is dpkg's --root. What dpkg
// prints goes to this program's output, and its exit status is this program's.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "basictools/process.h"

namespace
{

const char* const kDpkg = "/usr/bin/dpkg";

int Usage()
{
    std::fprintf(stderr, "usage: updater-package-installer [-verboseR] -target DIR -pkg FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string target;
    std::string package;
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (option == "-verboseR")
        {
            continue;
        }
        if ((option == "-target" || option == "-pkg") && i + 1 < argc)
        {
            (option == "-target" ? target : package) = argv[++i];
            continue;
        }
        return Usage();
    }
    if (target.empty() || package.empty())
    {
        return Usage();
    }
    // dpkg runs maintainer scripts and helpers that it finds through PATH; the caller's
    // environment may have none.
    ::setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
    std::vector<std::string> command = {kDpkg};
    if (target != "/")
    {
        command.push_back("--root=" + target);
    }
    command.insert(command.end(), {"-i", "--", package});
    std::fflush(stdout);
    const int status = Norvane::RunProgram(command);
    const int code = Norvane::ExitCodeOf(status);
    if (code != 0)
    {
        std::fprintf(stderr, "updater-package-installer: dpkg failed on %s\n", package.c_str());
    }
    return code < 0 ? 1 : code;
}
