/*
 * Measures downloaded files: both functions first check through IsMeasurable that the file exists
 * and has a readable status, and turn every failure into 0 or an empty string instead of an
 * exception.
 */
#include "Check.h"

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/Exception.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <vector>

namespace Norvane::UpdateManager::Check
{

namespace
{

// True when the file exists and its status could be had.
bool IsMeasurable(const boost::filesystem::path& file)
{
    // The error_code overload reports failure in error; a missing file or an unreadable status
    // also counts as not measurable.
    boost::system::error_code error;
    const boost::filesystem::file_status status = boost::filesystem::status(file, error);
    return !error && status.type() != boost::filesystem::file_not_found &&
           status.type() != boost::filesystem::status_error;
}

}  // namespace

std::int64_t ComputeSize(const boost::filesystem::path& file)
{
    try
    {
        if (!IsMeasurable(file))
        {
            return 0;
        }
        boost::system::error_code error;
        const boost::uintmax_t size = boost::filesystem::file_size(file, error);
        // A failing file_size, as for a directory, gives 0 as well.
        return error ? 0 : static_cast<std::int64_t>(size);
    }
    catch (const boost::filesystem::filesystem_error&)
    {
        return 0;
    }
}

std::string ComputeChecksum(const boost::filesystem::path& file)
{
    try
    {
        if (!IsMeasurable(file))
        {
            return {};
        }
    }
    catch (const boost::filesystem::filesystem_error&)
    {
        return {};
    }
    try
    {
        std::ifstream input(file.string(), std::ios::in | std::ios::binary);
        std::vector<char> buffer(kMD5BufferSize);
        // OpenSSL's MD5, which is markedly faster than Poco::MD5Engine.
        Poco::Crypto::DigestEngine engine("MD5");
        // Reads in blocks of kMD5BufferSize bytes; the last short read sets failbit but gcount
        // still holds its bytes, so a 10000-byte file feeds 8192 and then 1808 bytes before the
        // loop ends.
        while (input)
        {
            input.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const std::streamsize count = input.gcount();
            if (count <= 0)
            {
                break;
            }
            engine.update(buffer.data(), static_cast<unsigned>(count));
        }
        return Poco::DigestEngine::digestToHex(engine.digest());
    }
    catch (const Poco::Exception&)
    {
        // OpenSSL without MD5: no checksum, so that the file is never trusted.
        return {};
    }
}

}  // namespace Norvane::UpdateManager::Check
