/*
 * String helpers: a delimiter tokenizer and lower-case hex encoding and decoding, where FromHex
 * reads digits through HexValue and so accepts only the spelling ToHex writes.
 */
#include "stlutils.h"

namespace Norvane::stlutils
{

void tokenize(const std::string& text, std::vector<std::string>& tokens,
              const std::string& delimiters)
{
    std::string::size_type start = text.find_first_not_of(delimiters, 0);
    std::string::size_type end = text.find_first_of(delimiters, start);
    // The loop ends once no token starts. With "a,,b" and ",", it takes start 0, end 1 for "a",
    // then start 3, end npos for "b", where substr with npos takes the rest.
    while (start != std::string::npos || end != std::string::npos)
    {
        tokens.push_back(text.substr(start, end - start));
        start = text.find_first_not_of(delimiters, end);
        end = text.find_first_of(delimiters, start);
    }
}

namespace
{

int HexValue(char digit)
{
    if (digit >= '0' && digit <= '9')
    {
        return digit - '0';
    }
    if (digit >= 'a' && digit <= 'f')
    {
        return digit - 'a' + 10;
    }
    return -1;
}

}  // namespace

std::string ToHex(const unsigned char* data, std::size_t size)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i)
    {
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 0x0f];
    }
    return text;
}

std::string ToHex(const std::string& bytes)
{
    return ToHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

bool FromHex(const std::string& text, std::size_t size, std::string& bytes)
{
    // A length mismatch returns before bytes is cleared, so bytes keeps its old content.
    if (text.size() != 2 * size)
    {
        return false;
    }
    bytes.clear();
    bytes.reserve(size);
    for (std::size_t i = 0; i < text.size(); i += 2)
    {
        const int high = HexValue(text[i]);
        const int low = HexValue(text[i + 1]);
        if (high < 0 || low < 0)
        {
            return false;
        }
        // Shift binds tighter than |, so "a7" gives 10 << 4 | 7 = 167 (0xa7). A bad digit returns
        // false with the bytes decoded so far left in bytes.
        bytes += static_cast<char>(high << 4 | low);
    }
    return true;
}

}  // namespace Norvane::stlutils
