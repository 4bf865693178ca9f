/*
 * Gives each UpdateStatus value its fixed text, with a fallback for any number outside the enum.
 */
#include "UpdateStatus.h"

namespace Norvane::UpdateManager
{

std::string ToString(UpdateStatus status)
{
    // Indexed by the status's number, so the order must match UpdateStatus from kUnknown (0) to
    // kError (11), twelve entries.
    static const char* const kTexts[] = {"unknown",
                                         "up-to-date",
                                         "update needed",
                                         "download in progress",
                                         "download paused",
                                         "download error",
                                         "installer available",
                                         "installer start",
                                         "install in progress",
                                         "install complete",
                                         "latest update doesn't support this OS",
                                         "error"};
    const int value = static_cast<int>(status);
    // A value such as 12 or -1 gets the fallback text instead of reading outside the table.
    if (value < 0 || value >= static_cast<int>(sizeof(kTexts) / sizeof(kTexts[0])))
    {
        return "<error state unknown>";
    }
    return kTexts[value];
}

}  // namespace Norvane::UpdateManager
