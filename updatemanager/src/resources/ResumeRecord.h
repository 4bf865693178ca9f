#pragma once

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <string>

namespace Norvane::UpdateManager
{

// What a partial download must still match before a later run may continue it instead of
// starting over: the installer's URL, expected size and checksum, and the server's validator of
// the file (ETag or Last-Modified), which goes out as If-Range so that a changed file comes
// whole. Kept as a small JSON file beside the download ("<file>.resume"), written when the
// server starts a download and removed when it ends, whatever the verification says.
class ResumeRecord
{
public:
    std::string mUrl;
    std::int64_t mSize = 0;
    std::string mChecksum;
    std::string mValidator;

    static boost::filesystem::path PathFor(const boost::filesystem::path& file);

    // Reads the record of file; false when there is none or it cannot be read.
    bool Load(const boost::filesystem::path& file);
    // Writes the record of file; false (logged) when it cannot be written.
    bool Save(const boost::filesystem::path& file) const;
    // Removes the record of file, if any.
    static void Remove(const boost::filesystem::path& file);

    // Whether the record is of this very download and has a validator to send.
    bool Describes(const std::string& url, std::int64_t size, const std::string& checksum) const;
};

}  // namespace Norvane::UpdateManager
