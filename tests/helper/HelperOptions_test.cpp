// The helper's command line, and which options an installation started through pkexec takes.
#include "helper/HelperOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Norvane::Helper
{
namespace
{

using Arguments = std::vector<std::string>;

TEST(HelperOptions, ParsesFlagsAndValuesAndRefusesTheRest)
{
    HelperOptions options;
    // A flag given twice is still accepted, and "--record" takes the next word as its value even
    // though that word is "--daemon".
    ASSERT_TRUE(options.Parse({"--daemon", "--label", "com.Norvane.X", "--record", "--daemon"}));
    EXPECT_TRUE(options.Has("--daemon"));
    EXPECT_EQ(options.Get("--label", ""), "com.Norvane.X");
    // A value is the next word, whatever it looks like.
    EXPECT_EQ(options.Get("--record", ""), "--daemon");
    EXPECT_EQ(options.Get("--log-file", "fallback"), "fallback");

    // Each list is refused for a different reason: an unknown option, a value option with no value
    // after it, a word without dashes, a stray word after a flag, and "--client-uid" at the end
    // with no value.
    const Arguments refused[] = {
        {"--unknown"},
        {"--label"},
        {"daemon"},
        {"--daemon", "extra"},
        {"--install", "--client-uid"},
    };
    // Each refused Parse runs on options that already parsed "--label kept", so the loop also
    // checks that a failed Parse keeps the earlier value.
    for (const Arguments& arguments : refused)
    {
        HelperOptions kept;
        ASSERT_TRUE(kept.Parse({"--label", "kept"}));
        EXPECT_FALSE(kept.Parse(arguments)) << arguments[0];
        EXPECT_EQ(kept.Get("--label", ""), "kept") << arguments[0];
    }
}

TEST(HelperOptions, ThroughPkexecOnlyTheClientOfTheUserWhoRanIt)
{
    // mPkexecUid stands for the uid that pkexec reports for the user who ran it; nullptr means the
    // helper was not started through pkexec.
    struct Case
    {
        Arguments mArguments;
        const char* mPkexecUid;
        bool mAllowed;
    };
    // The full set of options that an installation through pkexec may take, all for uid 1000.
    const Arguments client = {"--install", "--client-uid", "1000", "--client-exe", "/opt/u"};
    // Appends extra options to the client's set, so each case adds exactly one option that pkexec
    // must not pass.
    const auto with = [&client](const Arguments& extra)
    {
        Arguments arguments = client;
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    };
    const Case cases[] = {
        {client, "1000", true},
        {{"--install", "--client-uid", "1000"}, "1000", true},
        {client, "1001", false},
        {{"--install", "--client-exe", "/opt/u"}, "1000", false},
        {with({"--install-folder", "/tmp/x"}), "1000", false},
        {with({"--log-file", "/tmp/x"}), "1000", false},
        {with({"--package-installer", "/tmp/x"}), "1000", false},
        {with({"--socket-folder", "/tmp/x"}), "1000", false},
        {with({"--label", "com.Norvane.Other"}), "1000", false},
        {with({"--record", "/tmp/x"}), "1000", false},
        {with({"--trusted-keys", "/tmp/x"}), "1000", false},
        {with({"--staging-folder", "/tmp/x"}), "1000", false},
        {with({"--daemon"}), "1000", false},
        // Through pkexec the helper only installs itself: never a daemon of the user's choosing.
        {{"--daemon", "--trusted-keys", "/tmp/x", "--staging-folder", "/tmp/y"}, "1000", false},
        {{"--version"}, "1000", false},
        // Without pkexec (root ran the helper itself) every option is root's own choice.
        {with({"--install-folder", "/tmp/x", "--label", "com.Norvane.Other"}), nullptr, true},
    };
    for (const Case& entry : cases)
    {
        HelperOptions options;
        ASSERT_TRUE(options.Parse(entry.mArguments));
        std::string error;
        // A refusal must also fill error, and an allowed run must leave it empty, as the next
        // check requires.
        EXPECT_EQ(options.AllowedThroughPkexec(entry.mPkexecUid, error), entry.mAllowed)
            << entry.mArguments.back() << " " << error;
        EXPECT_EQ(error.empty(), entry.mAllowed) << entry.mArguments.back();
    }
    for (const std::string name : {"--install", "--client-uid", "--client-exe"})
    {
        EXPECT_TRUE(HelperOptions::IsTakenThroughPkexec(name)) << name;
    }
}

}  // namespace
}  // namespace Norvane::Helper
