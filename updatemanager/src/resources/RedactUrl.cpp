#include "RedactUrl.h"

namespace Norvane::UpdateManager
{

std::string RedactUrl(const std::string& url)
{
    const std::size_t schemeEnd = url.find("://");
    const std::size_t authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string::npos)
    {
        authorityEnd = url.size();
    }
    // The user information ends at the last "@" of the authority.
    const std::size_t at = url.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at == std::string::npos || at < authorityStart || at >= authorityEnd)
    {
        return url;
    }
    const std::size_t colon = url.find(':', authorityStart);
    if (colon == std::string::npos || colon >= at || colon + 1 == at)
    {
        return url;
    }
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

}  // namespace Norvane::UpdateManager
