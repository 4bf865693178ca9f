/*
 * Parses the helper's command line into a map from option name to value and answers queries on it.
 * Parse must run first; AllowedThroughPkexec then checks the parsed options against what an
 * installation started through pkexec may ask for. Names are matched against three fixed sets:
 * bare flags, options that take the next argument as their value, and the names accepted through
 * pkexec.
 */
#include "HelperOptions.h"

#include <set>

namespace Norvane::Helper
{

namespace
{

// Options that take no value; Parse stores them with the value "".
const std::set<std::string> kFlags = {"--daemon", "--install", "--version"};
// Each of these takes the following argument as its value, whatever that argument looks like:
// "--label --daemon" gives --label the value "--daemon".
const std::set<std::string> kValued = {"--label",
                                       "--socket-folder",
                                       "--record",
                                       "--package-installer",
                                       "--client-uid",
                                       "--client-exe",
                                       "--install-folder",
                                       "--log-file",
                                       "--installer-time-limit",
                                       "--trusted-keys",
                                       "--staging-folder",
                                       "--idle-exit"};
// AllowedThroughPkexec refuses any parsed option outside this set.
const std::set<std::string> kTakenThroughPkexec = {"--install", "--client-uid", "--client-exe"};

}  // namespace

const char* const HelperOptions::kUsage =
    "usage: UpdaterHelper --version\n"
    "       UpdaterHelper [--daemon] [--label L] [--socket-folder DIR] [--record FILE]\n"
    "                     [--package-installer PATH] [--installer-time-limit SECONDS]\n"
    "                     [--trusted-keys FILE] [--staging-folder DIR] [--idle-exit SECONDS]\n"
    "       UpdaterHelper --install --client-uid UID --client-exe PATH [--label L]\n"
    "                     [--install-folder DIR] [--log-file FILE] [--socket-folder DIR]\n"
    "                     [--package-installer PATH] [--staging-folder DIR]\n";

bool HelperOptions::Parse(const std::vector<std::string>& arguments)
{
    // Filled in a local map and swapped in only on success, so a failed Parse leaves the earlier
    // options untouched.
    std::map<std::string, std::string> options;
    for (std::size_t i = 0; i < arguments.size(); ++i)
    {
        const std::string& name = arguments[i];
        if (kFlags.count(name) != 0)
        {
            options[name] = "";
        }
        else if (kValued.count(name) != 0 && i + 1 < arguments.size())
        {
            // A repeated option keeps its last value. A valued name given as the last argument
            // falls through to the refusal below.
            options[name] = arguments[++i];
        }
        else
        {
            return false;
        }
    }
    mOptions.swap(options);
    return true;
}

bool HelperOptions::Has(const std::string& name) const
{
    return mOptions.count(name) != 0;
}

std::string HelperOptions::Get(const std::string& name, const std::string& fallback) const
{
    const auto entry = mOptions.find(name);
    return entry == mOptions.end() ? fallback : entry->second;
}

bool HelperOptions::IsTakenThroughPkexec(const std::string& name)
{
    return kTakenThroughPkexec.count(name) != 0;
}

bool HelperOptions::AllowedThroughPkexec(const char* pkexecUid, std::string& error) const
{
    // Not started by pkexec: every parsed option is allowed.
    if (pkexecUid == nullptr)
    {
        return true;
    }
    // Whoever ran pkexec must not choose how root's daemon serves (its record, keys, staging
    // folder, package installer): through pkexec the helper only installs itself.
    if (!Has("--install"))
    {
        error = "through pkexec only --install is taken";
        return false;
    }
    for (const auto& entry : mOptions)
    {
        if (!IsTakenThroughPkexec(entry.first))
        {
            error = entry.first + " is not taken through pkexec";
            return false;
        }
    }
    // An exact text comparison: --client-uid 01000 is refused when PKEXEC_UID is 1000.
    if (Get("--client-uid", "") != pkexecUid)
    {
        error = "the client must be the user who ran pkexec";
        return false;
    }
    return true;
}

}  // namespace Norvane::Helper
