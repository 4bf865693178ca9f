/*
 * Keeps the helper's installation record in memory and moves it to and from a text file. Load
 * parses the file into a fresh record and replaces this one only when every line is valid. Save
 * writes the record back through a temporary file, and Allows answers whether a process's user and
 * program appear in it. Executables are kept in insertion order without duplicates.
 */
#include "HelperRecord.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "basictools/logger/CLog.h"

namespace Norvane::Helper
{

void HelperRecord::AddClientExecutable(const std::string& executable)
{
    // Linear search; a path already recorded is not added again, so the record keeps one line per
    // program.
    if (std::find(mExecutables.begin(), mExecutables.end(), executable) == mExecutables.end())
    {
        mExecutables.push_back(executable);
    }
}

bool HelperRecord::Allows(uid_t uid, const std::string& executable) const
{
    // Root passes the user test but still needs a recorded program; with no uid recorded, only
    // root passes it.
    const bool userAllowed = uid == 0 || (mClientUid && *mClientUid == uid);
    return userAllowed &&
           std::find(mExecutables.begin(), mExecutables.end(), executable) != mExecutables.end();
}

bool HelperRecord::Load(const std::string& file)
{
    std::ifstream input(file);
    if (!input)
    {
        CSingleton<CLog>::getInstance()->buildLog("install", ELogLevel::kError,
                                                  "Cannot read the helper record ", file);
        return false;
    }
    // Parsed into a fresh record so that a malformed file leaves this one unchanged.
    HelperRecord record;
    std::string line;
    while (std::getline(input, line))
    {
        if (line.rfind("uid ", 0) == 0)
        {
            std::istringstream number(line.substr(4));
            unsigned long uid = 0;
            // The whole rest of the line must be the number, and the largest uid_t value is
            // refused. "uid 12x" or "uid 1000 " (with a trailing space) falls through to the
            // malformed-line error.
            if ((number >> uid) && number.peek() == EOF && uid <= static_cast<uid_t>(-1) - 1)
            {
                record.mClientUid = static_cast<uid_t>(uid);
                continue;
            }
        }
        else if (line.rfind("exe /", 0) == 0)
        {
            // Only absolute paths match the prefix; substr(4) keeps the slash, so "exe /usr/bin/u"
            // records "/usr/bin/u".
            record.AddClientExecutable(line.substr(4));
            continue;
        }
        else if (line.empty())
        {
            continue;
        }
        CSingleton<CLog>::getInstance()->buildLog("install", ELogLevel::kError,
                                                  "Malformed line in the helper record ", file);
        return false;
    }
    *this = std::move(record);
    return true;
}

bool HelperRecord::Save(const std::string& file) const
{
    for (const std::string& executable : mExecutables)
    {
        // A line break would let a path add lines of its own to the record.
        if (executable.find('\n') != std::string::npos)
        {
            CSingleton<CLog>::getInstance()->buildLog(
                "install", ELogLevel::kError, "Refused to record a program path with a line break");
            return false;
        }
    }
    const std::string temporary = file + ".new";
    {
        std::ofstream output(temporary, std::ios::trunc);
        if (mClientUid)
        {
            output << "uid " << *mClientUid << '\n';
        }
        for (const std::string& executable : mExecutables)
        {
            output << "exe " << executable << '\n';
        }
        output.close();
        // Checked after close so that a failed flush counts as a failed write.
        if (!output)
        {
            CSingleton<CLog>::getInstance()->buildLog("install", ELogLevel::kError,
                                                      "Cannot write the helper record ", file);
            return false;
        }
    }
    // rename replaces an existing record in one step, so a reader sees the old file or the new
    // one, never a partial one.
    if (::chmod(temporary.c_str(), 0644) != 0 || std::rename(temporary.c_str(), file.c_str()) != 0)
    {
        CSingleton<CLog>::getInstance()->buildLog("install", ELogLevel::kError,
                                                  "Cannot put the helper record in place ", file);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace Norvane::Helper
