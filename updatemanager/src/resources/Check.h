#pragma once

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <string>

namespace Norvane::UpdateManager::Check
{

// Size of the read buffer of ComputeChecksum.
constexpr std::size_t kMD5BufferSize = 8192;

// The file's size in bytes; 0 when it does not exist or cannot be measured. Never throws.
std::int64_t ComputeSize(const boost::filesystem::path& file);

// MD5 of the file's bytes as 32 lower-case hexadecimal digits; empty when the file does not exist
// or its status cannot be had, or when OpenSSL offers no MD5. A file that cannot be opened gives
// the MD5 of empty input.
std::string ComputeChecksum(const boost::filesystem::path& file);

}  // namespace Norvane::UpdateManager::Check
