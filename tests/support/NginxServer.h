#pragma once

// A real nginx on 127.0.0.1 serving one folder, for integration tests and benchmarks. Header-only
// so that programs outside the test tree can use it too.

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "TempFolder.h"
#include "basictools/process.h"

extern char** environ;

namespace Norvane::Testing
{

// Runs a program (no shell) with its standard output and error in logFile, emptied first, and
// waits for it, five minutes at most; returns its exit status, -1 when it could not be started,
// did not exit by itself or was killed at the deadline.
inline int RunProgram(const std::vector<std::string>& args,
                      const std::string& logFile = "/dev/null")
{
    std::ofstream(logFile, std::ios::trunc);
    RunOptions options;
    options.mOutputFile = logFile;
    options.mTimeLimit = std::chrono::minutes(5);
    const int status = Norvane::RunProgram(args, options);
    return status < 0 ? -1 : ExitCodeOf(status);
}

// Makes a self-signed certificate for 127.0.0.1 (or subjectAltName, as openssl's
// -addext takes it) with the openssl command-line tool. False when that fails.
inline bool MakeSelfSignedCertificate(
    const std::string& certFile, const std::string& keyFile,
    const std::string& subjectAltName = "subjectAltName=IP:127.0.0.1,DNS:localhost")
{
    return RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                       "-keyout", keyFile, "-out", certFile, "-days", "2", "-subj",
                       "/CN=updater-test", "-addext", subjectAltName}) == 0;
}

class NginxServer
{
public:
    static constexpr const char* kProgram = "/usr/sbin/nginx";

    static bool IsAvailable() { return ::access(kProgram, X_OK) == 0; }

    NginxServer() = default;
    ~NginxServer() { Stop(); }
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // Serves root on a free loopback port, over TLS when a certificate and key are given.
    // False with a reason in error when nginx does not come up.
    bool Start(const std::string& root, std::string& error, const std::string& certFile = "",
               const std::string& keyFile = "")
    {
        mTls = !certFile.empty();
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            mPort = FreePort();
            WriteConfig(root, certFile, keyFile);
            const std::string conf = (mFolder.Path() / "nginx.conf").string();
            const std::string log = (mFolder.Path() / "error.log").string();
            std::vector<std::string> args = {kProgram, "-p", mFolder.Path().string(), "-c", conf,
                                             "-e",     log};
            std::vector<char*> argv;
            for (std::string& arg : args)
            {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            if (posix_spawn(&mPid, kProgram, nullptr, nullptr, argv.data(), environ) != 0)
            {
                error = "cannot start nginx";
                mPid = 0;
                return false;
            }
            if (WaitUntilListening())
            {
                return true;
            }
            Stop();
            std::ifstream errors(log);
            std::ostringstream text;
            text << errors.rdbuf();
            error = "nginx did not start: " + text.str();
        }
        return false;
    }

    void Stop()
    {
        if (mPid > 0)
        {
            ::kill(mPid, SIGTERM);
            int status = 0;
            ::waitpid(mPid, &status, 0);
            mPid = 0;
        }
    }

    std::uint16_t GetPort() const { return mPort; }
    std::string GetBaseUrl() const
    {
        return std::string(mTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(mPort);
    }

private:
    static std::uint16_t FreePort()
    {
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
        return probe.address().port();
    }

    void WriteConfig(const std::string& root, const std::string& certFile,
                     const std::string& keyFile)
    {
        const std::string dir = mFolder.Path().string();
        std::ofstream conf(dir + "/nginx.conf");
        conf << "daemon off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\n";
        if (::geteuid() == 0)
        {
            // Workers keep root's rights so that they can read the test's private folders.
            conf << "user root;\n";
        }
        conf << "events { worker_connections 64; }\n"
             << "http {\n  access_log off;\n  default_type application/octet-stream;\n"
             << "  sendfile on;\n  client_body_temp_path " << dir << "/body;\n"
             << "  proxy_temp_path " << dir << "/proxy;\n  fastcgi_temp_path " << dir
             << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n  scgi_temp_path " << dir
             << "/scgi;\n  server {\n    listen 127.0.0.1:" << mPort << (mTls ? " ssl" : "")
             << ";\n    root " << root << ";\n";
        if (mTls)
        {
            conf << "    ssl_certificate " << certFile << ";\n    ssl_certificate_key " << keyFile
                 << ";\n";
        }
        conf << "  }\n}\n";
    }

    bool WaitUntilListening()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline)
        {
            int status = 0;
            if (::waitpid(mPid, &status, WNOHANG) == mPid)
            {
                mPid = 0;
                return false;
            }
            try
            {
                Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", mPort));
                return true;
            }
            catch (const Poco::Exception&)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return false;
    }

    TempFolder mFolder{"nginx"};
    pid_t mPid = 0;
    std::uint16_t mPort = 0;
    bool mTls = false;
};

}  // namespace Norvane::Testing
