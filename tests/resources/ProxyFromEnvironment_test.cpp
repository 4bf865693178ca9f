#include "updatemanager/src/resources/ProxyFromEnvironment.h"

#include <gtest/gtest.h>

#include <map>

#include "updatemanager/src/resources/RedactUrl.h"

namespace
{

using Norvane::UpdateManager::ProxyFromEnvironment;
using Norvane::UpdateManager::RedactUrl;

TEST(ProxyFromEnvironment, ChoosesProxyPerSchemeAndHost)
{
    using Env = std::map<std::string, std::string>;
    const struct
    {
        Env env;
        const char* scheme;
        const char* host;
        bool set;  // whether any variable applies at all
        const char* proxyHost;
        unsigned port;
        const char* user;
        const char* password;
    } cases[] = {
        {{}, "http", "example.com", false, "", 0, "", ""},
        {{{"http_proxy", "http://proxy:3128"}}, "http", "example.com", true, "proxy", 3128, "", ""},
        {{{"HTTP_PROXY", "proxy:8080"}}, "http", "example.com", true, "proxy", 8080, "", ""},
        {{{"http_proxy", "http://lower:1"}, {"HTTP_PROXY", "http://upper:2"}},
         "http",
         "h",
         true,
         "lower",
         1,
         "",
         ""},
        {{{"http_proxy", "http://proxy:3128"}}, "https", "example.com", true, "", 0, "", ""},
        {{{"https_proxy", "http://sproxy:3129"}},
         "https",
         "example.com",
         true,
         "sproxy",
         3129,
         "",
         ""},
        {{{"HTTPS_PROXY", "http://sproxy"}}, "https", "h", true, "sproxy", 80, "", ""},
        {{{"http_proxy", "http://usr:p:w@proxy:3128"}},
         "http",
         "h",
         true,
         "proxy",
         3128,
         "usr",
         "p:w"},
        {{{"http_proxy", "http://proxy:3128"}, {"no_proxy", "example.com"}},
         "http",
         "www.Example.com",
         true,
         "",
         0,
         "",
         ""},
        {{{"http_proxy", "http://proxy:3128"}, {"no_proxy", "localhost, .example.com"}},
         "http",
         "example.com",
         true,
         "",
         0,
         "",
         ""},
        {{{"http_proxy", "http://proxy:3128"}, {"NO_PROXY", "*"}},
         "http",
         "any",
         true,
         "",
         0,
         "",
         ""},
        {{{"http_proxy", "http://proxy:3128"}, {"no_proxy", "ample.com,example.com:8080"}},
         "http",
         "example.com",
         true,
         "",
         0,
         "",
         ""},
        {{{"http_proxy", "http://proxy:3128"}, {"no_proxy", "ample.com"}},
         "http",
         "example.com",
         true,
         "proxy",
         3128,
         "",
         ""},
        {{{"http_proxy", "socks5://proxy:1080"}}, "http", "h", true, "", 0, "", ""},
        {{{"http_proxy", ""}}, "http", "h", true, "", 0, "", ""},
        {{{"no_proxy", "x"}}, "http", "h", true, "", 0, "", ""},
    };
    for (const auto& c : cases)
    {
        const auto lookup = [&c](const char* name) -> const char*
        {
            const auto found = c.env.find(name);
            return found == c.env.end() ? nullptr : found->second.c_str();
        };
        const auto config = ProxyFromEnvironment(c.scheme, c.host, lookup);
        const std::string label =
            std::string(c.scheme) + "://" + c.host + " case " + std::to_string(&c - cases);
        ASSERT_EQ(config.has_value(), c.set) << label;
        if (!config)
        {
            continue;
        }
        EXPECT_EQ(config->host, c.proxyHost) << label;
        if (!config->host.empty())
        {
            EXPECT_EQ(config->port, c.port) << label;
        }
        EXPECT_EQ(config->username, c.user) << label;
        EXPECT_EQ(config->password, c.password) << label;
    }
}

TEST(RedactUrl, HidesOnlyThePassword)
{
    const struct
    {
        const char* url;
        const char* expected;
    } cases[] = {
        {"http://user:secret@host:8080/path?q=1", "http://user:***@host:8080/path?q=1"},
        {"https://user:secret@host", "https://user:***@host"},
        {"user:secret@host/file.dmg", "user:***@host/file.dmg"},
        {"http://us:er:p@ss@host/", "http://us:***@host/"},
        {"http://user@host/a@b", "http://user@host/a@b"},
        {"http://host:8080/a:b@c", "http://host:8080/a:b@c"},
        {"http://host/", "http://host/"},
        {"http://user:@host/", "http://user:@host/"},
        {"http://user:secret@host:99999999/", "http://user:***@host:99999999/"},
        {"", ""},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(RedactUrl(c.url), c.expected) << c.url;
    }
}

}  // namespace
