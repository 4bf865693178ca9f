// Reads a confirm file left beside a downloaded installer. Whatever it holds, the installer is
// only taken as available when the file records the installer's real size.
#include <boost/filesystem.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzFile.h"
#include "updatemanager/src/UpdateStatus.h"
#include "updatemanager/src/resources/Installer.h"

using Norvane::UpdateManager::Installer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Norvane::Fuzz::FuzzFile folder;
    static const std::string kInstaller = "0123456789";  // ten bytes
    const boost::filesystem::path file = folder.Write(
        "demo.sqsh", reinterpret_cast<const std::uint8_t*>(kInstaller.data()), kInstaller.size());
    const boost::filesystem::path confirm =
        folder.Write("demo.sqsh" + Installer::kConfirmExtension, data, size);

    Installer installer("http://127.0.0.1/demo.sqsh", file, Norvane::UpdateManager::kUnknown);
    installer.ComputeStatus("1.0.0", "2.0.0");
    const bool available = installer.GetStatus() == Norvane::UpdateManager::kInstallerAvailable;
    const bool recordsSize =
        std::string(reinterpret_cast<const char*>(data), size).find("10") != std::string::npos;
    if (available && !recordsSize)
    {
        std::abort();  // taken as confirmed without naming the size
    }
    if (!available && boost::filesystem::exists(confirm))
    {
        std::abort();  // a confirm file that does not match is removed
    }
    return 0;
}
