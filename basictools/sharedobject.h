#pragma once

#include <string>

namespace Norvane
{

// Full path of the image file that contains this code (the running executable for a static
// build). Empty when the lookup fails; "dladdr failed" then goes to standard error.
std::string GetDyLibFullPath();

// Collapses every "/./" into "/", scanning left to right and resuming right after each inserted
// slash (so "a/././b" becomes "a/./b").
std::string CollapseCurrentDirSegments(std::string path);

namespace SharedObject
{

// Reads the version of the application bundle at bundlePath from the "CFBundleVersion" string of
// its info dictionary (<bundle>/Contents/Info.plist, XML or binary property list). The text must
// be shorter than 30 bytes and hold at least three dot-separated numbers; version becomes the
// first three, or four when there is a fourth, written in decimal and joined by "." (so 01.002.3
// gives 1.2.3). Returns false when there is no usable version. A fourth part that does not parse
// makes the result false but leaves the three-number version in version.
bool GetBundleVersionMac(const std::string& bundlePath, std::string& version);

}  // namespace SharedObject

}  // namespace Norvane
