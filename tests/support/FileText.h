#pragma once

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/path.hpp>
#include <iterator>
#include <string>

namespace Norvane::Testing
{

// The whole content of a file, byte for byte; empty when it cannot be opened.
inline std::string ReadFile(const boost::filesystem::path& file)
{
    boost::filesystem::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace Norvane::Testing
