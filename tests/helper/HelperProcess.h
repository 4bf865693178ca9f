#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "basictools/process.h"
#include "interprocess/src/PackageSignature.h"
#include "interprocess/src/PackageStatement.h"
#include "support/FileText.h"
#include "support/WaitUntil.h"

extern char** environ;

namespace Norvane::Testing
{

// Runs a program with an argument vector, standard output and error appended to outputFile, and
// the environment. Returns its pid, or -1.
inline pid_t Spawn(const std::vector<std::string>& arguments, const std::string& outputFile,
                   char* const* environment = environ)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
    {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environment) != 0)
    {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Runs a program like Spawn and waits for it, two minutes at most. Returns its wait status, or -1
// when it could not be started or was killed at the deadline.
inline int RunAndWait(const std::vector<std::string>& arguments, const std::string& outputFile,
                      char* const* environment = environ)
{
    RunOptions options;
    options.mNullInput = true;
    options.mOutputFile = outputFile;
    options.mEnvironment = environment;
    options.mTimeLimit = std::chrono::minutes(2);
    const int status = Norvane::RunProgram(arguments, options);
    return status < 0 ? -1 : status;
}

// The wait status of a child.
inline int WaitFor(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return status;
}

// Waits up to five seconds for a path to exist.
inline bool WaitForPath(const std::string& path)
{
    return WaitUntil([&path] { return boost::filesystem::exists(path); }, std::chrono::seconds(5));
}

// The descriptors that the updater sends with a request to install package: the package file
// and its signature beside it, each when it can be opened as the updater opens them (not through
// a link at the end of the path; a test may name a directory, or nothing). Closed when it goes.
class SentPackage
{
public:
    explicit SentPackage(const std::string& package)
    {
        Open("package", package);
        Open("signature", package + ".sig");
    }
    ~SentPackage()
    {
        for (const auto& entry : mDescriptors)
        {
            ::close(entry.second);
        }
    }
    SentPackage(const SentPackage&) = delete;
    SentPackage& operator=(const SentPackage&) = delete;

    // The package of a "run" request whose package path is its last word without quotes.
    static std::string PackageOf(const std::string& request)
    {
        return request.rfind("run ", 0) == 0 ? request.substr(request.rfind(' ') + 1)
                                             : std::string();
    }

    const std::map<std::string, int>& Descriptors() const { return mDescriptors; }

private:
    void Open(const std::string& name, const std::string& path)
    {
        const int descriptor =
            path.empty() ? -1
                         : ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (descriptor >= 0)
        {
            mDescriptors[name] = descriptor;
        }
    }

    std::map<std::string, int> mDescriptors;
};

// A temporary folder that every user may enter, and a fake package installer inside it that
// writes its first four arguments (the options), one a line, and then the payload of the
// package it was given to "<folder>/args", and exits with the status that is the payload.
// Packages are tiny Debian packages (not installed by the fake installer) whose description is
// their payload, signed with the tests' key, which the build's helper trusts; that public key
// is also "<folder>/trusted-keys.pem", beside a record kept in the folder.
class HelperSandbox
{
public:
    // Shell words for the payload of the package that is an installer's fifth argument.
    static constexpr const char* kPayload = "\"$(dpkg-deb --field \"$5\" Description)\"";

    HelperSandbox()
    {
        char pattern[] = "/tmp/helperXXXXXX";
        mFolder = ::mkdtemp(pattern);
        ::chmod(mFolder.c_str(), 0755);
        mFakeInstaller = mFolder + "/fake-installer";
        std::ofstream(mFakeInstaller) << "#!/bin/sh\n"
                                      << "printf '%s\\n' \"$1\" \"$2\" \"$3\" \"$4\" " << kPayload
                                      << " > " << mFolder << "/args\n"
                                      << "exit " << kPayload << "\n";
        ::chmod(mFakeInstaller.c_str(), 0755);
        std::ofstream(mFolder + "/trusted-keys.pem")
            << ReadFile(std::string(UPDATER_TEST_SIGNING_KEY_DIR) + "/maker.pub.pem");
    }
    ~HelperSandbox()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(mFolder, ignored);
    }

    // A signed package file whose installation by the fake installer exits with status.
    std::string Package(const std::string& name, int status) const
    {
        return SignedPackage(name, std::to_string(status));
    }

    // A Debian package in the folder whose description is payload, with its signature beside it.
    std::string SignedPackage(const std::string& name, const std::string& payload) const
    {
        const std::string root = mFolder + "/build-" + name;
        boost::filesystem::create_directories(root + "/DEBIAN");
        std::ofstream(root + "/DEBIAN/control")
            << "Package: updater-helper-sandbox\nVersion: 1.0\nArchitecture: all\n"
            << "Maintainer: Tests <tests@example.com>\nDescription: " << payload << "\n";
        const std::string path = mFolder + "/" + name;
        RunOptions options;
        options.mNullInput = true;
        options.mOutputFile = mFolder + "/dpkg-deb.log";
        options.mTimeLimit = std::chrono::seconds(60);
        RunProgram({"/usr/bin/dpkg-deb", "--build", "--root-owner-group", root, path}, options);
        boost::filesystem::remove_all(root);
        std::string signature;
        IPC::PackageStatement::Make(
            ReadFile(std::string(UPDATER_TEST_SIGNING_KEY_DIR) + "/maker.pem"), ReadFile(path),
            signature);
        std::ofstream(path + IPC::PackageSignature::kSuffix, std::ios::binary | std::ios::trunc)
            << signature;
        return path;
    }

    // The request that installs package with the fake installer; package is inserted as given.
    std::string Request(const std::string& package) const
    {
        return "run " + mFakeInstaller + " -verboseR -target / -pkg " + package;
    }

    std::string Arguments() const { return ReadFile(mFolder + "/args"); }

    std::string mFolder;
    std::string mFakeInstaller;
};

}  // namespace Norvane::Testing
