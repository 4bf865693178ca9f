#include "updatemanager/src/resources/HttpResourceClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/ScriptedHttpServer.h"

namespace
{

using Norvane::Testing::LogCapture;
using Norvane::Testing::ScriptedHttpServer;
using Norvane::Testing::ScriptedResponse;
using Norvane::UpdateManager::HttpResourceClient;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(HttpResourceClient, FetchesAndParsesJson)
{
    ScriptedHttpServer server;
    ScriptedResponse answer;
    answer.mBody = R"({"total": 1, "resources": [{"product_sku": "mysku", "size": 42}]})";
    server.Enqueue(answer);
    HttpResourceClient client;
    boost::property_tree::ptree tree;
    ASSERT_TRUE(client.Get(server.GetAddress() + "/api/resources/soft/mysku/mac/latest", tree));
    EXPECT_EQ(client.GetResult(), 1);
    EXPECT_EQ(tree.get<int>("total"), 1);
    EXPECT_EQ(tree.get_child("resources").front().second.get<std::string>("size"), "42");
    EXPECT_EQ(server.GetRequests().at(0).mUri, "/api/resources/soft/mysku/mac/latest");
}

TEST(HttpResourceClient, Failures)
{
    ScriptedHttpServer server;
    const struct
    {
        const char* name;
        ScriptedResponse answer;
        int result;
        const char* log;  // expected "error" message, empty for none
        // The start of the failure told to the user.
        const char* failure;
    } cases[] = {
        {"bad json", ScriptedResponse{200, {}, "{\"total\": ", true, -1, -1, {}, {}}, 1,
         "| Invalid json format Response: ", "invalid answer from "},
        {"no length", ScriptedResponse{200, {}, "{\"a\": 1}", false, -1, -1, {}, {}}, 1,
         "| Invalid json format Response: ", "invalid answer from "},
        {"not found", ScriptedResponse{404, {}, "{}", true, -1, -1, {}, {}}, 0,
         "| server answered 404 for ", "server answered 404 for "},
        // Closed before the announced length: never parsed as if it were whole.
        {"cut", ScriptedResponse{200, {}, "{\"a\": \"bcdefgh\"}", true, -1, 5, {}, {}}, 4, "",
         "the answer from "},
    };
    for (const auto& c : cases)
    {
        server.Enqueue(c.answer);
        HttpResourceClient client;
        boost::property_tree::ptree tree;
        LogCapture capture({"web"}, ELogLevel::kError);
        EXPECT_FALSE(client.Get(server.GetBaseUrl() + "/x", tree)) << c.name;
        const std::string log = capture.Stop();
        EXPECT_EQ(client.GetResult(), c.result) << c.name;
        EXPECT_TRUE(tree.empty()) << c.name;
        EXPECT_EQ(client.GetFailure().rfind(c.failure, 0), 0u)
            << c.name << ": " << client.GetFailure();
        if (*c.log)
        {
            EXPECT_THAT(log, HasSubstr(c.log)) << c.name;
        }
        else
        {
            EXPECT_THAT(log, Not(HasSubstr("| error"))) << c.name;
        }
    }
}

TEST(HttpResourceClient, UnparsableAddressIsAFailedRequest)
{
    HttpResourceClient client;
    boost::property_tree::ptree tree;
    LogCapture capture({"web"}, ELogLevel::kError);
    bool ok = true;
    EXPECT_NO_THROW(ok = client.Get("http://u:secret@server:port/api", tree));
    const std::string log = capture.Stop();
    EXPECT_FALSE(ok);
    EXPECT_EQ(client.GetResult(), 3);
    EXPECT_THAT(log, HasSubstr("| Invalid URL http://u:***@server:port/api: "
                               "Bad URI syntax: bad or invalid port number: port\n"));
    EXPECT_THAT(log, Not(HasSubstr("secret")));
}

}  // namespace
