/*
 * Tests the DownloaderBackgrounder against a scripted local HTTP server. Each test queues one or
 * more responses and hands the downloader an order naming the URL, target file, MD5 checksum and
 * starting position. It then polls the status until the worker has stopped. Resetting the
 * downloader joins its worker, so tests reset it before stopping the log capture or checking the
 * wake signal, to be sure every log line and callback has happened. The cases cover verification,
 * resuming from bytes on disk, stopping, failed writes, setup errors, URL schemes, directory
 * targets and destruction during a transfer.
 */
#include "updatemanager/src/resources/Downloader.h"

#include <Poco/MD5Engine.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>
#include <functional>
#include <memory>
#include <thread>

#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempFolder.h"

namespace Norvane::UpdateManager
{
namespace
{

namespace fs = boost::filesystem;
using Testing::ScriptedHttpServer;
using Testing::ScriptedResponse;
using Downloader = DownloaderBackgrounder;

// Lower-case hex MD5 via Poco; the upper-case variant of the same digest is refused in
// VerificationOutcomes.
std::string Md5(const std::string& data)
{
    Poco::MD5Engine engine;
    engine.update(data);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

std::string Body(std::size_t size)
{
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
    {
        // Deterministic letters. The i / 251 term shifts the 26-letter cycle every 251 bytes, so
        // the body does not simply repeat every 26 bytes: i = 0 gives 'a' and i = 251 gives 'q'.
        body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    return body;
}

class DownloaderTest : public testing::Test
{
protected:
    void SetUp() override { mFile = mDir / "Product.dmg"; }

    std::unique_ptr<Downloader> MakeDownloader()
    {
        // The name "soft/product" appears in the worker's start and exit log lines; the client
        // gets a 2-second timeout.
        return std::make_unique<Downloader>("soft/product",
                                            std::make_unique<HttpClient>(Poco::Timespan(2, 0)));
    }

    Downloader::Data Order(const std::string& checksum, std::int64_t startingPosition = 0) const
    {
        Downloader::Data order;
        order.mUrl = mServer.GetBaseUrl() + "/files/Product.dmg";
        order.mFile = mFile.string();
        order.mChecksum = checksum;
        // Fixed at 20000, the body size most tests serve.
        order.mExpectedSize = 20000;
        order.mStartingPosition = startingPosition;
        return order;
    }

    // Waits until the downloader has left idle and running.
    static std::uint32_t WaitForEnd(Downloader& downloader)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!downloader.HasStopped() && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Returns whatever status holds at the deadline, so a hang shows up as a mismatch against
        // the expected status rather than as a stuck test.
        return downloader.mStatus;
    }

    // Waits until the transfer runs; false when it did not start within 20 s.
    static bool WaitForRunning(Downloader& downloader)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Polls every millisecond so that a stop can be requested while the delayed first response
        // is still arriving.
        while (downloader.mStatus != Downloader::kDownloadRunning)
        {
            if (std::chrono::steady_clock::now() >= deadline)
            {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    std::string FileContent() const { return Testing::ReadFile(mFile); }

    void WriteFile(const std::string& content) const
    {
        // Truncates first, so bytes left by an earlier case never lengthen the file.
        fs::ofstream out(mFile, std::ios::binary | std::ios::trunc);
        out << content;
    }

    ScriptedHttpServer mServer;
    Testing::TempFolder mFolder{"downloader-test"};
    // A reference into mFolder, which is declared first and therefore already built when this is
    // bound.
    const fs::path& mDir = mFolder.Path();
    fs::path mFile;
};

TEST_F(DownloaderTest, FullDownloadIsVerifiedAndLogged)
{
    const std::string body = Body(20000);
    ScriptedResponse response;
    response.mBody = body;
    mServer.Enqueue(response);
    Testing::LogCapture capture({"download"});
    auto downloader = MakeDownloader();
    Downloader::Data order = Order(Md5(body));
    // The credentials must appear masked as *** in the start line and never in plain text anywhere
    // in the log.
    order.mUrl = "http://user:secret@" + mServer.GetAddress() + "/files/Product.dmg";
    downloader->StartDownload(order);
    const std::uint32_t status = WaitForEnd(*downloader);
    // Read before reset(), which destroys the downloader.
    const std::string checksum = downloader->mComputedChecksum;
    const double progress = downloader->mProgress;
    downloader.reset();
    // Stopped after reset(), so the worker's exit line is already captured.
    const std::string log = capture.Stop();
    EXPECT_EQ(status, Downloader::kDownloadComplete);
    EXPECT_EQ(checksum, Md5(body));
    EXPECT_DOUBLE_EQ(progress, 1.0);
    EXPECT_EQ(FileContent(), body);
    const std::string quoted = "\"" + mFile.string() + "\"";
    EXPECT_NE(log.find("| info   | HttpDownload Start http://user:***@" + mServer.GetAddress() +
                       "/files/Product.dmg -> " + quoted +
                       " (expected size: 20000, checksum: " + Md5(body) + "\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("secret"), std::string::npos);
    EXPECT_NE(log.find("| info   | Download complete (" + quoted + ")\n"), std::string::npos);
    EXPECT_NE(
        log.find("| debug  | Checksum : '" + Md5(body) + "'. Expected: '" + Md5(body) + "'\n"),
        std::string::npos);
    EXPECT_NE(log.find("ActiveDownloader Start Threadsoft/product"), std::string::npos);
    EXPECT_NE(log.find("ActiveDownloader Exit Threadsoft/product"), std::string::npos);
}

TEST_F(DownloaderTest, VerificationOutcomes)
{
    const std::string body = Body(20000);
    struct Case
    {
        const char* name;
        bool sendLength;
        std::int64_t closeAfter;
        std::string checksum;
        std::uint32_t expected;
        std::vector<std::string> logged;
    };
    const std::string file = mFile.string();
    std::string upper = Md5(body);
    // Same digest in upper case: the comparison is case-sensitive and the download is marked
    // failed.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const Case cases[] = {
        // Closed normally before the announced length: stopped, to be resumed, never verified.
        {"closed early",
         true,
         5000,
         Md5(body),
         Downloader::kDownloadStopped,
         {"| Download stopped at 5000 of 20000 bytes (\"" + file + "\")"}},
        {"upper-case checksum",
         true,
         -1,
         upper,
         Downloader::kDownloadFailed,
         {"Bad checksum for " + file}},
        // Without Content-Length no body is read: the file stays empty.
        {"no length, matching checksum",
         false,
         -1,
         Md5(""),
         Downloader::kDownloadComplete,
         {"| error  | Invalid expected size for " + file + " (-1)"}},
        {"no length, no checksum",
         false,
         -1,
         "",
         Downloader::kDownloadFailed,
         {"Invalid expected size for " + file,
          "| error  | No expected checksum for " + file + ". Can't verify download."}},
        {"right size, no checksum",
         true,
         -1,
         "",
         Downloader::kDownloadFailed,
         {"| error  | No expected checksum for " + file + ". Can't verify download."}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Removed each time so every case starts from an empty target at position 0.
        fs::remove(mFile);
        ScriptedResponse response;
        response.mBody = body;
        response.mSendContentLength = c.sendLength;
        // -1 lets the server send the whole body; 5000 closes the connection after that many
        // bytes.
        response.mCloseAfter = c.closeAfter;
        mServer.Enqueue(response);
        Testing::LogCapture capture({"download"});
        auto downloader = MakeDownloader();
        downloader->StartDownload(Order(c.checksum));
        const std::uint32_t status = WaitForEnd(*downloader);
        // The worker is joined before the log is read.
        downloader.reset();
        const std::string log = capture.Stop();
        EXPECT_EQ(status, c.expected) << log;
        for (const std::string& text : c.logged)
        {
            EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
        }
    }
}

TEST_F(DownloaderTest, ResumesFromTheBytesOnDiskOrStartsOver)
{
    const std::string body = Body(20000);
    struct Case
    {
        const char* name;
        std::size_t onDisk;
        std::int64_t startingPosition;
        int status;  // the server's answer
        std::string range;
        // The bytes on disk differ from the file's first bytes.
        bool damagedOnDisk = false;
        std::uint32_t expected = Downloader::kDownloadComplete;
    };
    // The first three cases end complete: with exactly 1000 bytes on disk and start 1000, a Range
    // is sent and a 206 appends the rest. With 999 bytes on disk no Range is sent and the whole
    // body comes with a 200. A 200 answering a Range request replaces the file with the full body.
    const Case cases[] = {
        {"exact offset", 1000, 1000, 206, "bytes=1000-"},
        {"size differs", 999, 1000, 200, "<absent>"},
        {"server ignores the range", 1000, 1000, 200, "bytes=1000-"},
        // The bytes on disk are hashed, not assumed to be the server's.
        {"damaged bytes on disk", 1000, 1000, 206, "bytes=1000-", true,
         Downloader::kDownloadFailed},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string onDisk = body.substr(0, c.onDisk);
        if (c.damagedOnDisk)
        {
            // Inverts one byte, so the disk prefix still has the right length but different
            // content.
            onDisk[500] = static_cast<char>(~onDisk[500]);
        }
        WriteFile(onDisk);
        ScriptedResponse response;
        response.mStatus = c.status;
        // A 206 carries only bytes 1000 onward, with a Content-Range naming the full 20000.
        if (c.status == 206)
        {
            response.mBody = body.substr(1000);
            response.mHeaders = {{"Content-Range", "bytes 1000-19999/20000"}};
        }
        else
        {
            response.mBody = body;
        }
        mServer.Enqueue(response);
        // Counted before the download so that the check below sees exactly one new request per
        // case.
        const std::size_t before = mServer.GetRequests().size();
        auto downloader = MakeDownloader();
        downloader->StartDownload(Order(Md5(body), c.startingPosition));
        EXPECT_EQ(WaitForEnd(*downloader), c.expected);
        downloader.reset();
        const auto requests = mServer.GetRequests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().Header("Range"), c.range);
        // A damaged prefix is kept and the rest appended, which is why the checksum over the whole
        // file fails.
        EXPECT_EQ(FileContent(), c.damagedOnDisk ? onDisk + body.substr(1000) : body);
    }
}

TEST_F(DownloaderTest, AFileChangedAfterItsVerificationIsNoLongerTheVerifiedOne)
{
    const std::string body = Body(20000);
    struct Case
    {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"unchanged", [] {}},
        {"one byte flipped in place",
         [this]
         {
             // Opened for both input and output so the file is not truncated and only byte 100
             // changes.
             fs::fstream out(mFile, std::ios::binary | std::ios::in | std::ios::out);
             out.seekp(100);
             out.put('#');
         }},
        {"rewritten with the same bytes", [this, &body] { WriteFile(body); }},
        {"replaced by another file",
         [this, &body]
         {
             const fs::path other = mDir / "other";
             // Same content at the same path, but written as a different file and renamed over the
             // target.
             fs::ofstream(other, std::ios::binary) << body;
             fs::rename(other, mFile);
         }},
        {"removed", [this] { fs::remove(mFile); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove(mFile);
        ScriptedResponse response;
        response.mBody = body;
        mServer.Enqueue(response);
        auto downloader = MakeDownloader();
        downloader->StartDownload(Order(Md5(body)));
        ASSERT_EQ(WaitForEnd(*downloader), Downloader::kDownloadComplete);
        c.change();
        // Only the untouched file counts as the verified one. Rewriting it with identical bytes is
        // already reported as a change.
        EXPECT_EQ(downloader->IsVerifiedFileUnchanged(), std::string(c.name) == "unchanged");
    }
}

TEST_F(DownloaderTest, StopAfterAChunkKeepsThePartialFile)
{
    ScriptedResponse response;
    response.mBody = Body(100000);
    // The delay keeps the transfer open long enough for the stop to land after the first chunk.
    response.mDelay = std::chrono::milliseconds(300);
    mServer.Enqueue(response);
    Testing::LogCapture capture({"download"});
    auto downloader = MakeDownloader();
    downloader->StartDownload(Order(Md5(response.mBody)));
    ASSERT_TRUE(WaitForRunning(*downloader));
    downloader->StopDownload(false);
    // A repeated stop within one transfer must not linger and stop the next order.
    downloader->StopDownload(false);  // a second request in the same transfer
    EXPECT_EQ(WaitForEnd(*downloader), Downloader::kDownloadStopped);
    downloader->StopDownload(true);
    // Exactly one chunk of kChunkSize bytes was written before the stop took effect.
    EXPECT_EQ(fs::file_size(mFile), HttpClient::kChunkSize);
    EXPECT_EQ(FileContent(), response.mBody.substr(0, HttpClient::kChunkSize));

    // Both requests were used up: the next order runs to its end.
    const std::string rest = response.mBody.substr(HttpClient::kChunkSize);
    ScriptedResponse second;
    second.mStatus = 206;
    second.mBody = rest;
    second.mHeaders = {{"Content-Range", "bytes 8192-99999/100000"}};
    mServer.Enqueue(second);
    // Resumes from the kept chunk; the Content-Range above starts at 8192, the size the log
    // reports for the stopped transfer.
    downloader->StartDownload(Order(Md5(response.mBody), HttpClient::kChunkSize));
    EXPECT_EQ(WaitForEnd(*downloader), Downloader::kDownloadComplete);
    downloader.reset();
    const std::string log = capture.Stop();
    EXPECT_EQ(FileContent(), response.mBody);
    const std::size_t stopped = log.find("Download stopped at 8192 of 100000 bytes (");
    ASSERT_NE(stopped, std::string::npos) << log;
    // The stopped transfer was neither called complete nor verified: both lines follow the
    // second start.
    const std::size_t secondStart = log.find("HttpDownload Start ", stopped);
    ASSERT_NE(secondStart, std::string::npos) << log;
    EXPECT_GT(log.find("Download complete ("), secondStart);
    EXPECT_GT(log.find("Checksum : '"), secondStart);
}

// A file that takes no more bytes (here past the process's file size limit, as a full disk
// refuses them) ends the transfer there: failed, with the reason logged and nothing verified.
TEST_F(DownloaderTest, AFailedWriteEndsTheTransferAsFailed)
{
    const rlim_t limit = 65536;
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // Skipped when the hard limit would not allow raising the soft limit to 65536.
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max < limit)
    {
        GTEST_SKIP() << "the file size limit is already below " << limit;
    }
    ScriptedResponse response;
    response.mBody = Body(400000);
    mServer.Enqueue(response);
    Testing::LogCapture capture({"download"});
    auto downloader = MakeDownloader();
    // Past the limit a write fails with EFBIG instead of raising SIGXFSZ.
    struct sigaction ignore
    {
    };
    // Ignored before the limit is lowered, so the first refused write cannot end the test process.
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous
    {
    };
    ::sigaction(SIGXFSZ, &ignore, &previous);
    rlimit limited = before;
    limited.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &limited);
    downloader->StartDownload(Order(Md5(response.mBody)));
    const std::uint32_t status = WaitForEnd(*downloader);
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    downloader.reset();
    const std::string log = capture.Stop();

    EXPECT_EQ(status, Downloader::kDownloadFailed);
    // The 400000-byte body was cut off at the 65536-byte limit.
    EXPECT_LE(fs::file_size(mFile), limit);
    EXPECT_NE(log.find("| error  | Cannot write \"" + mFile.string() + "\": File too large\n"),
              std::string::npos)
        << log;
    // The transfer ended at the failed write: the short file was neither measured nor checked.
    EXPECT_EQ(log.find("Checksum : '"), std::string::npos) << log;
    EXPECT_EQ(log.find("The size of "), std::string::npos) << log;
}

TEST_F(DownloaderTest, SetupFailuresMapToStoppedOrFailed)
{
    {
        auto downloader = MakeDownloader();
        Downloader::Data order = Order("x");
        // Port 1 refuses the connection, so the transfer cannot start at all.
        order.mUrl = "http://127.0.0.1:1/files/Product.dmg";  // nothing listens there
        downloader->StartDownload(order);
        // A connection failure leaves the order stopped, whereas the 404 below marks it failed.
        EXPECT_EQ(WaitForEnd(*downloader), Downloader::kDownloadStopped);
    }
    {
        ScriptedResponse notFound;
        notFound.mStatus = 404;
        notFound.mBody = "missing";
        mServer.Enqueue(notFound);
        auto downloader = MakeDownloader();
        downloader->StartDownload(Order("x"));
        EXPECT_EQ(WaitForEnd(*downloader), Downloader::kDownloadFailed);
    }
}

// However a job ends, its order's wake is told once, with the final status already in place,
// so that the manager's thread that looks at once finds it.
TEST_F(DownloaderTest, TellsTheWakeWhenAJobEnds)
{
    const std::string body = Body(20000);
    struct Case
    {
        const char* mName;
        int mHttpStatus;  // 0: nothing listens
        std::uint32_t mStatus;
    };
    const Case cases[] = {
        {"complete", 200, Downloader::kDownloadComplete},
        {"failed", 404, Downloader::kDownloadFailed},
        {"stopped", 0, Downloader::kDownloadStopped},
    };
    for (const Case& testCase : cases)
    {
        SCOPED_TRACE(testCase.mName);
        Downloader::Data order = Order(Md5(body));
        if (testCase.mHttpStatus == 0)
        {
            order.mUrl = "http://127.0.0.1:1/files/Product.dmg";
        }
        else
        {
            ScriptedResponse response;
            response.mStatus = testCase.mHttpStatus;
            response.mBody = testCase.mHttpStatus == 200 ? body : "missing";
            mServer.Enqueue(response);
        }
        auto downloader = MakeDownloader();
        std::atomic<int> raised{0};
        std::atomic<std::uint32_t> seen{Downloader::kDownloadIdle};
        // The status itself, not the pointer, which reset() below writes.
        const std::atomic<std::uint32_t>& status = downloader->mStatus;
        // A fresh signal per case, so raised counts only this job's callbacks.
        order.mWake = std::make_shared<WakeSignal>();
        order.mWake->Set(
            [&]
            {
                // Loaded inside the callback, which shows the final status is stored before the
                // wake is told.
                seen = status.load();
                ++raised;
            });
        downloader->StartDownload(order);
        EXPECT_EQ(WaitForEnd(*downloader), testCase.mStatus);
        // Joins the worker: every call it makes is over.
        downloader.reset();
        // Exactly one call, whether the job completed, failed or stopped.
        EXPECT_EQ(raised.load(), 1);
        EXPECT_EQ(seen.load(), testCase.mStatus);
    }
}

TEST_F(DownloaderTest, SchemesOfTheOrder)
{
    const std::string body = Body(3000);
    // An upper-case scheme and a bare host:port are both fetched over HTTP.
    for (const std::string& prefix : {std::string("HTTP://"), std::string("")})
    {
        SCOPED_TRACE(prefix);
        fs::remove(mFile);
        ScriptedResponse response;
        response.mBody = body;
        mServer.Enqueue(response);
        auto downloader = MakeDownloader();
        Downloader::Data order = Order(Md5(body));
        order.mUrl = prefix + mServer.GetAddress() + "/files/Product.dmg";
        downloader->StartDownload(order);
        EXPECT_EQ(WaitForEnd(*downloader), Downloader::kDownloadComplete);
    }

    const std::size_t requests = mServer.GetRequests().size();
    // The ftp scheme is refused whatever its case, and no request reaches the server.
    for (const char* url : {"ftp://example.test/a.dmg", "FtP://example.test/a.dmg"})
    {
        auto downloader = MakeDownloader();
        Downloader::Data order = Order("x");
        order.mUrl = url;
        downloader->StartDownload(order);
        // Destruction runs the queued job and joins the worker before the next order starts.
        downloader.reset();  // runs the queued job
    }
    EXPECT_EQ(mServer.GetRequests().size(), requests);

    // An ftp order leaves the downloader idle and ready: the order queued after it on the same
    // worker is fetched, and the ftp order's file never appears.
    auto downloader = MakeDownloader();
    Downloader::Data ftp = Order("x");
    ftp.mUrl = "ftp://example.test/a.dmg";
    ftp.mFile = (mDir / "ftp.dmg").string();
    // Both orders go to the same downloader; the second is queued behind the refused ftp order.
    downloader->StartDownload(ftp);
    ScriptedResponse response;
    response.mBody = Body(3000);
    mServer.Enqueue(response);
    downloader->StartDownload(Order(Md5(response.mBody)));
    EXPECT_EQ(WaitForEnd(*downloader), Downloader::kDownloadComplete);
    EXPECT_EQ(mServer.GetRequests().size(), requests + 1);
    // The refused order never creates its target file.
    EXPECT_FALSE(fs::exists(mDir / "ftp.dmg"));
}

TEST_F(DownloaderTest, ADirectoryIsNeverTheDownloadTarget)
{
    fs::create_directory(mDir / "sub");
    // Three spellings of a directory: a plain path, one with a trailing slash, and "sub/.."
    // resolving to the folder itself.
    const std::string targets[] = {(mDir / "sub").string(), mDir.string() + "/",
                                   (mDir / "sub" / "..").string()};
    for (const std::string& target : targets)
    {
        SCOPED_TRACE(target);
        Testing::LogCapture capture({"download"});
        auto downloader = MakeDownloader();
        Downloader::Data order = Order("x");
        order.mFile = target;
        downloader->StartDownload(order);
        const std::uint32_t status = WaitForEnd(*downloader);
        downloader.reset();
        // Each target is refused with an error and left a directory.
        EXPECT_NE(capture.Stop().find("| error  | Can't download "), std::string::npos);
        EXPECT_EQ(status, Downloader::kDownloadFailed);
        EXPECT_TRUE(fs::is_directory(mDir / "sub"));
    }
    // Refused before any request is sent.
    EXPECT_TRUE(mServer.GetRequests().empty());
}

TEST_F(DownloaderTest, DestructionWaitsForTheRunningTransfer)
{
    ScriptedResponse response;
    response.mBody = Body(100000);
    response.mDelay = std::chrono::milliseconds(300);
    mServer.Enqueue(response);
    auto downloader = MakeDownloader();
    downloader->StartDownload(Order(Md5(response.mBody)));
    ASSERT_TRUE(WaitForRunning(*downloader));
    // Destroying the downloader mid-transfer stops it at the chunk in flight and waits for the
    // worker to finish.
    downloader.reset();
    // The transfer stopped at its first chunk and the worker was joined.
    EXPECT_EQ(fs::file_size(mFile), HttpClient::kChunkSize);
}

}  // namespace
}  // namespace Norvane::UpdateManager
