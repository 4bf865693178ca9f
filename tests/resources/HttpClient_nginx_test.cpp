#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/LogCapture.h"
#include "support/NginxServer.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/HttpClient.h"

namespace
{

using Norvane::Testing::LogCapture;
using Norvane::Testing::NginxServer;
using Norvane::Testing::TempFolder;
using Norvane::UpdateManager::HttpClient;
using ::testing::HasSubstr;

constexpr std::int64_t kSize = 100000;

class NginxTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!NginxServer::IsAvailable())
        {
            GTEST_SKIP() << "nginx is not installed at " << NginxServer::kProgram;
        }
        mRoot = mFolder.Path() / "www";
        boost::filesystem::create_directories(mRoot);
        mData.resize(kSize);
        for (std::int64_t i = 0; i < kSize; ++i)
        {
            mData[static_cast<std::size_t>(i)] = static_cast<char>((i * 7 + i / 251) & 0xFF);
        }
        std::ofstream((mRoot / "file.bin").string(), std::ios::binary) << mData;
    }

    std::string Fetch(HttpClient& client, const std::string& url)
    {
        client.Setup(url);
        return ReadBody(client);
    }

    static std::string ReadBody(HttpClient& client)
    {
        std::ostringstream out;
        while (client.HasBytesToRead())
        {
            client.Read(out);
        }
        return out.str();
    }

    TempFolder mFolder{"nginx-test"};
    boost::filesystem::path mRoot;
    std::string mData;
};

TEST_F(NginxTest, RangesAndRangeNotSatisfiable)
{
    NginxServer nginx;
    std::string error;
    ASSERT_TRUE(nginx.Start(mRoot.string(), error)) << error;
    const std::string url = nginx.GetBaseUrl() + "/file.bin";

    const struct
    {
        std::int64_t offset;
        bool succeeded;
        int result;
        std::size_t bodySize;
    } cases[] = {
        {0, true, 1, kSize},         {60000, true, 1, kSize - 60000},
        {kSize - 1, true, 1, 1},     {kSize, true, 1, 0},  // 416 "bytes */100000": complete already
        {kSize + 5000, false, 0, 0},                       // 416 for an offset beyond the end
        {0, true, 1, kSize},  // the session still works after the 416 answers
    };
    HttpClient client;
    for (const auto& c : cases)
    {
        LogCapture capture({"web"});
        client.StartingAt(c.offset).Setup(url);
        const std::string log = capture.Stop();
        EXPECT_EQ(client.HasSetupSucceeded(), c.succeeded) << c.offset;
        std::string body;
        if (client.HasSetupSucceeded())
        {
            body = ReadBody(client);
        }
        EXPECT_EQ(client.GetResult(), c.result) << c.offset;
        ASSERT_EQ(body.size(), c.bodySize) << c.offset;
        if (c.succeeded)
        {
            EXPECT_EQ(body, mData.substr(static_cast<std::size_t>(c.offset), c.bodySize));
            EXPECT_EQ(client.GetTotalLenght(), kSize) << c.offset;
        }
        if (c.offset >= kSize)
        {
            EXPECT_THAT(log, HasSubstr("Response Header: HTTP/1.1 416 "));
            EXPECT_THAT(log, HasSubstr("Content-Range: bytes */100000"));
        }
        else if (c.offset > 0)
        {
            EXPECT_THAT(log, HasSubstr("Response Header: HTTP/1.1 206 Partial Content"));
        }
    }
}

TEST_F(NginxTest, ResumeAppendsToPartialFile)
{
    NginxServer nginx;
    std::string error;
    ASSERT_TRUE(nginx.Start(mRoot.string(), error)) << error;
    const boost::filesystem::path target = mFolder.Path() / "download.bin";
    std::ofstream(target.string(), std::ios::binary) << mData.substr(0, 30000);

    HttpClient client;
    client.StartingAt(Norvane::UpdateManager::Check::ComputeSize(target))
        .Setup(nginx.GetBaseUrl() + "/file.bin");
    ASSERT_TRUE(client.HasSetupSucceeded());
    std::ofstream out(target.string(), std::ios::binary | std::ios::app);
    while (client.HasBytesToRead())
    {
        client.Read(out);
    }
    out.close();
    EXPECT_EQ(client.GetResult(), 1);
    EXPECT_EQ(client.GetPosition(), kSize);
    EXPECT_DOUBLE_EQ(client.GetProgress(), 1.0);
    EXPECT_EQ(Norvane::UpdateManager::Check::ComputeChecksum(target),
              Norvane::UpdateManager::Check::ComputeChecksum(mRoot / "file.bin"));
}

TEST_F(NginxTest, HttpsVerifiesTheServerCertificate)
{
    const std::string cert = (mFolder.Path() / "cert.pem").string();
    const std::string key = (mFolder.Path() / "key.pem").string();
    const std::string otherCert = (mFolder.Path() / "other.pem").string();
    const std::string otherKey = (mFolder.Path() / "other.key").string();
    ASSERT_TRUE(Norvane::Testing::MakeSelfSignedCertificate(cert, key));
    ASSERT_TRUE(Norvane::Testing::MakeSelfSignedCertificate(otherCert, otherKey,
                                                            "subjectAltName=DNS:elsewhere.test"));
    NginxServer nginx;
    NginxServer wrongName;
    std::string error;
    ASSERT_TRUE(nginx.Start(mRoot.string(), error, cert, key)) << error;
    ASSERT_TRUE(wrongName.Start(mRoot.string(), error, otherCert, otherKey)) << error;

    {
        // Trusted explicitly: the body arrives, also from an offset.
        HttpClient client(HttpClient::kDefaultTimeout, HttpClient::CreateTlsContext(cert));
        EXPECT_EQ(Fetch(client, nginx.GetBaseUrl() + "/file.bin"), mData);
        EXPECT_EQ(client.GetResult(), 1);
        client.StartingAt(99000);
        EXPECT_EQ(Fetch(client, nginx.GetBaseUrl() + "/file.bin"), mData.substr(99000));
    }
    const struct
    {
        const char* name;
        std::string url;
        std::string trusted;  // CA file; empty: the system's store
    } failures[] = {
        {"not trusted", nginx.GetBaseUrl() + "/file.bin", ""},
        {"wrong host name", wrongName.GetBaseUrl() + "/file.bin", otherCert},
    };
    for (const auto& c : failures)
    {
        HttpClient client(HttpClient::kDefaultTimeout, HttpClient::CreateTlsContext(c.trusted));
        LogCapture capture({"web"}, ELogLevel::kError);
        client.Setup(c.url);
        const std::string log = capture.Stop();
        EXPECT_FALSE(client.HasSetupSucceeded()) << c.name;
        EXPECT_EQ(client.GetResult(), 5) << c.name;
        EXPECT_THAT(log, HasSubstr("| Error connecting to " + c.url + ": ")) << c.name;
    }
}

}  // namespace
