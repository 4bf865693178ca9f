#pragma once

#include <string>

namespace Norvane::Helper::LogText
{

// Client-supplied text made safe for one log line: control characters (line breaks, escape
// sequences) become \n, \r, \t or \xHH, and a backslash or double quote gets a backslash before
// it, so that the text can neither start a line of its own nor end the quotes it is logged in.
std::string Escape(const std::string& text);

}  // namespace Norvane::Helper::LogText
