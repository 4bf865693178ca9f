#include "ProxyFromEnvironment.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPCredentials.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <cstdlib>
#include <vector>

#include "basictools/stlutils.h"

namespace Norvane::UpdateManager
{

namespace
{

// The value of name in lower case, else in upper case; null when neither is set.
const char* Variable(const EnvironmentLookup& lookup, const std::string& name)
{
    if (const char* value = lookup(name.c_str()))
    {
        return value;
    }
    return lookup(Poco::toUpper(name).c_str());
}

// Whether host matches an entry of a no_proxy list: "*", the host itself, or a domain that host
// belongs to (".example.com" and "example.com" both match "www.example.com").
bool IsExcluded(const std::string& host, const std::string& noProxy)
{
    std::vector<std::string> entries;
    stlutils::tokenize(noProxy, entries, ", \t");
    const std::string lowerHost = Poco::toLower(host);
    for (std::string entry : entries)
    {
        if (entry == "*")
        {
            return true;
        }
        entry = Poco::toLower(entry);
        if (entry.compare(0, 2, "*.") == 0)
        {
            entry.erase(0, 1);
        }
        if (!entry.empty() && entry.front() == '.')
        {
            entry.erase(0, 1);
        }
        // A port in the entry is not compared.
        const std::size_t colon = entry.rfind(':');
        if (colon != std::string::npos && entry.find(':') == colon)
        {
            entry.erase(colon);
        }
        if (entry.empty())
        {
            continue;
        }
        if (lowerHost == entry ||
            (lowerHost.size() > entry.size() &&
             lowerHost.compare(lowerHost.size() - entry.size(), entry.size(), entry) == 0 &&
             lowerHost[lowerHost.size() - entry.size() - 1] == '.'))
        {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<Poco::Net::HTTPClientSession::ProxyConfig> ProxyFromEnvironment(
    const std::string& scheme, const std::string& host, const EnvironmentLookup& lookup)
{
    const EnvironmentLookup get =
        lookup ? lookup : [](const char* name) -> const char* { return std::getenv(name); };
    const char* httpProxy = Variable(get, "http_proxy");
    const char* httpsProxy = Variable(get, "https_proxy");
    const char* noProxy = Variable(get, "no_proxy");
    if (!httpProxy && !httpsProxy && !noProxy)
    {
        return std::nullopt;
    }
    Poco::Net::HTTPClientSession::ProxyConfig config;
    const char* proxy = Poco::icompare(scheme, "https") == 0 ? httpsProxy : httpProxy;
    if (!proxy || *proxy == '\0' || (noProxy && IsExcluded(host, noProxy)))
    {
        return config;
    }
    std::string proxyUrl = proxy;
    if (proxyUrl.find("://") == std::string::npos)
    {
        proxyUrl = "http://" + proxyUrl;
    }
    try
    {
        const Poco::URI uri(proxyUrl);
        // Only HTTP proxies are spoken to; anything else means a direct connection.
        if (Poco::icompare(uri.getScheme(), "http") != 0 || uri.getHost().empty())
        {
            return config;
        }
        config.host = uri.getHost();
        config.port = uri.getPort();
        if (!uri.getUserInfo().empty())
        {
            Poco::Net::HTTPCredentials::extractCredentials(uri, config.username, config.password);
        }
    }
    catch (const Poco::Exception&)
    {
        config = Poco::Net::HTTPClientSession::ProxyConfig();
    }
    return config;
}

}  // namespace Norvane::UpdateManager
