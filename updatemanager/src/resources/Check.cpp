#include "Check.h"

#include <Poco/DigestStream.h>
#include <Poco/MD5Engine.h>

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
    std::ifstream input(file.string(), std::ios::in | std::ios::binary);
    std::vector<char> buffer(kMD5BufferSize);
    Poco::MD5Engine engine;
    Poco::DigestOutputStream digest(engine);
    input.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::streamsize count = input.gcount();
    while (count > 0)
    {
        digest.write(buffer.data(), count);
        // The last, short block leaves the file stream failed: that ends the loop.
        if (!input || !digest)
        {
            break;
        }
        input.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        count = input.gcount();
    }
    digest.flush();
    return Poco::DigestEngine::digestToHex(engine.digest());
}

}  // namespace Norvane::UpdateManager::Check
