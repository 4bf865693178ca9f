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

}  // namespace Norvane
