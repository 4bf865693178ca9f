/*
 * Selects directory entries that are regular files whose text after the last dot equals the stored
 * extension, logging each decision.
 */
#include "HasExtensionPredicate.h"

#include "basictools/logger/CLog.h"

namespace Norvane::UpdateManager
{

HasExtensionPredicate::HasExtensionPredicate(std::string extension)
    : mExtension(std::move(extension))
{
}

bool HasExtensionPredicate::operator()(const boost::filesystem::directory_entry& entry) const
{
    boost::system::error_code error;
    // An entry whose status cannot be read is simply not matched.
    if (!boost::filesystem::is_regular_file(entry.path(), error))
    {
        return false;
    }
    const std::string text = entry.path().string();
    // The dot is sought in the whole path: "dir.v2/setup" yields "v2/setup", and a path without a
    // dot is compared whole.
    const std::size_t dot = text.rfind('.');
    const std::string extension = dot == std::string::npos ? text : text.substr(dot + 1);
    const bool matches = extension == mExtension;
    CSingleton<CLog>::getInstance()->buildLog("install", ELogLevel::kDebug, text,
                                              matches ? " has " : " does not have ",
                                              " the extension ", mExtension);
    return matches;
}

}  // namespace Norvane::UpdateManager
