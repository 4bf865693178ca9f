// The install request: built by the updater, taken apart by the helper, with the same code.
#include "interprocess/src/InstallRequest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Norvane::IPC
{
namespace
{

using namespace std::string_literals;
using Words = std::vector<std::string>;

TEST(InstallRequestSplit, SplitsLikeAShellWithoutExpanding)
{
    // Blanks and tabs separate words, and quotes join parts into one word; an empty pair of quotes
    // still makes a word. Outside quotes a backslash escapes the next character. Inside double
    // quotes a backslash is dropped before a quote or a backslash but kept before n.
    const std::pair<std::string, Words> cases[] = {
        {"a  b\tc", {"a", "b", "c"}},
        {"  ", {}},
        {"'my file.pkg' x", {"my file.pkg", "x"}},
        {"\"a \\\"q\\\" \\\\ \\n\"", {"a \"q\" \\ \\n"}},
        {"my\\ file 'it''s' \"\"", {"my file", "its", ""}},
        {"'$(x);|&`*'", {"$(x);|&`*"}},
        {"pre'fix'\"ed\"", {"prefixed"}},
        {"a=b%c,d+e@f:g/h-i.j", {"a=b%c,d+e@f:g/h-i.j"}},
    };
    for (const auto& [line, expected] : cases)
    {
        // words starts non-empty to show that a successful Split replaces the list instead of
        // appending to it.
        Words words = {"stale"};
        std::string error;
        EXPECT_TRUE(InstallRequest::Split(line, words, error)) << line << ": " << error;
        EXPECT_EQ(words, expected) << line;
    }
}

TEST(InstallRequestSplit, RefusesWhatAShellWouldInterpret)
{
    // Operators, substitutions, globs, braces, tilde, comments, history marks, unbalanced quotes,
    // a trailing backslash and control characters are each refused, whether quoted or not.
    const std::string lines[] = {
        "a; b",    "a | b", "a && b", "a > f",   "a < f",     "$(id)",      "`id`",
        "a $HOME", "*.pkg", "a?",     "[ab]",    "{a,b}",     "~/x",        "#c",
        "!x",      "(a)",   "\"$x\"", "\"`x`\"", "'unclosed", "\"unclosed", "a\\",
        "a\nb",    "a\rb",  "a\0b"s,  "'a\nb'",  "a\\\nb",
    };
    for (const std::string& line : lines)
    {
        // On refusal the output list stays as it was and the error text is always set.
        Words words = {"kept"};
        std::string error;
        EXPECT_FALSE(InstallRequest::Split(line, words, error)) << line;
        EXPECT_FALSE(error.empty()) << line;
        EXPECT_EQ(words, Words{"kept"}) << line;
    }
}

const std::string kInstaller = "/opt/test/package-installer";
const std::string kPackage = "/tmp/helper/product.pkg";

// The request that a client could send for these words, each quoted.
std::string RequestOf(const Words& words)
{
    // kRunPrefix comes first, then each word passed through QuoteForShell, with one blank between
    // words.
    std::string request = InstallRequest::kRunPrefix;
    for (std::size_t i = 0; i < words.size(); ++i)
    {
        request += (i == 0 ? "" : " ") + InstallRequest::QuoteForShell(words[i]);
    }
    return request;
}

TEST(InstallRequestParse, AcceptsOnlyThePackageInstallerCommand)
{
    const std::string& i = kInstaller;
    // Only the installer path given to Parse, followed by -verboseR, -target, /, -pkg and one
    // absolute path, is allowed; a different installer, target or order, or an extra or missing
    // word, is refused.
    const std::pair<Words, bool> cases[] = {
        {{i, "-verboseR", "-target", "/", "-pkg", kPackage}, true},
        {{"/usr/sbin/installer", "-verboseR", "-target", "/", "-pkg", kPackage}, false},
        {{"/bin/sh", "-c", "id"}, false},
        {{i + "x", "-verboseR", "-target", "/", "-pkg", kPackage}, false},
        {{i, "-verboseR", "-target", "/tmp", "-pkg", kPackage}, false},
        {{i, "-target", "/", "-verboseR", "-pkg", kPackage}, false},
        {{i, "-verboseR", "-target", "/", "-pkg", kPackage, "extra"}, false},
        {{i, "-verboseR", "-target", "/", "-pkg"}, false},
        // The path only names the package (which comes as a descriptor): it is not opened.
        {{i, "-verboseR", "-target", "/", "-pkg", "/tmp/helper/missing.pkg"}, true},
        {{i, "-verboseR", "-target", "/", "-pkg", "product.pkg"}, false},
        {{}, false},
    };
    for (const auto& [words, allowed] : cases)
    {
        const std::string request = RequestOf(words);
        Words arguments = {"kept"};
        std::string reason;
        // Parse either succeeds with an empty reason and the words as arguments, or fails with a
        // reason and leaves the arguments untouched.
        EXPECT_EQ(InstallRequest::Parse(request, kInstaller, arguments, reason), allowed)
            << request;
        EXPECT_EQ(reason.empty(), allowed) << request << ": " << reason;
        EXPECT_EQ(arguments, allowed ? words : Words{"kept"}) << request;
    }
    Words arguments;
    std::string reason;
    // Text that is not a run request is refused.
    EXPECT_FALSE(InstallRequest::Parse("version", kInstaller, arguments, reason));
    EXPECT_EQ(reason, "unknown request");
}

TEST(InstallRequestBuild, ParsesBackToTheInstallerArguments)
{
    // The wire text of a plain request is what it has always been.
    EXPECT_EQ(InstallRequest::Build("/usr/libexec/norvane-updater/updater-package-installer",
                                    "/home/u/Downloads/p.pkg"),
              "run /usr/libexec/norvane-updater/updater-package-installer -verboseR -target / "
              "-pkg '/home/u/Downloads/p.pkg'");
    // Blanks, quotes, backslashes, shell metacharacters and non-ASCII bytes in either path must
    // come back unchanged through Parse.
    const std::pair<std::string, std::string> cases[] = {
        {kInstaller, "/m/it's \"quoted\" $(id) `id` ; | & * ? [x] {a,b} ~ # !"},
        {kInstaller, "/m/ leading and trailing blanks \t"},
        {kInstaller, "/m/''"},
        {kInstaller, "/m/\\back\\slash\\"},
        {"/opt/my tools/it's installer", "/m/p.pkg"},
        {"/opt/tools/$HOME;id", "/m/p.pkg"},
        {kInstaller, "/m/\xC3\xA9t\xC3\xA9.pkg"},
    };
    for (const auto& [installer, package] : cases)
    {
        const std::string request = InstallRequest::Build(installer, package);
        Words arguments;
        std::string reason;
        // Build quotes by the same rules that Split reads, so Parse accepts what Build makes for
        // the same installer.
        ASSERT_TRUE(InstallRequest::Parse(request, installer, arguments, reason))
            << request << ": " << reason;
        EXPECT_EQ(arguments, (Words{installer, "-verboseR", "-target", "/", "-pkg", package}));
        // Build's result is exactly kRunPrefix followed by Command's result.
        EXPECT_EQ(request,
                  InstallRequest::kRunPrefix + InstallRequest::Command(installer, package));
    }
    // What the helper would refuse however it is quoted is not built at all.
    const std::pair<std::string, std::string> refused[] = {
        {kInstaller, "relative.pkg"}, {kInstaller, ""},           {"", kPackage},
        {kInstaller, "/m/new\nline"}, {kInstaller, "/m/del\x7F"}, {"/opt/a\rb", kPackage},
    };
    // Relative or empty paths, and paths holding a newline, a delete or a carriage return, make
    // both Build and Command return an empty string.
    for (const auto& [installer, package] : refused)
    {
        EXPECT_EQ(InstallRequest::Build(installer, package), "") << installer << " " << package;
        EXPECT_EQ(InstallRequest::Command(installer, package), "");
    }
}

}  // namespace
}  // namespace Norvane::IPC
