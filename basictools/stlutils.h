#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Norvane::stlutils
{

// Splits text at every character found in delimiters and appends the non-empty pieces to tokens
// (which is not cleared first). Runs of delimiters produce no empty pieces.
void tokenize(const std::string& text, std::vector<std::string>& tokens,
              const std::string& delimiters);

// Lower-case hexadecimal text of size bytes, two digits per byte, high digit first.
std::string ToHex(const unsigned char* data, std::size_t size);
std::string ToHex(const std::string& bytes);

// The bytes of text when it is exactly 2 * size lower-case hexadecimal digits; false for
// anything else (upper case included: these texts have one spelling).
bool FromHex(const std::string& text, std::size_t size, std::string& bytes);

}  // namespace Norvane::stlutils
