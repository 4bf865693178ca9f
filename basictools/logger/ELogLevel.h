#pragma once

// Severity of a log message; a category's minimum level filters what is written.
enum class ELogLevel : int
{
    kDebug = 0,
    kInfo = 1,
    kNotice = 2,
    kWarning = 3,
    kError = 4,
    kExcept = 5,
    kAssert = 6,
};

// Display names indexed by level value.
inline constexpr const char* DicoLog[] = {"debug", "info",   "notice", "warning",
                                          "error", "except", "assert"};
inline constexpr int kLogLevelCount = 7;
