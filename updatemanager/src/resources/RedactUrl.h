#pragma once

#include <string>

namespace Norvane::UpdateManager
{

// The URL with the password of its user information replaced by "***", for log messages:
// "http://user:secret@host/x" becomes "http://user:***@host/x". Works on any text, also one that
// the URI parser would reject; a URL without a password comes back unchanged.
std::string RedactUrl(const std::string& url);

}  // namespace Norvane::UpdateManager
