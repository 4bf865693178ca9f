#include "updatemanager/src/resources/HttpClient.h"

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempFolder.h"

namespace
{

using Norvane::Testing::LogCapture;
using Norvane::Testing::ScriptedHttpServer;
using Norvane::Testing::ScriptedResponse;
using Norvane::Testing::TempFolder;
using Norvane::UpdateManager::HttpClient;
using ::testing::HasSubstr;
using ::testing::Not;

ScriptedResponse Answer(int status, const std::string& body,
                        std::vector<std::pair<std::string, std::string>> headers = {})
{
    ScriptedResponse response;
    response.mStatus = status;
    response.mBody = body;
    response.mHeaders = std::move(headers);
    return response;
}

std::string Pattern(std::size_t size)
{
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
    {
        data[i] = static_cast<char>('a' + i % 26);
    }
    return data;
}

// Reads the whole body into out; returns the sizes of the chunks.
std::vector<std::int64_t> ReadAll(HttpClient& client, std::ostream& out)
{
    std::vector<std::int64_t> chunks;
    while (client.HasBytesToRead())
    {
        chunks.push_back(client.Read(out));
    }
    return chunks;
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const std::string& value) : mName(name)
    {
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { ::unsetenv(mName); }

private:
    const char* mName;
};

class HttpClientTest : public ::testing::Test
{
protected:
    std::string Url(const std::string& path) const { return mServer.GetBaseUrl() + path; }

    ScriptedHttpServer mServer;
};

TEST_F(HttpClientTest, SchemeDefaultAndRequestTarget)
{
    const std::string address = mServer.GetAddress();
    const struct
    {
        std::string url;
        const char* target;
    } cases[] = {
        {address + "/file.json", "/file.json"},
        {"HtTp://" + address + "/Mixed", "/Mixed"},
        {"http://" + address, "/"},
        {"http://" + address + "?q=1", "/?q=1"},
        {"http://" + address + "/a%20b?x=y", "/a%20b?x=y"},
    };
    HttpClient client;
    for (const auto& c : cases)
    {
        mServer.Enqueue(Answer(200, "ok"));
        client.Setup(c.url);
        ASSERT_TRUE(client.HasSetupSucceeded()) << c.url;
        std::ostringstream out;
        ReadAll(client, out);
        EXPECT_EQ(out.str(), "ok");
        EXPECT_EQ(mServer.GetRequests().back().mUri, c.target) << c.url;
        EXPECT_EQ(mServer.GetRequests().back().mMethod, "GET");
    }
}

TEST_F(HttpClientTest, RangeHeaderFollowsOffset)
{
    const struct
    {
        std::int64_t offset;
        const char* range;
    } cases[] = {{0, "<absent>"}, {1048576, "bytes=1048576-"}, {1, "bytes=1-"}, {0, "<absent>"}};
    HttpClient client;
    for (const auto& c : cases)
    {
        mServer.Enqueue(Answer(206, "x"));
        client.StartingAt(c.offset).Setup(Url("/f"));
        std::ostringstream out;
        ReadAll(client, out);
        EXPECT_EQ(mServer.GetRequests().back().Header("Range"), c.range) << c.offset;
    }
}

TEST_F(HttpClientTest, StatusDecidesSetup)
{
    const struct
    {
        int status;
        std::int64_t offset;
        bool succeeded;
    } cases[] = {
        {200, 0, true},  {206, 100, true}, {200, 100, true}, {404, 0, false},
        {500, 0, false}, {302, 0, false},  {204, 0, false},
    };
    HttpClient client;
    for (const auto& c : cases)
    {
        mServer.Enqueue(Answer(c.status, std::string(10, 'b')));
        client.StartingAt(c.offset).Setup(Url("/f"));
        EXPECT_EQ(client.HasSetupSucceeded(), c.succeeded) << c.status;
        EXPECT_EQ(client.GetResult(), 0) << c.status;
        EXPECT_EQ(client.GetTotalLenght(), c.offset + 10) << c.status;
    }
}

TEST_F(HttpClientTest, RangeNotSatisfiableAnswers)
{
    const struct
    {
        const char* contentRange;  // null: header absent
        std::int64_t offset;
        bool succeeded;
        int result;
        const char* log;  // expected message, empty for none at "error"
    } cases[] = {
        {"bytes */5000", 5000, true, 0, ""},
        {"bytes */6000", 5000, false, 0, ""},
        {"bytes */5000", 6000, false, 0, ""},
        {"bytes */abc", 5000, false, 3, "| Bad response header: Content-Range: bytes */abc\n"},
        {"bytes */", 5000, false, 3, "| Bad response header: Content-Range: bytes */\n"},
        {"bytes */-5", 5000, false, 3, "| Bad response header: Content-Range: bytes */-5\n"},
        // Lengths past int64 would overflow the remaining-length subtraction.
        {"bytes */9223372036854775808", 5000, false, 3,
         "| Bad response header: Content-Range: bytes */9223372036854775808\n"},
        {"bytes */18446744073709551615", 5000, false, 3,
         "| Bad response header: Content-Range: bytes */18446744073709551615\n"},
        {"bytes 5000", 5000, false, 0, ""},
        {nullptr, 5000, false, 5, "Error connecting to "},
    };
    HttpClient client;
    for (const auto& c : cases)
    {
        ScriptedResponse answer = Answer(416, "<html>range not satisfiable</html>");
        if (c.contentRange)
        {
            answer.mHeaders.emplace_back("Content-Range", c.contentRange);
        }
        mServer.Enqueue(answer);
        const std::string url = Url("/f");
        LogCapture capture({"web"}, ELogLevel::kError);
        client.StartingAt(c.offset).Setup(url);
        const std::string log = capture.Stop();
        const std::string label = c.contentRange ? c.contentRange : "(absent)";
        EXPECT_EQ(client.HasSetupSucceeded(), c.succeeded) << label;
        EXPECT_EQ(client.GetResult(), c.result) << label;
        if (*c.log)
        {
            EXPECT_THAT(log, HasSubstr(c.log)) << label;
        }
        else
        {
            EXPECT_THAT(log, Not(HasSubstr("| error"))) << label;
        }
        if (c.succeeded)
        {
            EXPECT_EQ(client.GetTotalLenght(), 5000);
            EXPECT_FALSE(client.HasBytesToRead());
            EXPECT_EQ(client.GetResult(), 1);
        }
        if (c.contentRange == nullptr)
        {
            EXPECT_THAT(log,
                        HasSubstr("| Error connecting to " + url + ": Not found: Content-Range\n"));
        }
        // The unread answer body must not spoil the next request on this client.
        mServer.Enqueue(Answer(200, "next"));
        client.StartingAt(0).Setup(url);
        ASSERT_TRUE(client.HasSetupSucceeded()) << label;
        std::ostringstream out;
        ReadAll(client, out);
        EXPECT_EQ(out.str(), "next") << label;
        EXPECT_EQ(client.GetResult(), 1) << label;
    }
}

TEST_F(HttpClientTest, ReadsBodyInChunksAndTracksProgress)
{
    const std::string body = Pattern(3 * HttpClient::kChunkSize + 100);
    mServer.Enqueue(Answer(200, body));
    HttpClient client;
    client.Setup(Url("/big"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetTotalLenght(), static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(client.GetProgress(), 0.0);
    std::ostringstream out;
    std::int64_t total = 0;
    double lastProgress = 0.0;
    while (client.HasBytesToRead())
    {
        const std::int64_t count = client.Read(out);
        EXPECT_LE(count, static_cast<std::int64_t>(HttpClient::kChunkSize));
        total += count;
        EXPECT_EQ(client.GetPosition(), total);
        EXPECT_GE(client.GetProgress(), lastProgress);
        lastProgress = client.GetProgress();
    }
    EXPECT_EQ(client.GetResult(), 1);
    EXPECT_EQ(out.str(), body);
    EXPECT_DOUBLE_EQ(client.GetProgress(), 1.0);
}

TEST_F(HttpClientTest, ResumedTransferCountsBytesAlreadyPresent)
{
    const std::string resource = Pattern(20000);
    ScriptedResponse partial = Answer(206, resource.substr(5000));
    partial.mHeaders.emplace_back("Content-Range", "bytes 5000-19999/20000");
    mServer.Enqueue(partial);
    // The output already holds the first 5000 bytes, as an appended file would.
    std::ostringstream out(resource.substr(0, 5000), std::ios::out | std::ios::ate);
    HttpClient client;
    client.StartingAt(5000).Setup(Url("/f"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetTotalLenght(), 20000);
    client.Read(out);
    EXPECT_EQ(client.GetPosition(), 5000 + static_cast<std::int64_t>(HttpClient::kChunkSize));
    EXPECT_DOUBLE_EQ(client.GetProgress(), (5000.0 + HttpClient::kChunkSize) / 20000.0);
    ReadAll(client, out);
    EXPECT_EQ(client.GetResult(), 1);
    EXPECT_EQ(out.str(), resource);
    EXPECT_DOUBLE_EQ(client.GetProgress(), 1.0);
}

TEST_F(HttpClientTest, BodyIntoAnAppendedFileKeepsOrderPositionAndConnection)
{
    // Shorter than a chunk (it stays in the file's buffer), and several socket blocks, not a
    // multiple of the chunk size.
    for (const std::size_t size : {std::size_t{100}, 2 * HttpClient::kBlockSize + 12345})
    {
        // No period that a misplaced block could hide behind.
        std::string body(size, '\0');
        for (std::size_t i = 0; i < body.size(); ++i)
        {
            body[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
        }
        const std::string present(1000, 'p');
        ScriptedResponse partial = Answer(206, body);
        partial.mHeaders.emplace_back(
            "Content-Range",
            "bytes 1000-" + std::to_string(1000 + size - 1) + "/" + std::to_string(1000 + size));
        mServer.Enqueue(partial);
        mServer.Enqueue(Answer(200, "next"));
        TempFolder folder("httpclient");
        const std::string file = (folder.Path() / "resumed").string();
        std::ofstream(file, std::ios::binary) << present;
        const int connections = mServer.GetConnectionCount();

        HttpClient client;
        client.StartingAt(1000).Setup(Url("/resumed"));
        ASSERT_TRUE(client.HasSetupSucceeded()) << size;
        {
            // Opened as the downloader opens a partial file: its end is known only after a
            // write has reached it.
            std::ofstream out(file, std::ios::binary | std::ios::app);
            std::int64_t total = 0;
            while (client.HasBytesToRead())
            {
                const std::int64_t count = client.Read(out);
                ASSERT_GT(count, 0) << size;
                ASSERT_LE(count, static_cast<std::int64_t>(HttpClient::kChunkSize)) << size;
                total += count;
                ASSERT_EQ(client.GetPosition(), 1000 + total) << size;
            }
        }
        EXPECT_EQ(client.GetResult(), 1) << size;
        EXPECT_DOUBLE_EQ(client.GetProgress(), 1.0) << size;
        const std::string written = Norvane::Testing::ReadFile(file);
        EXPECT_TRUE(written == present + body) << size << ": file of " << written.size();

        // The body was taken to its end and no further: the next answer comes on the same
        // connection.
        client.StartingAt(0).Setup(Url("/next"));
        std::ostringstream next;
        ReadAll(client, next);
        EXPECT_EQ(next.str(), "next") << size;
        EXPECT_EQ(mServer.GetConnectionCount(), connections + 1) << size;
    }
}

TEST_F(HttpClientTest, BodiesThatEndEarlyOrHaveNoLength)
{
    HttpClient client;

    ScriptedResponse noLength = Answer(200, "{\"a\": 1}");
    noLength.mSendContentLength = false;
    mServer.Enqueue(noLength);
    client.Setup(Url("/nolength"));
    EXPECT_TRUE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetTotalLenght(), -1);
    EXPECT_FALSE(client.HasBytesToRead());
    EXPECT_EQ(client.GetResult(), 1);

    ScriptedResponse cut = Answer(200, Pattern(10000));
    cut.mCloseAfter = 4000;
    mServer.Enqueue(cut);
    client.Setup(Url("/cut"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    std::ostringstream out;
    ReadAll(client, out);
    // Closed normally before the announced length: interrupted, so that the rest is asked for.
    EXPECT_EQ(client.GetResult(), 4);
    EXPECT_EQ(out.str(), Pattern(4000));

    mServer.Enqueue(Answer(200, ""));
    client.Setup(Url("/empty"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetTotalLenght(), 0);
    EXPECT_EQ(client.GetProgress(), 0.0);
    EXPECT_FALSE(client.HasBytesToRead());
    EXPECT_EQ(client.GetResult(), 1);

    // The session is still usable after all of these.
    mServer.Enqueue(Answer(200, "fine"));
    client.Setup(Url("/after"));
    std::ostringstream after;
    ReadAll(client, after);
    EXPECT_EQ(after.str(), "fine");
}

TEST_F(HttpClientTest, StalledBodyIsInterruptedOrFailed)
{
    const struct
    {
        std::size_t alreadyPresent;  // bytes in the output before the transfer
        int result;
    } cases[] = {{0, 4}, {30000, 3}};
    for (const auto& c : cases)
    {
        // One full chunk arrives, then the server goes silent past the client's time-out.
        ScriptedResponse stall = Answer(200, Pattern(20000));
        stall.mCloseAfter = 12000;
        stall.mStallBeforeClose = std::chrono::milliseconds(3000);
        mServer.Enqueue(stall);
        HttpClient client(Poco::Timespan(0, 300000));
        client.Setup(Url("/stall"));
        ASSERT_TRUE(client.HasSetupSucceeded());
        std::ostringstream out(std::string(c.alreadyPresent, 'p'), std::ios::out | std::ios::ate);
        ReadAll(client, out);
        EXPECT_EQ(client.GetResult(), c.result) << c.alreadyPresent;
        // The chunk that the time-out cut short is lost; complete chunks were written.
        EXPECT_GE(out.str().size(), c.alreadyPresent + HttpClient::kChunkSize);
        EXPECT_LE(out.str().size(), c.alreadyPresent + 12000);
    }
}

TEST_F(HttpClientTest, FailedOutputStreamGivesNegativePosition)
{
    mServer.Enqueue(Answer(200, Pattern(20000)));
    HttpClient client;
    client.Setup(Url("/f"));
    std::ostringstream out;
    out.setstate(std::ios::badbit);
    const std::vector<std::int64_t> chunks = ReadAll(client, out);
    EXPECT_EQ(chunks.size(), 3u);
    EXPECT_EQ(client.GetPosition(), -1);
    EXPECT_LT(client.GetProgress(), 0.0);
    EXPECT_EQ(client.GetResult(), 1);
}

TEST_F(HttpClientTest, SessionIsReusedForSameHostAndPort)
{
    mServer.SetFallback(Answer(200, "same"));
    HttpClient client;
    for (int i = 0; i < 3; ++i)
    {
        client.Setup(Url("/r" + std::to_string(i)));
        std::ostringstream out;
        ReadAll(client, out);
        ASSERT_EQ(out.str(), "same");
    }
    EXPECT_EQ(mServer.GetConnectionCount(), 1);
    // Another host name for the same server: the session starts over.
    client.Setup("http://localhost:" + std::to_string(mServer.GetPort()) + "/other");
    std::ostringstream out;
    ReadAll(client, out);
    EXPECT_EQ(out.str(), "same");
    EXPECT_EQ(mServer.GetConnectionCount(), 2);
}

TEST_F(HttpClientTest, BasicAuthenticationFromUserInformation)
{
    mServer.SetFallback(Answer(200, "ok"));
    HttpClient client;
    LogCapture capture({"web"});
    const std::string url = "http://user:pa:ss@" + mServer.GetAddress() + "/secret";
    client.Setup(url);
    std::ostringstream out;
    ReadAll(client, out);
    client.Setup(Url("/public"));
    ReadAll(client, out);
    const std::string log = capture.Stop();

    const auto requests = mServer.GetRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Header("Authorization"), "Basic dXNlcjpwYTpzcw==");
    EXPECT_EQ(requests[1].Header("Authorization"), "<absent>");
    EXPECT_THAT(log, HasSubstr("| Authenticate with user:***\n"));
    EXPECT_THAT(log,
                HasSubstr("| Request URI: http://user:***@" + mServer.GetAddress() + "/secret\n"));
    EXPECT_THAT(log, HasSubstr("| Response Header: HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(log, Not(HasSubstr("pa:ss")));
}

TEST_F(HttpClientTest, ConnectionErrors)
{
    std::uint16_t closedPort = 0;
    {
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
        closedPort = probe.address().port();
    }
    ScriptedResponse slow = Answer(200, "late");
    slow.mDelay = std::chrono::milliseconds(5000);
    mServer.Enqueue(slow);

    const struct
    {
        std::string url;
        const char* reason;
    } cases[] = {
        {"127.0.0.1:" + std::to_string(closedPort) + "/x", "Connection refused"},
        {"http://u:pw@" + mServer.GetAddress() + "/slow", "Timeout"},
        // A TLS handshake with a plain HTTP server fails: https is not sent as plain HTTP.
        {"https://" + mServer.GetAddress() + "/tls", ""},
    };
    for (const auto& c : cases)
    {
        HttpClient client(Poco::Timespan(0, 500000));
        LogCapture capture({"web"}, ELogLevel::kError);
        client.Setup(c.url);
        const std::string log = capture.Stop();
        EXPECT_FALSE(client.HasSetupSucceeded()) << c.url;
        EXPECT_EQ(client.GetResult(), 5) << c.url;
        EXPECT_FALSE(client.HasBytesToRead());
        std::string shown = c.url;
        if (shown.find("u:pw@") != std::string::npos)
        {
            shown.replace(shown.find("u:pw@"), 5, "u:***@");
        }
        EXPECT_THAT(log, HasSubstr("| Error connecting to " + shown + ": " + c.reason)) << log;
        EXPECT_THAT(log, Not(HasSubstr(":pw@")));
    }
}

TEST_F(HttpClientTest, UnparsableUrlFailsBeforeAnyRequest)
{
    HttpClient client;
    LogCapture capture({"web"});
    EXPECT_NO_THROW(client.Setup("http://user:pw@127.0.0.1:99999999/x"));
    const std::string log = capture.Stop();
    EXPECT_THAT(log, Not(HasSubstr("Request URI")));
    EXPECT_THAT(log, HasSubstr("| Invalid URL http://user:***@127.0.0.1:99999999/x: Bad URI "
                               "syntax: bad or invalid port number: 99999999\n"));
    EXPECT_THAT(log, Not(HasSubstr(":pw@")));
    EXPECT_FALSE(client.HasSetupSucceeded());
    EXPECT_FALSE(client.HasBytesToRead());
    EXPECT_EQ(client.GetResult(), HttpClient::kResultFailed);
    EXPECT_TRUE(mServer.GetRequests().empty());
}

TEST_F(HttpClientTest, ProxyFromEnvironment)
{
    mServer.SetFallback(Answer(200, "via proxy"));
    {
        const ScopedEnv proxy("http_proxy", "http://puser:ppw@" + mServer.GetAddress());
        LogCapture capture({"web"});
        HttpClient client;
        client.Setup("http://origin.invalid/file.dmg");
        ASSERT_TRUE(client.HasSetupSucceeded());
        std::ostringstream out;
        ReadAll(client, out);
        EXPECT_EQ(out.str(), "via proxy");
        EXPECT_THAT(capture.Stop(), Not(HasSubstr("ppw")));
        const auto requests = mServer.GetRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].mUri, "http://origin.invalid:80/file.dmg");
        EXPECT_EQ(requests[0].Header("Proxy-Authorization"), "Basic cHVzZXI6cHB3");
    }
    {
        // A proxy that is not there, bypassed for the server's address.
        const ScopedEnv proxy("HTTP_PROXY", "http://127.0.0.1:1");
        const ScopedEnv noProxy("no_proxy", "localhost,127.0.0.1");
        HttpClient client;
        client.Setup(Url("/direct"));
        ASSERT_TRUE(client.HasSetupSucceeded());
        EXPECT_EQ(mServer.GetRequests().back().mUri, "/direct");
        EXPECT_EQ(mServer.GetRequests().back().Header("Proxy-Authorization"), "<absent>");
    }
}

}  // namespace
