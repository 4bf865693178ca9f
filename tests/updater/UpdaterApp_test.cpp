/*
 * Runs the built updater as a child process against a ScriptedHttpServer and checks its exit
 * status, standard output, standard error, the requests the server received and the files left
 * behind. Most tests are tables of cases, and each case gets a fresh server and a fresh TempFolder
 * used as working folder and HOME, so no request or download from one case reaches the next.
 * UpdateServer supplies product descriptions and, for the download and relaunch tests, the served
 * image and fake install tools. Output is compared after WithoutLogEngineLines removes the log
 * engine's own lines.
 */
#include <Poco/Net/ServerSocket.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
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
using Testing::ScriptedResponse;
using Testing::TempFolder;
using Testing::UpdaterProcess;
using Testing::UpdateServer;

// The exact text expected on standard output whenever the command line has no usable SKU; the
// --help output starts with it too.
const std::string kUsage =
    "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]\n"
    "Example: updater --product-sku myproduct -- \"/Application/Norvane/My Product.app\" myarg1 "
    "myarg2\n";

// The output without the log engine's own start and stop lines.
std::string WithoutLogEngineLines(const std::string& output)
{
    // rfind(prefix, 0) == 0 is a starts-with test, so a line is dropped only when it begins with
    // one of the three prefixes. Every kept line gets a newline, even a last line that had none:
    // "a" gives "a\n".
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
    // Port 0 lets the system pick a free port; the socket is closed when the function returns, so
    // a connection to that address is expected to be refused.
    Poco::Net::ServerSocket closed(0);
    return "127.0.0.1:" + std::to_string(closed.address().port());
}

std::string RequestPath(const std::string& sku)
{
    // The request the updater makes for a SKU; the tests compare received URIs with it, e.g. SKU
    // "B" gives /api/resources/soft/B/mac/latest.
    return "/api/resources/soft/" + sku + "/mac/latest";
}

UpdaterProcess::Result RunUpdater(std::vector<std::string> arguments, const TempFolder& folder)
{
    // The program path becomes the first argument, so callers pass only the options.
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
            // "ADDR" is replaced in place by this case's server address; each argument is quoted
            // in the trace so empty ones stay visible.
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
        // Status 1 is expected on both paths: after usage, and after the server, which knows no
        // product, answers the single request.
        EXPECT_EQ(result.mExitCode, 1) << result.mErrors;
        const std::vector<Testing::ReceivedRequest> requests = server.GetRequests();
        if (k.mUsage)
        {
            EXPECT_EQ(WithoutLogEngineLines(result.mOutput), kUsage);
            EXPECT_TRUE(requests.empty());
        }
        else
        {
            // Past the command line exactly one request is made, and its path shows which SKU the
            // parser kept, e.g. the last of two --product-sku options.
            EXPECT_THAT(result.mOutput, Not(HasSubstr("Usage:")));
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].mUri, RequestPath(k.mSku));
            // Only --log-level makes the engine's messages appear; without it nothing but the log
            // engine's own lines may be printed.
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
// downloaded, with one line on standard error that names the cause and nothing on standard
// output. "ADDR" in a line stands for the server's address.
TEST(UpdaterCommandLine, ExitsWithStatusOneAndTheReasonWhenTheUpdateCannotStart)
{
    // Used only for kSku and description texts here: each case queries its own ScriptedHttpServer,
    // and no case reaches a download.
    UpdateServer update;
    const std::string unused = UnusedAddress();
    const std::string path = RequestPath(UpdateServer::kSku);
    // 100,000 characters, to check that the version quoted on standard error is cut to its first
    // 64 followed by "...".
    const std::string longVersion(100000, '7');
    const struct
    {
        const char* mName;
        std::string mServer;
        // Served as JSON unless mStatus says otherwise; none: the server's 404.
        std::optional<std::string> mAnswer;
        // The HTTP status sent with mAnswer; it has no effect when mAnswer is empty.
        int mStatus;
        // Zero where the updater fails before any connection: the refused port and the address
        // that cannot be parsed.
        std::size_t mRequests;
        std::string mLine;
    } cases[] = {
        {"unknown product", "", std::nullopt, 200, 1, "server answered 404 for ADDR" + path},
        {"OS not supported", "", update.Description("2.0", R"("platform_min_version": "999.0")"),
         200, 1, "the latest release of myproduct does not support this system"},
        {"unreachable server", unused, std::nullopt, 200, 0,
         "cannot reach " + unused + path + ": Connection refused"},
        {"unparsable server address", "[bad", std::nullopt, 200, 0,
         "cannot reach [bad" + path + ": invalid URL: Bad URI syntax: unterminated IPv6 address"},
        {"server error", "", std::string("{}"), 500, 1, "server answered 500 for ADDR" + path},
        {"empty answer", "", std::string(), 200, 1,
         "invalid answer from ADDR" + path + ": expected value"},
        {"HTML instead of JSON", "", std::string("<html><body>Login</body></html>"), 200, 1,
         "invalid answer from ADDR" + path + ": expected value"},
        {"malformed JSON", "", std::string("{\"total\": 1, 2}"), 200, 1,
         "invalid answer from ADDR" + path + ": expected key string"},
        {"no product in it", "", std::string(R"({"total": 0, "resources": []})"), 200, 1,
         "invalid answer for myproduct: no single product description in it"},
        {"description without a version", "",
         std::string(R"({"total": 1, "resources": [{"product_sku": "myproduct"}]})"), 200, 1,
         "invalid answer for myproduct: invalid product description: No such node (name)"},
        {"letters for a version", "", update.Description("abc"), 200, 1,
         "the server's latest version \"abc\" of myproduct is not a version this updater "
         "accepts"},
        {"pre-release version", "", update.Description("2.0.0-beta"), 200, 1,
         "the server's latest version \"2.0.0-beta\" of myproduct is not a version this updater "
         "accepts"},
        {"version past 16 bits", "", update.Description("99999999999999999999.0.0"), 200, 1,
         "the server's latest version \"99999999999999999999.0.0\" of myproduct is not a "
         "version this updater accepts"},
        // Cut to 64 characters, so that an answer cannot flood the terminal.
        {"100,000-character version", "", update.Description(longVersion), 200, 1,
         "the server's latest version \"" + longVersion.substr(0, 64) +
             "...\" of myproduct is not a version this updater accepts"},
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE(k.mName);
        ScriptedHttpServer server;
        // Without an answer no fallback is set, so every request gets the server's 404.
        if (k.mAnswer)
        {
            ScriptedResponse answer = UpdateServer::Json(*k.mAnswer);
            answer.mStatus = k.mStatus;
            server.SetFallback(answer);
        }
        TempFolder folder;
        // An empty mServer means this case's own server; otherwise the case's fixed address is
        // used unchanged.
        const UpdaterProcess::Result result =
            RunUpdater({"--product-sku", UpdateServer::kSku, "--server",
                        k.mServer.empty() ? server.GetAddress() : k.mServer},
                       folder);
        std::string line = k.mLine;
        // Only the first "ADDR" is replaced, which is enough since each expected line holds at
        // most one.
        const std::size_t address = line.find("ADDR");
        if (address != std::string::npos)
        {
            line.replace(address, 4, server.GetAddress());
        }
        EXPECT_FALSE(result.mTimedOut);
        EXPECT_EQ(result.mExitCode, 1) << result.mErrors;
        // Standard error must be exactly one line with the "updater: " prefix and nothing else.
        EXPECT_EQ(result.mErrors, "updater: " + line + "\n");
        EXPECT_EQ(WithoutLogEngineLines(result.mOutput), "");
        EXPECT_EQ(server.GetRequests().size(), k.mRequests);
        // The Downloads folder of HOME, which is this case's folder: no image may appear there
        // when the update cannot start.
        EXPECT_FALSE(boost::filesystem::exists(folder.Path() / "Downloads" / "Product.dmg"));
    }
}

// The options that answer at once, before any SKU is needed, and the words that are ignored.
TEST(UpdaterCommandLine, HelpVersionAndIgnoredWords)
{
    const struct
    {
        std::vector<std::string> mArguments;
        // The expected exit status: 0 for --version and --help, 1 where the run ends in usage.
        int mStatus;
        // The start of standard output (after the log engine's lines) and all of standard error.
        std::string mOutput;
        std::string mErrors;
    } cases[] = {
        {{"--version"}, 0, "Updater 1.1.5.865\n", ""},
        {{"--product-sku", "X", "--version"}, 0, "Updater 1.1.5.865\n", ""},
        {{"--help"}, 0, kUsage + "Options:\n  --product-sku SKU ", ""},
        // After "--" it is the product's word.
        {{"--", "--help"}, 1, kUsage, ""},
        {{"--sever", "ADDR"},
         1,
         kUsage,
         "updater: ignoring unknown option \"--sever\"\nupdater: ignoring \"ADDR\"\n"},
        {{"--product-sku", "X", "--log-level", "--", "/bin/true"},
         1,
         kUsage,
         "updater: --log-level needs a level before \"--\"\n"},
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE(::testing::PrintToString(k.mArguments));
        TempFolder folder;
        const UpdaterProcess::Result result = RunUpdater(k.mArguments, folder);
        EXPECT_FALSE(result.mTimedOut);
        EXPECT_EQ(result.mExitCode, k.mStatus);
        // Only the start of the output is compared, since --help continues with a list of options
        // checked separately below.
        EXPECT_EQ(WithoutLogEngineLines(result.mOutput).rfind(k.mOutput, 0), 0u) << result.mOutput;
        EXPECT_EQ(result.mErrors, k.mErrors);
    }
    TempFolder folder;
    // A second run only for --help, whose whole text must name every option below.
    const std::string help = WithoutLogEngineLines(RunUpdater({"--help"}, folder).mOutput);
    for (const char* option : {"--server HOST[:PORT]", "--log-level LEVEL", "--version"})
    {
        EXPECT_THAT(help, HasSubstr(option));
    }
}

// The installer's URL answers 404: the download-error path ("Update failed.", the window
// closes, status 0 as after any failed update), with the HTTP status on standard error and no
// file left in the download folder.
TEST(UpdaterDownload, AnInstallerUrlAnswering404FailsWithoutLeavingAFile)
{
    UpdateServer update;
    ScriptedResponse missing;
    missing.mStatus = 404;
    missing.mBody = "not here";
    // The description is queued first, then the 404 for the image; any later request gets the
    // description again from the fallback.
    update.mServer.Enqueue(UpdateServer::Json(update.Description()));
    update.mServer.Enqueue(missing);
    update.mServer.SetFallback(UpdateServer::Json(update.Description()));
    TempFolder folder;
    // HOME is the UpdateServer's home, so DownloadedImage() points at the file the download would
    // write; --log-level info makes the "Download failed" line appear.
    UpdaterProcess process({UPDATER_PATH, "--product-sku", UpdateServer::kSku, "--server",
                            update.mServer.GetAddress(), "--log-level", "info"},
                           folder.Path().string(), {{"HOME", update.Home().string()}});
    const UpdaterProcess::Result result = process.Wait();

    EXPECT_FALSE(result.mTimedOut);
    // A failed download still ends with status 0, unlike an update that cannot start.
    EXPECT_EQ(result.mExitCode, 0) << result.mErrors;
    EXPECT_EQ(result.mErrors, "updater: server answered 404 for " + update.mServer.GetBaseUrl() +
                                  "/files/Product.dmg\n");
    EXPECT_THAT(result.mOutput, HasSubstr("| Download failed: server answered 404 for "));
    EXPECT_THAT(result.mOutput, Not(HasSubstr("Download complete")));
    EXPECT_FALSE(boost::filesystem::exists(update.DownloadedImage()));
    // One image request: the 404 is not retried.
    EXPECT_EQ(update.ImageRequests(), 1);
}

// With --log-level the first logged line gives the wall-clock time at which the counter was 0.
TEST(UpdaterCommandLine, TheLogStartsWithTheWallClockTime)
{
    ScriptedHttpServer server;
    TempFolder folder;
    // The server knows no product, so the run ends after one request; only the first logged line
    // matters here.
    const UpdaterProcess::Result result = RunUpdater(
        {"--product-sku", "X", "--server", server.GetAddress(), "--log-level", "error"}, folder);
    const std::size_t first = result.mOutput.find("[LOG] ");
    ASSERT_NE(first, std::string::npos) << result.mOutput;
    // If the line has no newline, find returns npos, the length becomes huge and substr stops at
    // the end of the output.
    const std::string line = result.mOutput.substr(first, result.mOutput.find('\n', first) - first);
    // The time has milliseconds and a signed hours:minutes offset, e.g. "Start time
    // 2024-05-01T10:20:30.123+02:00".
    EXPECT_THAT(line,
                testing::MatchesRegex(R"(\[LOG\] [0-9]+ +\| 0x[0-9a-f]+ +\| update_manager +\| )"
                                      R"(notice \| Start time )"
                                      R"(20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:)"
                                      R"([0-6][0-9]\.[0-9][0-9][0-9][+-][0-9][0-9]:[0-9][0-9])"))
        << line;
}

// A whole update run by the program: download, silent installation through the fake helper,
// then the process is replaced by the product, which receives exactly the arguments given.
TEST(UpdaterRelaunch, TheProductReplacesTheUpdaterWithTheArgumentsAsGiven)
{
    UpdateServer update;
    // Queues the description, then the image, with the description as fallback.
    update.ServeUpdate();
    update.mTools.StartHelper("ok");
    TempFolder folder;
    // Passed as RECORD_ARGV_FILE; the recording program writes its pid on the first line, then
    // each argument in brackets, one per line.
    const std::string record = (folder.Path() / "argv").string();
    // The first element is the program itself; a space, an empty string and quotes check that
    // every argument arrives unsplit and unchanged.
    const std::vector<std::string> relaunch = {RECORD_ARGV_PATH, "a b", "plain", "", "\"quoted\""};
    std::vector<std::string> arguments = {FAKE_TOOLS_UPDATER_PATH,     "--product-sku",
                                          UpdateServer::kSku,          "--server",
                                          update.mServer.GetAddress(), "--"};
    arguments.insert(arguments.end(), relaunch.begin(), relaunch.end());

    // UPDATER_TEST_TOOLS is the folder holding the fixture's fake diskimage tool;
    // UPDATER_TEST_SERVICES is the service folder passed to the fake helper.
    UpdaterProcess process(
        arguments, folder.Path().string(),
        {{"HOME", update.Home().string()},
         {"UPDATER_TEST_TOOLS",
          boost::filesystem::path(update.mTools.Path("diskimage")).parent_path().string()},
         {"UPDATER_TEST_SERVICES", IPC::ServicePath::ServiceFolder(true)},
         {"RECORD_ARGV_FILE", record}});
    // Taken before Wait: the recorded pid must equal it, which shows the product replaced the
    // updater's process instead of running as a new child.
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
    // One request to the fake helper means one installation; afterwards the downloaded image must
    // be gone.
    EXPECT_EQ(update.mTools.HelperRequests().size(), 1u);
    EXPECT_FALSE(boost::filesystem::exists(update.DownloadedImage()));
}

// The product is updated but the program to relaunch is missing: status 1, as for any failed
// relaunch, and a line that names the program.
TEST(UpdaterRelaunch, AMissingProgramIsNamed)
{
    UpdateServer update;
    update.ServeUpdate();
    update.mTools.StartHelper("ok");
    TempFolder folder;
    // A path inside the empty temp folder, with spaces, so the quoted name on standard error is
    // checked as given.
    const std::string missing = (folder.Path() / "no such product").string();
    UpdaterProcess process(
        {FAKE_TOOLS_UPDATER_PATH, "--product-sku", UpdateServer::kSku, "--server",
         update.mServer.GetAddress(), "--", missing, "--hello"},
        folder.Path().string(),
        {{"HOME", update.Home().string()},
         {"UPDATER_TEST_TOOLS",
          boost::filesystem::path(update.mTools.Path("diskimage")).parent_path().string()},
         {"UPDATER_TEST_SERVICES", IPC::ServicePath::ServiceFolder(true)}});
    const UpdaterProcess::Result result = process.Wait();

    ASSERT_FALSE(result.mTimedOut) << result.mOutput;
    EXPECT_EQ(result.mExitCode, 1) << result.mOutput;
    // The message quotes the path and ends with the system's error text for the failed start.
    EXPECT_EQ(result.mErrors, "updater: the product is updated, but \"" + missing +
                                  "\" cannot be started: No such file or directory\n");
    // The helper was still asked once: installation finished before the relaunch failed.
    EXPECT_EQ(update.mTools.HelperRequests().size(), 1u);
}

}  // namespace
}  // namespace Norvane::Updater
