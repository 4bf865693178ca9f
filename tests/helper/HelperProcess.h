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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace Norvane::Testing
{

// Runs a program with an argument vector, standard output and error appended to outputFile.
// Returns its pid, or -1.
inline pid_t Spawn(const std::vector<std::string>& arguments, const std::string& outputFile)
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
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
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

inline std::string ReadFile(const std::string& path)
{
    std::ifstream input(path);
    std::ostringstream content;
    content << input.rdbuf();
    return content.str();
}

// Waits up to five seconds for a path to exist.
inline bool WaitForPath(const std::string& path)
{
    for (int i = 0; i < 500; ++i)
    {
        if (boost::filesystem::exists(path))
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A temporary folder that every user may enter, and a fake package installer inside it that
// writes its arguments, one a line, to "<folder>/args" and exits with the status written in
// the package file.
class HelperSandbox
{
public:
    HelperSandbox()
    {
        char pattern[] = "/tmp/helperXXXXXX";
        mFolder = ::mkdtemp(pattern);
        ::chmod(mFolder.c_str(), 0755);
        mFakeInstaller = mFolder + "/fake-installer";
        std::ofstream(mFakeInstaller) << "#!/bin/sh\n"
                                      << "printf '%s\\n' \"$@\" > " << mFolder << "/args\n"
                                      << "exit \"$(cat \"$5\")\"\n";
        ::chmod(mFakeInstaller.c_str(), 0755);
    }
    ~HelperSandbox()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(mFolder, ignored);
    }

    // A package file whose installation exits with status.
    std::string Package(const std::string& name, int status) const
    {
        const std::string path = mFolder + "/" + name;
        std::ofstream(path) << status << '\n';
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
