/*
 * Tests three sharedobject helpers: collapsing "./" segments in a path, the running executable's
 * path, and reading CFBundleVersion from a bundle's Contents/Info.plist in XML or binary form.
 * Each bundle case is built in a TempFolder with the support helpers. The checks cover both the
 * returned flag and whether the out-parameter was written: a failure may still leave a partial
 * version behind, as with "1.2.3.x".
 */
#include "basictools/sharedobject.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "support/TestBundle.h"

namespace Norvane
{
namespace
{

TEST(CollapseCurrentDirSegments, CollapsesLeftToRightOnce)
{
    // Going by the expected results, a single pass replaces each "/./" by "/": "a/././b" keeps one
    // "./". "." segments are collapsed but ".." is left as is.
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/./bin/./updater", "/usr/bin/updater"},
        {"a/././b", "a/./b"},
        {"/plain/path", "/plain/path"},
        {"/./", "/"},
        {"", ""},
        {"/../x", "/../x"},
    };
    for (const auto& [input, expected] : cases)
    {
        EXPECT_EQ(CollapseCurrentDirSegments(input), expected) << "input " << input;
    }
}

TEST(GetDyLibFullPath, IsTheRunningExecutable)
{
    char buffer[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length. One
    // byte is kept spare in the buffer.
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    ASSERT_GT(length, 0);
    EXPECT_EQ(GetDyLibFullPath(), std::string(buffer, static_cast<std::size_t>(length)));
}

using Testing::TempFolder;

struct BundleVersionCase
{
    std::string text;
    bool found;
    std::string version;  // what the version text holds afterwards ("-" when left untouched)
};

// Every rule that turns a "CFBundleVersion" text into a version, checked on XML and binary
// property lists alike.
TEST(GetBundleVersionMac, ReadsVersionTextOfXmlAndBinaryInfoPlist)
{
    // The expected results encode these rules. Empty pieces are skipped. At least three numeric
    // parts are needed, and at most four are kept. Leading zeros are dropped, and text after a
    // part's digits is ignored ("3b" gives 3). A leading space is accepted. A minus sign or a
    // number too large fails. A bad fourth part fails but still writes the first three.
    const BundleVersionCase cases[] = {
        {"1.2.3", true, "1.2.3"},
        {"1.2.3.4", true, "1.2.3.4"},
        {"1.2.3.4.5", true, "1.2.3.4"},
        {"01.002.03", true, "1.2.3"},
        {"1..2.3", true, "1.2.3"},
        {".1.2.3.", true, "1.2.3"},
        {"1.2.3b", true, "1.2.3"},
        {" 7.8.9", true, "7.8.9"},
        {"1.2", false, "-"},
        {"", false, "-"},
        {"...", false, "-"},
        {"1.2.x", false, "-"},
        {"x.2.3", false, "-"},
        {"1.2.3.x", false, "1.2.3"},
        {"1.2.99999999999999999999999", false, "-"},
        {"1.2.3.99999999999999999999", false, "1.2.3"},
        // std::stoul would wrap a minus sign around to 18446744073709551615.
        {"1.-2.3", false, "-"},
        {"1.2.3. -4", false, "1.2.3"},
        // 29 bytes fit the version buffer, 30 do not.
        {"1.2.3." + std::string(22, '0') + "4", true, "1.2.3.4"},
        {"1.2.3." + std::string(23, '0') + "4", false, "-"},
        {"1.2.3." + std::string(40, '0') + "4", false, "-"},
    };
    TempFolder folder;
    // index counts across both formats, so each case and format gets its own bundle folder.
    int index = 0;
    for (const BundleVersionCase& entry : cases)
    {
        for (const bool binary : {false, true})
        {
            const boost::filesystem::path bundle =
                folder.Path() / ("Case" + std::to_string(index++) + ".app");
            if (binary)
            {
                Testing::WriteBinaryBundle(bundle, entry.text);
            }
            else
            {
                Testing::WriteXmlBundle(bundle, entry.text);
            }
            // Starting from "-" lets the expected value show whether the call wrote the version at
            // all.
            std::string version = "-";
            EXPECT_EQ(SharedObject::GetBundleVersionMac(bundle.string(), version), entry.found)
                << "text \"" << entry.text << "\" binary " << binary;
            EXPECT_EQ(version, entry.version) << "text \"" << entry.text << "\" binary " << binary;
        }
    }
}

TEST(GetBundleVersionMac, NoVersionWithoutReadableInfoDictionary)
{
    TempFolder folder;
    const boost::filesystem::path plainFile = folder.Path() / "Plain.app";
    Testing::WriteFile(plainFile, "not a bundle");
    const boost::filesystem::path emptyFolder = folder.Path() / "Empty.app";
    boost::filesystem::create_directories(emptyFolder / "Contents");
    const boost::filesystem::path folderAsPlist = folder.Path() / "FolderPlist.app";
    boost::filesystem::create_directories(folderAsPlist / "Contents" / "Info.plist");
    const boost::filesystem::path garbage = folder.Path() / "Garbage.app";
    Testing::WriteFile(garbage / "Contents" / "Info.plist", "<plist><dict><key>CFBundleVer");
    const boost::filesystem::path emptyPlist = folder.Path() / "EmptyPlist.app";
    Testing::WriteFile(emptyPlist / "Contents" / "Info.plist", "");
    const boost::filesystem::path noKey = folder.Path() / "NoKey.app";
    Testing::WriteXmlInfoPlist(noKey,
                               "  <key>CFBundleShortVersionString</key>\n"
                               "  <string>1.2.3</string>\n");
    const boost::filesystem::path integerValue = folder.Path() / "Integer.app";
    Testing::WriteXmlInfoPlist(integerValue,
                               "  <key>CFBundleVersion</key>\n"
                               "  <integer>123</integer>\n");
    const boost::filesystem::path arrayRoot = folder.Path() / "Array.app";
    Testing::WriteFile(arrayRoot / "Contents" / "Info.plist",
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><array>"
                       "<string>1.2.3</string></array></plist>");
    const boost::filesystem::path flatBundle = folder.Path() / "Flat.app";
    Testing::WriteXmlBundle(folder.Path() / "Inner", "1.2.3");
    // Renaming Inner/Contents to Flat.app puts Info.plist directly in the bundle folder instead of
    // under Contents.
    boost::filesystem::rename(folder.Path() / "Inner" / "Contents", flatBundle);

    // Every path lacks a readable string CFBundleVersion under Contents/Info.plist. Each must
    // return false and leave the version text untouched.
    const boost::filesystem::path paths[] = {
        folder.Path() / "Missing.app",
        plainFile,
        emptyFolder,
        folderAsPlist,
        garbage,
        emptyPlist,
        noKey,
        integerValue,
        arrayRoot,
        flatBundle,
        boost::filesystem::path(),
    };
    for (const boost::filesystem::path& path : paths)
    {
        std::string version = "untouched";
        EXPECT_FALSE(SharedObject::GetBundleVersionMac(path.string(), version)) << path;
        EXPECT_EQ(version, "untouched") << path;
    }
}

}  // namespace
}  // namespace Norvane
