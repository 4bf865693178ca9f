// Splits the helper's command lines. Whatever is accepted must survive a round trip: every word
// re-quoted in single quotes and joined by spaces splits into the same words again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "interprocess/src/InstallRequest.h"

namespace
{

std::string Quote(const std::string& word)
{
    std::string quoted = "'";
    for (const char c : word)
    {
        if (c == '\'')
        {
            quoted += "'\\''";
        }
        else
        {
            quoted.push_back(c);
        }
    }
    return quoted + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string line(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> words;
    std::string error;
    if (!Norvane::IPC::CommandLine::Split(line, words, error))
    {
        if (error.empty())
        {
            std::abort();  // a refusal always says why
        }
        return 0;
    }
    std::string requoted;
    for (const std::string& word : words)
    {
        requoted += (requoted.empty() ? "" : " ") + Quote(word);
    }
    std::vector<std::string> again;
    if (!Norvane::IPC::CommandLine::Split(requoted, again, error) || again != words)
    {
        std::abort();
    }
    return 0;
}
