/*
 * Escapes client text byte by byte into a new string: control bytes become \n, \r, \t or \xHH,
 * backslashes and quotes gain a backslash, and every other byte (UTF-8 included) is copied
 * unchanged.
 */
#include "LogText.h"

namespace Norvane::Helper::LogText
{

std::string Escape(const std::string& text)
{
    static const char* const kHex = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text)
    {
        // The range test needs the unsigned value: as a signed char, bytes from 0x80 would count
        // as below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        switch (c)
        {
            case '\n':
                escaped += "\\n";
                break;
            case '\r':
                escaped += "\\r";
                break;
            case '\t':
                escaped += "\\t";
                break;
            case '\\':
            case '"':
                escaped += '\\';
                escaped += c;
                break;
            default:
                if (byte < 0x20 || byte == 0x7F)
                {
                    escaped += "\\x";
                    // High nibble, then low: ESC (0x1B) becomes \x1b.
                    escaped += kHex[byte >> 4];
                    escaped += kHex[byte & 0xF];
                }
                else
                {
                    escaped += c;
                }
        }
    }
    return escaped;
}

}  // namespace Norvane::Helper::LogText
