#pragma once

#include <string>
#include <vector>

namespace Norvane::stlutils
{

// Splits text at every character found in delimiters and appends the non-empty pieces to tokens
// (which is not cleared first). Runs of delimiters produce no empty pieces.
void tokenize(const std::string& text, std::vector<std::string>& tokens,
              const std::string& delimiters);

}  // namespace Norvane::stlutils
