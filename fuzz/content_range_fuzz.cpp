// Reads the complete length of a Content-Range value. An accepted length is never negative and
// is the decimal number after the last slash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "updatemanager/src/resources/HttpClient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string value(reinterpret_cast<const char*>(data), size);
    std::int64_t length = -1;
    if (!Norvane::UpdateManager::HttpClient::ParseCompleteLength(value, length))
    {
        return 0;
    }
    std::string digits = value.substr(value.rfind('/') + 1);
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    if (length < 0 || std::to_string(length) != digits)
    {
        std::abort();
    }
    return 0;
}
