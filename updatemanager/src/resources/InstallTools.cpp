/*
 * Keeps the settings in force behind one mutex: a test override when one is set, else the
 * defaults, which are built once on the first call to Current.
 */
#include "InstallTools.h"

#include <memory>
#include <mutex>

namespace Norvane::UpdateManager::InstallTools
{

namespace
{

std::mutex sMutex;
std::unique_ptr<Settings> sOverride;

}  // namespace

const Settings& Current()
{
    // A function-local static, so Defaults() runs once, on the first call, even when several
    // threads call at the same time.
    static const Settings defaults = Defaults();
    std::lock_guard<std::mutex> lock(sMutex);
    return sOverride ? *sOverride : defaults;
}

void SetForTesting(const Settings& settings)
{
    std::lock_guard<std::mutex> lock(sMutex);
    // Replacing the override destroys the previous Settings, so a reference taken from Current
    // before this call must not be used after it.
    sOverride = std::make_unique<Settings>(settings);
}

void ResetForTesting()
{
    std::lock_guard<std::mutex> lock(sMutex);
    sOverride.reset();
}

std::string JoinForLog(const std::vector<std::string>& argv)
{
    // Words are joined by single spaces without quoting, so {"a b", "c"} gives "a b c" and an
    // empty list gives an empty line.
    std::string line;
    for (const std::string& word : argv)
    {
        if (!line.empty())
        {
            line += ' ';
        }
        line += word;
    }
    return line;
}

}  // namespace Norvane::UpdateManager::InstallTools
