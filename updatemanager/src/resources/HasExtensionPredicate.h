#pragma once

#include <boost/filesystem/operations.hpp>
#include <string>

namespace Norvane::UpdateManager
{

// Directory filter: true for a regular file (links followed) whose path text ends in "." and
// the extension, case included.
class HasExtensionPredicate
{
public:
    explicit HasExtensionPredicate(std::string extension);

    bool operator()(const boost::filesystem::directory_entry& entry) const;

private:
    std::string mExtension;
};

}  // namespace Norvane::UpdateManager
