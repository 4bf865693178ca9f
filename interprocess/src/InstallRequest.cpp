/*
 * Builds and parses the install request, a "run" line naming the package installer, its fixed
 * options and a package path. Build quotes with single quotes so that Split, which follows POSIX
 * quoting without expansions, gets back the same words. Parse checks the prefix, splits the rest,
 * then demands the exact installer and option list. Command refuses up front what Parse would
 * refuse anyway, so a built request either parses or is empty.
 */
#include "InstallRequest.h"

#include <algorithm>
#include <cstring>

namespace Norvane::IPC::InstallRequest
{

const char* const kRunPrefix = "run ";
const std::vector<std::string> kInstallerOptions = {"-verboseR", "-target", "/", "-pkg"};
// Fixed at build time by the UPDATER_PACKAGE_INSTALLER macro.
const char* const kPackageInstaller = UPDATER_PACKAGE_INSTALLER;

namespace
{

// True when a shell reads text as one word, unchanged, without quotes.
bool IsPlainWord(const std::string& text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(),
                       [](char c)
                       {
                           // The c != '\0' test is needed because strchr also finds the
                           // terminating zero of its set.
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') ||
                                  (c != '\0' && std::strchr("/._+-,:=@%", c) != nullptr);
                       });
}

// True when text holds a character that Split refuses even in quotes.
bool HasControlCharacter(const std::string& text)
{
    return std::any_of(
        text.begin(), text.end(),
        [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F; });
}

}  // namespace

std::string QuoteForShell(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text)
    {
        if (c == '\'')
        {
            // Nothing escapes inside single quotes, so a quote closes, is escaped, and reopens:
            // it's becomes 'it'\''s'.
            quoted += "'\\''";
        }
        else
        {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string Command(const std::string& installer, const std::string& package)
{
    // Empty for input that Parse would refuse whatever the quoting, so emptiness is the failure
    // signal.
    if (installer.empty() || package.empty() || package[0] != '/' ||
        HasControlCharacter(installer) || HasControlCharacter(package))
    {
        return std::string();
    }
    // A plain path stays as written: /opt/x/inst with /tmp/a b.pkg gives /opt/x/inst -verboseR
    // -target / -pkg '/tmp/a b.pkg'.
    std::string command = IsPlainWord(installer) ? installer : QuoteForShell(installer);
    for (const std::string& option : kInstallerOptions)
    {
        command += ' ' + option;
    }
    return command + ' ' + QuoteForShell(package);
}

std::string Build(const std::string& installer, const std::string& package)
{
    const std::string command = Command(installer, package);
    return command.empty() ? command : kRunPrefix + command;
}

bool Parse(const std::string& request, const std::string& installer,
           std::vector<std::string>& arguments, std::string& error)
{
    const std::size_t prefixLength = std::strlen(kRunPrefix);
    // Also refuses a request shorter than the prefix, since compare only sees the characters that
    // exist.
    if (request.compare(0, prefixLength, kRunPrefix) != 0)
    {
        error = "unknown request";
        return false;
    }
    std::vector<std::string> words;
    if (!Split(request.substr(prefixLength), words, error))
    {
        return false;
    }
    // words[0] is compared after unquoting, so any quoting of the installer path matches.
    if (words.empty() || words[0] != installer)
    {
        error = "not the package installer";
        return false;
    }
    // The installer, the four options in order and one package make six words; any extra, missing
    // or reordered option fails.
    if (words.size() != kInstallerOptions.size() + 2 ||
        !std::equal(kInstallerOptions.begin(), kInstallerOptions.end(), words.begin() + 1))
    {
        error = "options other than -verboseR -target / -pkg <package>";
        return false;
    }
    // The path names the package for the log; the package itself comes as a descriptor.
    const std::string& package = words.back();
    if (package.empty() || package[0] != '/')
    {
        error = "the package is not given by its absolute path";
        return false;
    }
    // arguments receives the words only on success.
    arguments.swap(words);
    return true;
}

bool Split(const std::string& line, std::vector<std::string>& words, std::string& error)
{
    // Characters a shell would read as operators, globs, expansions or comments; unquoted, they
    // are refused instead of taken literally.
    static const char* const kSpecial = "|&;<>()$`*?[]{}#~!";
    // Control characters are refused before splitting, even inside quotes.
    if (HasControlCharacter(line))
    {
        error = "control character";
        return false;
    }
    std::vector<std::string> result;
    std::string word;
    bool inWord = false;
    for (std::size_t i = 0; i < line.size(); ++i)
    {
        const char c = line[i];
        if (c == ' ' || c == '\t')
        {
            if (inWord)
            {
                result.push_back(word);
                word.clear();
                inWord = false;
            }
            continue;
        }
        inWord = true;
        if (c == '\'')
        {
            // Everything up to the next quote is copied literally and joins neighbouring text: a'b
            // c'd gives the single word ab cd.
            const std::size_t end = line.find('\'', i + 1);
            if (end == std::string::npos)
            {
                error = "unterminated single quote";
                return false;
            }
            word.append(line, i + 1, end - i - 1);
            i = end;
        }
        else if (c == '"')
        {
            for (++i;; ++i)
            {
                if (i >= line.size())
                {
                    error = "unterminated double quote";
                    return false;
                }
                const char q = line[i];
                if (q == '"')
                {
                    break;
                }
                // A shell expands $ and ` even inside double quotes, so they are refused unless a
                // backslash escapes them.
                if (q == '$' || q == '`')
                {
                    error = std::string("special character ") + q + " in double quotes";
                    return false;
                }
                // Inside double quotes a backslash escapes only $ ` " \; before anything else it
                // stays, so "a\b" gives a\b.
                if (q == '\\' && i + 1 < line.size() && std::strchr("$`\"\\", line[i + 1]))
                {
                    word.push_back(line[++i]);
                }
                else
                {
                    word.push_back(q);
                }
            }
        }
        else if (c == '\\')
        {
            // Outside quotes a backslash keeps the next character, even a blank or special one;
            // one at the very end has nothing to keep.
            if (i + 1 >= line.size())
            {
                error = "backslash at the end";
                return false;
            }
            word.push_back(line[++i]);
        }
        else if (std::strchr(kSpecial, c) != nullptr)
        {
            error = std::string("special character ") + c;
            return false;
        }
        else
        {
            word.push_back(c);
        }
    }
    // A blank closes each word, so the last one is added here; '' still gives an empty word
    // because the quote set inWord.
    if (inWord)
    {
        result.push_back(word);
    }
    // words changes only on success.
    words.swap(result);
    return true;
}

}  // namespace Norvane::IPC::InstallRequest
