#pragma once

#include <string>
#include <vector>

namespace Norvane::IPC::CommandLine
{

// Splits a command line into words the way a POSIX shell quotes, without any of its
// expansions: blanks and tabs separate words; 'single quotes' keep everything literally;
// "double quotes" keep everything but a backslash before $ ` " \ ; outside quotes a backslash
// keeps the next character. Returns false, with the reason in error, for an unterminated quote,
// a control character, or any character that a shell would treat specially (| & ; < > ( ) $ `
// * ? [ ] { } # ~ ! outside quotes, $ or ` inside double quotes): such a line is refused rather
// than interpreted differently from a shell.
bool Split(const std::string& line, std::vector<std::string>& words, std::string& error);

}  // namespace Norvane::IPC::CommandLine
