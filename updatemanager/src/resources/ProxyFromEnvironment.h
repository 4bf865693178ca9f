#pragma once

#include <Poco/Net/HTTPClientSession.h>

#include <functional>
#include <optional>
#include <string>

namespace Norvane::UpdateManager
{

// Looks an environment variable up; returns null when it is not set.
using EnvironmentLookup = std::function<const char*(const char*)>;

// The proxy that the standard variables http_proxy, https_proxy and no_proxy (lower case first,
// then upper case) choose for a request of the given scheme ("http" or "https") to host.
// std::nullopt when none of the variables is set, so that the session keeps its default.
// Otherwise a configuration whose host is empty for a direct connection (no proxy for the
// scheme, an unusable proxy URL, or host listed in no_proxy). Credentials come from the proxy
// URL's user information and are used for Basic proxy authentication.
std::optional<Poco::Net::HTTPClientSession::ProxyConfig> ProxyFromEnvironment(
    const std::string& scheme, const std::string& host,
    const EnvironmentLookup& lookup = EnvironmentLookup());

}  // namespace Norvane::UpdateManager
