#include "process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace Norvane
{

namespace
{

int Fail(std::string* error, const std::string& reason)
{
    if (error != nullptr)
    {
        *error = reason;
    }
    return -1;
}

}  // namespace

int RunProgram(const std::vector<std::string>& argv, const RunOptions& options, std::string* error)
{
    if (argv.empty())
    {
        return Fail(error, "no program");
    }
    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    for (const std::string& word : argv)
    {
        arguments.push_back(const_cast<char*>(word.c_str()));
    }
    arguments.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.mNullInput)
    {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (!options.mOutputFile.empty())
    {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.mOutputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0640);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    pid_t pid = 0;
    const int spawnError =
        ::posix_spawn(&pid, arguments[0], &actions, nullptr, arguments.data(),
                      options.mEnvironment != nullptr ? options.mEnvironment : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawnError != 0)
    {
        return Fail(error, "cannot start " + argv[0] + ": " + std::strerror(spawnError));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
    {
        if (errno != EINTR)
        {
            return Fail(error, "cannot wait for " + argv[0] + ": " + std::strerror(errno));
        }
    }
    return status;
}

int ExitCodeOf(int waitStatus)
{
    return waitStatus >= 0 && WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}

}  // namespace Norvane
