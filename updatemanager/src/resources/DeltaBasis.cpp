#include "DeltaBasis.h"

#include <boost/filesystem/operations.hpp>
#include <cstdlib>

#include "basictools/logger/CLog.h"

namespace Norvane::UpdateManager::DeltaBasis
{

namespace fs = boost::filesystem;

namespace
{

template <typename... Args>
void Log(ELogLevel level, const Args&... args)
{
    CSingleton<CLog>::getInstance()->buildLog("install", level, args...);
}

bool IsPlainName(const std::string& name)
{
    if (name.empty() || name.front() == '.' || name.size() > 200)
    {
        return false;
    }
    for (const char c : name)
    {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!plain)
        {
            return false;
        }
    }
    return true;
}

}  // namespace

fs::path PathFor(const std::string& sku)
{
    if (!IsPlainName(sku))
    {
        return fs::path();
    }
    fs::path cache;
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    if (xdg != nullptr && xdg[0] == '/')
    {
        cache = xdg;
    }
    else if (home != nullptr && home[0] == '/')
    {
        cache = fs::path(home) / ".cache";
    }
    else
    {
        return fs::path();
    }
    return cache / "norvane-updater" / "basis" / (sku + ".image");
}

bool Keep(const fs::path& image, const fs::path& basis)
{
    if (basis.empty())
    {
        return false;
    }
    boost::system::error_code error;
    fs::create_directories(basis.parent_path(), error);
    const fs::path temporary = basis.string() + ".new";
    fs::remove(temporary, error);
    fs::create_hard_link(image, temporary, error);
    if (error)
    {
        // Another file system: a copy.
        fs::copy_file(image, temporary, fs::copy_option::overwrite_if_exists, error);
    }
    if (!error)
    {
        fs::rename(temporary, basis, error);
    }
    if (error)
    {
        Log(ELogLevel::kWarning, "Cannot keep ", image,
            " as the basis of the next delta update: ", error.message());
        fs::remove(temporary, error);
        return false;
    }
    Log(ELogLevel::kInfo, "Kept ", image, " as the basis of the next delta update");
    return true;
}

void Remove(const fs::path& basis)
{
    boost::system::error_code error;
    if (!basis.empty() && fs::remove(basis, error))
    {
        Log(ELogLevel::kInfo, "Removed the delta basis ", basis, ": the product is not installed");
    }
}

}  // namespace Norvane::UpdateManager::DeltaBasis
