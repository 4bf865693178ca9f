// Reads a bundle's version from its Contents/Info.plist (XML or binary property list). A
// version read is three or four dot-separated decimal numbers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzFile.h"
#include "basictools/sharedobject.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Norvane::Fuzz::FuzzFile folder;
    folder.Write("Demo.app/Contents/Info.plist", data, size);
    std::string version;
    if (!Norvane::SharedObject::GetBundleVersionMac((folder.Folder() / "Demo.app").string(),
                                                    version))
    {
        return 0;
    }
    int dots = 0;
    for (const char c : version)
    {
        if (c == '.')
        {
            ++dots;
        }
        else if (c < '0' || c > '9')
        {
            std::abort();
        }
    }
    if (dots < 2 || dots > 3)
    {
        std::abort();
    }
    return 0;
}
