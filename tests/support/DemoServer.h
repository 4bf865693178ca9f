#pragma once

#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/FileText.h"
#include "support/NginxServer.h"

namespace Norvane::Testing
{

// The demo resources server (scripts/demo-server) generated into a folder of the test's own and
// stopped when the object goes away.
class DemoServer
{
public:
    explicit DemoServer(boost::filesystem::path dir) : mDir(std::move(dir)) {}
    ~DemoServer() { Stop(); }
    DemoServer(const DemoServer&) = delete;
    DemoServer& operator=(const DemoServer&) = delete;

    // Whether the programs that the generator and nginx need are installed.
    static bool IsAvailable()
    {
        for (const char* tool : {"/usr/sbin/nginx", "/usr/bin/mksquashfs", "/usr/bin/dpkg-deb"})
        {
            if (::access(tool, X_OK) != 0)
            {
                return false;
            }
        }
        return true;
    }

    // Generates and starts with extra options (--size, --bad-checksum, --failing-package,
    // --slow-package, --refusals); false with the generator's output in error. The packages are
    // signed with the tests' key, which the build's helper trusts.
    bool Start(const std::vector<std::string>& options, std::string& error)
    {
        std::vector<std::string> args = {UPDATER_DEMO_SERVER, "start",      "--dir",
                                         mDir.string(),       "--sign-key", kSigningKey};
        args.insert(args.end(), options.begin(), options.end());
        boost::filesystem::create_directories(mDir);
        const std::string log = (mDir / "start.log").string();
        if (RunProgram(args, log) != 0)
        {
            error = "demo-server start failed:\n" + ReadFile(log);
            return false;
        }
        mPort = ReadFile((mDir / "port").string());
        mPort.erase(mPort.find_last_not_of('\n') + 1);
        return true;
    }

    void Stop() { RunProgram({UPDATER_DEMO_SERVER, "stop", "--dir", mDir.string()}); }

    // "127.0.0.1:PORT", as the updater's --server takes it.
    std::string GetAddress() const { return "127.0.0.1:" + mPort; }
    std::string GetBaseUrl() const { return "http://" + GetAddress(); }
    const boost::filesystem::path& GetDir() const { return mDir; }
    boost::filesystem::path GetImage() const
    {
        return mDir / "www/downloads/DemoProduct-2.0.0.dmg";
    }
    boost::filesystem::path GetPackage(const std::string& version) const
    {
        return mDir / "packages" / ("demoproduct_" + version + ".deb");
    }
    // nginx's access log: one line per request with its path and status.
    std::string GetAccessLog() const { return ReadFile((mDir / "nginx/access.log").string()); }

    // Runs dpkg with args, its output into log; while another program (an apt run on a shared
    // machine) holds dpkg's lock, waits for it, up to two minutes. Its exit status.
    static int RunDpkg(const std::vector<std::string>& args, const std::string& log)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        for (;;)
        {
            const int status = RunProgram(args, log);
            if (status == 0 || std::chrono::steady_clock::now() >= deadline ||
                ReadFile(log).find("lock") == std::string::npos)
            {
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }

    // The demo product's version in dpkg's database; empty when it is not installed. log
    // receives dpkg-query's output.
    static std::string InstalledVersion(const std::string& log)
    {
        if (RunProgram({"/usr/bin/dpkg-query", "-W", "-f=${Status} ${Version}", "demoproduct"},
                       log) != 0)
        {
            return {};
        }
        const std::string text = ReadFile(log);
        const std::string installed = "install ok installed ";
        return text.rfind(installed, 0) == 0 ? text.substr(installed.size()) : std::string();
    }

private:
    static constexpr const char* kSigningKey = UPDATER_TEST_SIGNING_KEY_DIR "/maker.pem";

    boost::filesystem::path mDir;
    std::string mPort;
};

}  // namespace Norvane::Testing
