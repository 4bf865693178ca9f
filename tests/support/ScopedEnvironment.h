/*
 * The constructor copies the variable's earlier value, if it has one, and both the constructor and
 * the destructor go through Set, where an empty optional means unsetenv.
 */
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace Norvane::Testing
{

// Sets (or, with no value, unsets) an environment variable and restores it at destruction.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char* name, const std::optional<std::string>& value) : mName(name)
    {
        // The value is copied into mPrevious at once, because the setenv that follows may
        // invalidate the pointer getenv returned.
        if (const char* previous = std::getenv(name))
        {
            mPrevious = previous;
        }
        Set(value);
    }
    // A variable that was absent before construction is unset again here.
    ~ScopedEnvironment() { Set(mPrevious); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    void Set(const std::optional<std::string>& value)
    {
        if (value)
        {
            ::setenv(mName.c_str(), value->c_str(), 1);
        }
        else
        {
            ::unsetenv(mName.c_str());
        }
    }

    std::string mName;
    std::optional<std::string> mPrevious;
};

}  // namespace Norvane::Testing
