/*
 * Keeps each product's previous installer image, with its optional chunk index, in the user's
 * cache for the next delta update: PathFor builds the per-SKU path, Keep replaces basis and index
 * from a new image, Remove deletes both. Failures are logged and returned, not thrown.
 */
#include "DeltaBasis.h"

#include <boost/filesystem/operations.hpp>
#include <cstdlib>

#include "DeltaIndex.h"
#include "basictools/logger/CLog.h"

namespace Norvane::UpdateManager::DeltaBasis
{

namespace fs = boost::filesystem;

namespace
{

template <typename... Args>
void Log(ELogLevel level, const Args&... args)
{
    // Every message goes to the "install" log category.
    CSingleton<CLog>::getInstance()->buildLog("install", level, args...);
}

bool IsPlainName(const std::string& name)
{
    // Rejects empty names, names starting with '.' (so "." and "..") and names over 200
    // characters; "ab/cd" fails on '/', which keeps the file inside the basis folder.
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

// Makes to the same file as from (a hard link, else a copy) through a temporary name, so that to
// is either the previous file or a whole new one.
void LinkOrCopy(const fs::path& from, const fs::path& to, boost::system::error_code& error)
{
    // The temporary lies beside to, e.g. "ABC.image.new", so the final rename stays within one
    // directory.
    const fs::path temporary = to.string() + ".new";
    fs::remove(temporary, error);
    fs::create_hard_link(from, temporary, error);
    if (error)
    {
        // Another file system: a copy.
        fs::copy_file(from, temporary, fs::copy_option::overwrite_if_exists, error);
    }
    if (!error)
    {
        fs::rename(temporary, to, error);
    }
    if (error)
    {
        // A separate error code, so that the first failure stays in error for the caller.
        boost::system::error_code ignored;
        fs::remove(temporary, ignored);
    }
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
    // Only absolute values are used; with a relative XDG_CACHE_HOME and HOME=/home/u the basis is
    // /home/u/.cache/norvane-updater/basis/<sku>.image.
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
    // Whatever happens next, the old basis's index must not outlive it.
    fs::remove(IndexFor(basis), error);
    // Removing an index that does not exist sets no error, so this stops only when an existing
    // index cannot be removed.
    if (error)
    {
        Log(ELogLevel::kWarning, "Cannot keep ", image,
            " as the basis of the next delta update: ", error.message());
        return false;
    }
    LinkOrCopy(image, basis, error);
    if (error)
    {
        Log(ELogLevel::kWarning, "Cannot keep ", image,
            " as the basis of the next delta update: ", error.message());
        return false;
    }
    const fs::path index = IndexFor(image);
    // The image has no index, and the old one is already gone, so the basis is kept without one.
    if (!fs::is_regular_file(index, error))
    {
        Log(ELogLevel::kInfo, "Kept ", image, " as the basis of the next delta update");
        return true;
    }
    LinkOrCopy(index, IndexFor(basis), error);
    if (error)
    {
        // The next delta cuts the basis instead.
        Log(ELogLevel::kWarning, "Kept ", image,
            " as the basis of the next delta update, without its index: ", error.message());
        return true;
    }
    Log(ELogLevel::kInfo, "Kept ", image, " and its index as the basis of the next delta update");
    return true;
}

fs::path IndexFor(const fs::path& image)
{
    return image.string() + DeltaIndex::kSuffix;
}

void Remove(const fs::path& basis)
{
    if (basis.empty())
    {
        return;
    }
    boost::system::error_code error;
    fs::remove(IndexFor(basis), error);
    // True only when the basis existed, so the line is logged only when a file was actually
    // deleted.
    if (fs::remove(basis, error))
    {
        Log(ELogLevel::kInfo, "Removed the delta basis ", basis, ": the product is not installed");
    }
}

}  // namespace Norvane::UpdateManager::DeltaBasis
