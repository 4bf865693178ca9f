#pragma once

#include <string>
#include <vector>

namespace Norvane
{

// How RunProgram sets up the program's process.
struct RunOptions
{
    // Standard input from /dev/null instead of the caller's.
    bool mNullInput = false;
    // When not empty, standard output and error are appended to this file (created 0640).
    std::string mOutputFile;
    // The program's environment; null passes the caller's.
    char* const* mEnvironment = nullptr;
};

// Runs the program argv[0] (a path; no search, no shell) with the given arguments and waits for
// it. Returns its wait status as system() would: 0 for a program that exited with 0. Returns -1
// when it could not be started or waited for, with the reason in error when one is given.
int RunProgram(const std::vector<std::string>& argv, const RunOptions& options = RunOptions(),
               std::string* error = nullptr);

// The exit code of a wait status, or -1 when the program did not exit normally.
int ExitCodeOf(int waitStatus);

}  // namespace Norvane
