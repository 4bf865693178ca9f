/*
 * Helpers that build test fixtures on disk. The bundle writers use WriteFile to put a
 * Contents/Info.plist under a bundle folder, either as hand-written XML or as a binary list from
 * libplist, and both name the product "Product" with the given version. ParseLogLines is separate:
 * it splits captured program output back into log records.
 */
#pragma once

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"

namespace Norvane::Testing
{

inline void WriteFile(const boost::filesystem::path& file, const std::string& contents)
{
    boost::filesystem::create_directories(file.parent_path());
    // The file is truncated, so a second call replaces an earlier Info.plist instead of appending
    // to it.
    boost::filesystem::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream << contents;
}

// <bundle>/Contents/Info.plist as written by hand in XML, with the given dictionary body.
inline void WriteXmlInfoPlist(const boost::filesystem::path& bundle, const std::string& body)
{
    WriteFile(bundle / "Contents" / "Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n<dict>\n" +
                  body + "</dict>\n</plist>\n");
}

// An application bundle whose info dictionary (XML) has the given "CFBundleVersion".
inline void WriteXmlBundle(const boost::filesystem::path& bundle, const std::string& version)
{
    WriteXmlInfoPlist(bundle,
                      "  <key>CFBundleName</key>\n  <string>Product</string>\n"
                      "  <key>CFBundleVersion</key>\n  <string>" +
                          version + "</string>\n");
}

// The same as a binary property list, written by libplist.
inline void WriteBinaryBundle(const boost::filesystem::path& bundle, const std::string& version)
{
    plist_t dictionary = plist_new_dict();
    plist_dict_set_item(dictionary, "CFBundleName", plist_new_string("Product"));
    plist_dict_set_item(dictionary, "CFBundleVersion", plist_new_string(version.c_str()));
    char* data = nullptr;
    uint32_t length = 0;
    plist_to_bin(dictionary, &data, &length);
    plist_free(dictionary);
    // ASSERT_NE returns from this function on failure, so no file is written in that case.
    ASSERT_NE(data, nullptr);
    WriteFile(bundle / "Contents" / "Info.plist", std::string(data, length));
    plist_to_bin_free(data);
}

struct LogLine
{
    std::string category;
    std::string level;
    std::string message;
};

// The category, level and message columns of every "[LOG] " line of captured output, in order.
inline std::vector<LogLine> ParseLogLines(const std::string& output)
{
    std::vector<LogLine> lines;
    std::size_t position = 0;
    while ((position = output.find("[LOG] ", position)) != std::string::npos)
    {
        // The last line may lack a newline, so it then runs to the end of the output.
        std::size_t end = output.find('\n', position);
        if (end == std::string::npos)
        {
            end = output.size();
        }
        const std::string line = output.substr(position, end - position);
        // The next search starts at this line's end, so each line is parsed once.
        position = end;
        std::vector<std::string> columns;
        std::size_t start = 0;
        // The line is split on " | " into four columns. For "[LOG] t | x | net | info | hi" they
        // are "[LOG] t", "x", "net" and "info", and the rest, "hi", is the message.
        for (int column = 0; column < 4; ++column)
        {
            const std::size_t separator = line.find(" | ", start);
            columns.push_back(line.substr(start, separator - start));
            start = separator + 3;
        }
        for (std::string& column : columns)
        {
            // Drops the padding spaces at the right of each column; a column made only of spaces
            // becomes empty.
            column.erase(column.find_last_not_of(' ') + 1);
        }
        lines.push_back({columns[2], columns[3], line.substr(start)});
    }
    return lines;
}

}  // namespace Norvane::Testing
