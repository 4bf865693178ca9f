#pragma once

#include <string>
#include <vector>

namespace Norvane
{

// Runs the program argv[0] (a path; no search, no shell) with the given arguments, inheriting
// the environment and the standard streams, and waits for it. Returns its wait status as
// system() would: 0 for a program that exited with 0; -1 when it could not be started.
int RunProgram(const std::vector<std::string>& argv);

// The exit code of a wait status, or -1 when the program did not exit normally.
int ExitCodeOf(int waitStatus);

}  // namespace Norvane
