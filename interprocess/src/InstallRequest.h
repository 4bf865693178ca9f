#pragma once

#include <string>
#include <vector>

// The request with which the updater asks the helper to install a package:
//   "run <package installer> -verboseR -target / -pkg <package>"
// The updater builds it with Build and the helper takes it apart with Parse; the quoting, the
// word splitting, the installer's options and the installer itself are defined here only.
namespace Norvane::IPC::InstallRequest
{

// The request begins with this text.
extern const char* const kRunPrefix;
// The options that the package installer gets before the package's path, in this order.
extern const std::vector<std::string> kInstallerOptions;
// The package installer of this build: the one program that the helper runs, and the one that
// the updater names in its requests.
extern const char* const kPackageInstaller;

// text in single quotes for a POSIX shell, every embedded single quote written as '\''.
std::string QuoteForShell(const std::string& text);

// The package-installer command that installs package with installer: the request without
// kRunPrefix. The package is always quoted (it is the user's path); the installer only when it
// holds anything but letters, digits and / . _ + - , : = @ % (so that the request for a plain
// path reads exactly as it always has). Empty when Parse would refuse the request whatever its
// quoting: for an empty installer, a package path that is not absolute, or a control character
// in either.
std::string Command(const std::string& installer, const std::string& package);

// The whole request: kRunPrefix followed by Command; empty when Command is.
std::string Build(const std::string& installer, const std::string& package);

// Takes a request apart: true when it is exactly Build(installer, <package>) in some quoting,
// for an absolute package path; arguments is then the argument vector of the installer (the
// installer, its options, the package). Otherwise false, with the reason in error: the helper
// refuses the request with it.
bool Parse(const std::string& request, const std::string& installer,
           std::vector<std::string>& arguments, std::string& error);

// Splits a command line into words the way a POSIX shell quotes, without any of its
// expansions: blanks and tabs separate words; 'single quotes' keep everything literally;
// "double quotes" keep everything but a backslash before $ ` " \ ; outside quotes a backslash
// keeps the next character. Returns false, with the reason in error, for an unterminated quote,
// a control character, or any character that a shell would treat specially (| & ; < > ( ) $ `
// * ? [ ] { } # ~ ! outside quotes, $ or ` inside double quotes): such a line is refused rather
// than interpreted differently from a shell.
bool Split(const std::string& line, std::vector<std::string>& words, std::string& error);

}  // namespace Norvane::IPC::InstallRequest
