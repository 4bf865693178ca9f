/*
 * Starts one program through posix_spawn in the constructor and keeps its pid. Wait then polls for
 * the program's end, kills it once the timeout passes, and returns the exit code together with
 * both captured files read back. Whichever of Wait and the destructor comes first reaps the child:
 * Wait clears the pid, and otherwise the destructor kills the child and waits for it.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/FileText.h"

extern char** environ;

namespace Norvane::Testing
{

// A program run as a child process with an argument vector (no shell), standard input from
// /dev/null, standard output and error into files, and the caller's environment with some
// variables replaced.
class UpdaterProcess
{
public:
    struct Result
    {
        // The exit code, or -1 when the program did not exit normally or within the time.
        int mExitCode = -1;
        bool mTimedOut = false;
        std::string mOutput;
        std::string mErrors;
    };

    UpdaterProcess(std::vector<std::string> argv, const std::string& outputFolder,
                   const std::map<std::string, std::string>& environment = {})
        : mOutputFile(outputFolder + "/stdout"), mErrorFile(outputFolder + "/stderr")
    {
        // Keeps the caller's variables whose names are not overridden, then appends the overrides.
        // With {"DISPLAY", ":99"}, a "DISPLAY=:0" entry is dropped and "DISPLAY=:99" is added.
        std::vector<std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry)
        {
            const std::string variable(*entry);
            if (environment.count(variable.substr(0, variable.find('='))) == 0)
            {
                variables.push_back(variable);
            }
        }
        for (const auto& [name, value] : environment)
        {
            variables.push_back(name + "=" + value);
        }
        // These pointers point into argv and variables, which stay alive until after the spawn
        // below.
        std::vector<char*> args = Pointers(argv);
        std::vector<char*> env = Pointers(variables);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, mOutputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, mErrorFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // args[0] is used as the path with no PATH search, so it must name the file itself. On
        // failure the pid stays -1 and Wait returns the default Result.
        if (posix_spawn(&mPid, args[0], &actions, nullptr, args.data(), env.data()) != 0)
        {
            mPid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }

    ~UpdaterProcess()
    {
        // Kills and reaps a child that Wait has not collected.
        if (mPid > 0)
        {
            ::kill(mPid, SIGKILL);
            int status = 0;
            ::waitpid(mPid, &status, 0);
        }
    }

    UpdaterProcess(const UpdaterProcess&) = delete;
    UpdaterProcess& operator=(const UpdaterProcess&) = delete;

    pid_t Pid() const { return mPid; }

    // Waits for the program's end; kills it when timeout passes first.
    Result Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        Result result;
        if (mPid <= 0)
        {
            return result;
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        pid_t done = 0;
        while ((done = ::waitpid(mPid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The child was still running at the deadline, so it is killed and reaped and no zombie
        // remains. A waitpid error leaves the exit code at -1.
        if (done == 0)
        {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, &status, 0);
            result.mTimedOut = true;
        }
        else if (done > 0 && WIFEXITED(status))
        {
            result.mExitCode = WEXITSTATUS(status);
        }
        mPid = -1;
        // The files are read only after the child has ended, so they are complete.
        result.mOutput = ReadFile(mOutputFile);
        result.mErrors = ReadFile(mErrorFile);
        return result;
    }

private:
    // The parameter is non-const so that data() yields char*; the trailing null ends the vector as
    // argv and envp require.
    static std::vector<char*> Pointers(std::vector<std::string>& texts)
    {
        std::vector<char*> pointers;
        for (std::string& text : texts)
        {
            pointers.push_back(text.data());
        }
        pointers.push_back(nullptr);
        return pointers;
    }

    std::string mOutputFile;
    std::string mErrorFile;
    pid_t mPid = -1;
};

}  // namespace Norvane::Testing
