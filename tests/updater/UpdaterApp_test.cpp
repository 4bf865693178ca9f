#include <Poco/Net/ServerSocket.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "interprocess/src/linux/IPCServicePath.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempFolder.h"
#include "support/UpdaterProcess.h"
#include "updater/UpdateServer.h"

namespace Norvane::Updater
{
namespace
{

using testing::HasSubstr;
using testing::Not;
using Testing::ScriptedHttpServer;
using Testing::TempFolder;
using Testing::UpdaterProcess;
using Testing::UpdateServer;

const std::string kUsage =
    "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]\n"
    "Example: updater --product-sku myproduct -- \"/Application/Norvane/My Product.app\" myarg1 "
    "myarg2\n";

// The output without the log engine's own start and stop lines.
std::string WithoutLogEngineLines(const std::string& output)
{
    std::istringstream lines(output);
    std::string kept;
    for (std::string line; std::getline(lines, line);)
    {
        if (line.rfind("#### Log engine", 0) != 0 && line.rfind("LOG - ", 0) != 0 &&
            line.rfind("LOG FLUSH", 0) != 0)
        {
            kept += line + "\n";
        }
    }
    return kept;
}

std::string UnusedAddress()
{
    Poco::Net::ServerSocket closed(0);
    return "127.0.0.1:" + std::to_string(closed.address().port());
}

std::string RequestPath(const std::string& sku)
{
    return "/api/resources/soft/" + sku + "/mac/latest";
}

UpdaterProcess::Result RunUpdater(std::vector<std::string> arguments, const TempFolder& folder)
{
    arguments.insert(arguments.begin(), UPDATER_PATH);
    UpdaterProcess process(arguments, folder.Path().string(), {{"HOME", folder.Path().string()}});
    return process.Wait();
}

// Every run gets a server that knows no product, so that a run past the command line asks it
// once and ends with status 1 without a window. "ADDR" stands for the server's address.
TEST(UpdaterCommandLine, UsageOrTheSkuAsked)
{
    const struct
    {
        std::vector<std::string> mArguments;
        bool mUsage;
        // The SKU asked for when there is no usage.
        std::string mSku;
        // Whether the engine's messages are logged.
        bool mLogged;
    } cases[] = {
        {{}, true, "", false},
        {{"--product-sku"}, true, "", false},
        {{"--product-sku", ""}, true, "", false},
        {{"--server", "ADDR", "--product-sku"}, true, "", false},
        // After "--" options are relaunch arguments.
        {{"--server", "ADDR", "--", "--product-sku", "X"}, true, "", false},
        // A value is taken whatever it looks like.
        {{"--product-sku", "--server", "--server", "ADDR"}, false, "--server", false},
        // A trailing "--server" keeps the server given before.
        {{"--product-sku", "X", "--server", "ADDR", "--server"}, false, "X", false},
        {{"--product-sku", "A", "--product-sku", "B", "--server", "ADDR"}, false, "B", false},
        {{"--verbose", "--product-sku", "X", "stray", "--server", "ADDR", "--", "/bin/true"},
         false,
         "X",
         false},
        {{"--product-sku", "Product-SKU", "--server", "ADDR"}, false, "Product-SKU", false},
        // The diagnostic option.
        {{"--product-sku", "X", "--log-level", "info", "--server", "ADDR"}, false, "X", true},
        {{"--product-sku", "X", "--server", "ADDR", "--log-level", "loud"}, true, "", false},
        {{"--product-sku", "X", "--server", "ADDR", "--log-level"}, true, "", false},
    };
    for (const auto& k : cases)
    {
        ScriptedHttpServer server;
        std::vector<std::string> arguments = k.mArguments;
        std::string shown;
        for (std::string& argument : arguments)
        {
            if (argument == "ADDR")
            {
                argument = server.GetAddress();
            }
            shown += " '" + argument + "'";
        }
        SCOPED_TRACE("updater" + shown);
        TempFolder folder;
        const UpdaterProcess::Result result = RunUpdater(arguments, folder);

        EXPECT_FALSE(result.mTimedOut);
        EXPECT_EQ(result.mExitCode, 1) << result.mErrors;
        const std::vector<Testing::ReceivedRequest> requests = server.GetRequests();
        if (k.mUsage)
        {
            EXPECT_EQ(WithoutLogEngineLines(result.mOutput), kUsage);
            EXPECT_TRUE(requests.empty());
        }
        else
        {
            EXPECT_THAT(result.mOutput, Not(HasSubstr("Usage:")));
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].mUri, RequestPath(k.mSku));
            if (k.mLogged)
            {
                EXPECT_THAT(result.mOutput,
                            HasSubstr("| info   |  Getting descriptions for all products"));
            }
            else
            {
                EXPECT_EQ(WithoutLogEngineLines(result.mOutput), "");
            }
        }
    }
}

// A product that cannot be updated ends the run with status 1 before anything is shown or
// downloaded, and without a word.
TEST(UpdaterCommandLine, ExitsWithStatusOneWhenTheUpdateCannotStart)
{
    UpdateServer update;
    const struct
    {
        const char* mName;
        std::string mServer;
        std::string mAnswer;
        std::size_t mRequests;
    } cases[] = {
        {"unknown product", "", "", 1},
        {"OS not supported", "", update.Description("2.0", R"("platform_min_version": "999.0")"),
         1},
        {"unreachable server", UnusedAddress(), "", 0},
        {"unparsable server address", "[bad", "", 0},
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE(k.mName);
        ScriptedHttpServer server;
        if (!k.mAnswer.empty())
        {
            server.SetFallback(UpdateServer::Json(k.mAnswer));
        }
        TempFolder folder;
        const UpdaterProcess::Result result =
            RunUpdater({"--product-sku", UpdateServer::kSku, "--server",
                        k.mServer.empty() ? server.GetAddress() : k.mServer},
                       folder);
        EXPECT_FALSE(result.mTimedOut);
        EXPECT_EQ(result.mExitCode, 1) << result.mErrors;
        EXPECT_EQ(WithoutLogEngineLines(result.mOutput), "");
        EXPECT_EQ(server.GetRequests().size(), k.mRequests);
        EXPECT_FALSE(boost::filesystem::exists(folder.Path() / "Downloads" / "Product.dmg"));
    }
}

// A whole update run by the program: download, silent installation through the fake helper,
// then the process is replaced by the product, which receives exactly the arguments given.
TEST(UpdaterRelaunch, TheProductReplacesTheUpdaterWithTheArgumentsAsGiven)
{
    UpdateServer update;
    update.ServeUpdate();
    update.mTools.StartHelper("ok");
    TempFolder folder;
    const std::string record = (folder.Path() / "argv").string();
    const std::vector<std::string> relaunch = {RECORD_ARGV_PATH, "a b", "plain", "", "\"quoted\""};
    std::vector<std::string> arguments = {FAKE_TOOLS_UPDATER_PATH,     "--product-sku",
                                          UpdateServer::kSku,          "--server",
                                          update.mServer.GetAddress(), "--"};
    arguments.insert(arguments.end(), relaunch.begin(), relaunch.end());

    UpdaterProcess process(
        arguments, folder.Path().string(),
        {{"HOME", update.Home().string()},
         {"UPDATER_TEST_TOOLS",
          boost::filesystem::path(update.mTools.Path("diskimage")).parent_path().string()},
         {"UPDATER_TEST_SERVICES", IPC::ServicePath::ServiceFolder(true)},
         {"RECORD_ARGV_FILE", record}});
    const pid_t pid = process.Pid();
    ASSERT_GT(pid, 0);
    const UpdaterProcess::Result result = process.Wait();

    ASSERT_FALSE(result.mTimedOut) << result.mOutput;
    EXPECT_EQ(result.mExitCode, 0) << result.mOutput << result.mErrors;
    std::string expected = "pid " + std::to_string(pid) + "\n";
    for (const std::string& argument : relaunch)
    {
        expected += "[" + argument + "]\n";
    }
    EXPECT_EQ(Testing::ReadFile(record), expected);
    EXPECT_EQ(update.mTools.HelperRequests().size(), 1u);
    EXPECT_FALSE(boost::filesystem::exists(update.DownloadedImage()));
}

}  // namespace
}  // namespace Norvane::Updater
