// The signed-digest form of a package's signature file: what parses, and what a parsed
// statement confirms.

#include "interprocess/src/PackageStatement.h"

#include <gtest/gtest.h>

#include <string>

#include "interprocess/src/PackageSignature.h"

namespace Norvane::IPC
{
namespace
{

// At 14 bytes, this makes the good statement's size line read "size 14", so each refused size
// variant below differs from it only in form.
const std::string kData = "package bytes\n";

// Makes two key pairs but loads only the first public key into mTrusted, so statements made with
// mOtherPrivate must fail as unsigned by a trusted key.
struct Keys
{
    Keys()
    {
        EXPECT_TRUE(PackageSignature::MakeKeyPair(mPrivate, mPublic));
        EXPECT_TRUE(PackageSignature::MakeKeyPair(mOtherPrivate, mOtherPublic));
        EXPECT_TRUE(mTrusted.LoadKeys(mPublic));
    }
    std::string mPrivate;
    std::string mPublic;
    std::string mOtherPrivate;
    std::string mOtherPublic;
    PackageSignature mTrusted;
};

// The text with its line'th line (from 0) replaced.
std::string WithLine(const std::string& text, int line, const std::string& replacement)
{
    std::size_t begin = 0;
    for (int i = 0; i < line; ++i)
    {
        begin = text.find('\n', begin) + 1;
    }
    const std::size_t end = text.find('\n', begin);
    // substr(end) starts at the newline, so the replaced line keeps its terminator and the lines
    // after it stay as they were.
    return text.substr(0, begin) + replacement + text.substr(end);
}

TEST(PackageStatementTest, ParsesOnlyTheExactForm)
{
    const Keys keys;
    std::string good;
    ASSERT_TRUE(PackageStatement::Make(keys.mPrivate, kData, good));
    PackageStatement statement;
    std::string reason;
    ASSERT_TRUE(statement.Parse(good, reason)) << reason << "\n" << good;
    EXPECT_EQ(statement.Size(), kData.size());
    EXPECT_EQ(statement.Digest().size(), PackageStatement::kDigestSize);
    EXPECT_EQ(statement.Signature().size(), PackageSignature::kSize);
    // The signed text ends with the newline before the last line, so it excludes the signature
    // line; size() - 2 skips the final newline so that rfind finds the one ending the digest line.
    EXPECT_EQ(statement.SignedText(), good.substr(0, good.rfind('\n', good.size() - 2) + 1));
    // rfind with position 0 matches only at the start, so this checks that the signed text begins
    // with the first line and its newline.
    EXPECT_EQ(statement.SignedText().rfind(std::string(PackageStatement::kFirstLine) + "\n", 0),
              0u);

    const std::string digestLine = good.substr(good.find("sha256 "), 7 + 64);
    // The signature line is the last 128 characters before the final newline.
    const std::string signatureLine = good.substr(good.size() - 129, 128);
    std::string upperDigest = digestLine;
    // Index 7 is the first hex digit after "sha256 ", so one upper-case digit is enough to break a
    // digest that is otherwise valid.
    upperDigest[7] = 'A';
    std::string upperSignature = signatureLine;
    upperSignature[0] = 'F';
    const struct
    {
        const char* mName;
        std::string mText;
    } refused[] = {
        {"empty", ""},
        {"only the first line", std::string(PackageStatement::kFirstLine) + "\n"},
        {"another form", WithLine(good, 0, "norvane-delta 1")},
        {"a later version", WithLine(good, 0, "norvane-package-digest 2")},
        {"size with a leading zero", WithLine(good, 1, "size 014")},
        {"size with a sign", WithLine(good, 1, "size +14")},
        {"negative size", WithLine(good, 1, "size -14")},
        {"size past 64 bits", WithLine(good, 1, "size 18446744073709551616")},
        {"size in hex", WithLine(good, 1, "size 0xe")},
        {"no size", WithLine(good, 1, "size ")},
        {"two spaces", WithLine(good, 1, "size  14")},
        {"upper-case digest", WithLine(good, 2, upperDigest)},
        {"short digest", WithLine(good, 2, digestLine.substr(0, digestLine.size() - 1))},
        {"long digest", WithLine(good, 2, digestLine + "0")},
        {"another digest's name", WithLine(good, 2, "sha512 " + digestLine.substr(7))},
        {"upper-case signature", WithLine(good, 3, upperSignature)},
        {"short signature", WithLine(good, 3, signatureLine.substr(2))},
        {"labelled signature", WithLine(good, 3, "ed25519 " + signatureLine)},
        {"fields swapped",
         WithLine(WithLine(good, 1, digestLine), 2, "size " + std::to_string(kData.size()))},
        {"carriage returns", WithLine(good, 1, "size 14\r")},
        {"no last newline", good.substr(0, good.size() - 1)},
        {"a blank line after", good + "\n"},
        {"a fifth line", good + "comment\n"},
        {"truncated", good.substr(0, good.size() / 2)},
        {"longer than the bound", good + std::string(PackageStatement::kMaxSize, 'x')},
        {"a raw signature", signatureLine.substr(0, 64)},
    };
    // Each row gets a fresh statement, so no refusal can pass on state left by an earlier row.
    for (const auto& row : refused)
    {
        PackageStatement parsed;
        EXPECT_FALSE(parsed.Parse(row.mText, reason)) << row.mName << ":\n" << row.mText;
        // A refusal must always set a reason, leave no signed text and verify under no key.
        EXPECT_FALSE(reason.empty()) << row.mName;
        EXPECT_TRUE(parsed.SignedText().empty()) << row.mName;
        EXPECT_FALSE(parsed.IsSignedBy(keys.mTrusted)) << row.mName;
    }
    // A failed parse empties a statement that held one.
    EXPECT_FALSE(statement.Parse(good + "x", reason));
    EXPECT_FALSE(statement.IsSignedBy(keys.mTrusted));
}

TEST(PackageStatementTest, ConfirmsOnlyTheSignedSizeAndDigestByATrustedKey)
{
    const Keys keys;
    std::string good;
    std::string byOther;
    std::string ofOther;
    ASSERT_TRUE(PackageStatement::Make(keys.mPrivate, kData, good));
    ASSERT_TRUE(PackageStatement::Make(keys.mOtherPrivate, kData, byOther));
    ASSERT_TRUE(PackageStatement::Make(keys.mPrivate, "other bytes\n", ofOther));
    PackageStatement parsed;
    std::string reason;
    ASSERT_TRUE(parsed.Parse(good, reason));
    const std::string digest = parsed.Digest();
    std::string flippedDigest = digest;
    // Flipping the low bit of the first byte gives a digest of the right length that differs by
    // one bit.
    flippedDigest[0] = static_cast<char>(flippedDigest[0] ^ 1);
    // The size and digest lines changed and left with the old signature.
    const std::string resized = WithLine(good, 1, "size 15");
    // Changes the last hex digit of the signature, the character before the final newline, to
    // another digit so that the line always changes.
    std::string flippedSignature = good;
    flippedSignature[flippedSignature.size() - 2] =
        flippedSignature[flippedSignature.size() - 2] == '0' ? '1' : '0';

    const struct
    {
        const char* mName;
        std::string mText;
        std::uint64_t mSize;
        std::string mDigest;
        // An expected reason that is empty means Confirms must succeed and leave why empty.
        std::string mReason;  // empty: confirmed
    } cases[] = {
        {"good", good, kData.size(), digest, ""},
        {"another key", byOther, kData.size(), digest,
         "the statement is not signed by a trusted key"},
        {"a changed signature", flippedSignature, kData.size(), digest,
         "the statement is not signed by a trusted key"},
        {"a changed size line", resized, 15, digest,
         "the statement is not signed by a trusted key"},
        {"another size", good, kData.size() + 1, digest,
         "the package's size is not the statement's"},
        {"another digest", good, kData.size(), flippedDigest,
         "the package's SHA-256 is not the statement's"},
        {"no digest", good, kData.size(), "", "the package's SHA-256 is not the statement's"},
        {"valid for other bytes", ofOther, kData.size(), digest,
         "the package's size is not the statement's"},
    };
    // The expected reasons fix the order of the checks: the 15-byte case fails on the signature,
    // not the size, so the signature is checked first; "other bytes\n" is 12 bytes against 14, so
    // its validly signed statement fails on size before digest.
    for (const auto& row : cases)
    {
        PackageStatement statement;
        ASSERT_TRUE(statement.Parse(row.mText, reason)) << row.mName << ": " << reason;
        std::string why;
        EXPECT_EQ(statement.Confirms(keys.mTrusted, row.mSize, row.mDigest, why),
                  row.mReason.empty())
            << row.mName;
        EXPECT_EQ(why, row.mReason) << row.mName;
    }
    // The signature covers the statement's text, never the package's bytes: the raw signature of
    // the package is no signature of its statement.
    std::string raw;
    // Signing kData directly gives a signature over the package bytes, not over the statement's
    // text, so it must not verify as the statement's signature.
    ASSERT_TRUE(PackageSignature::Sign(keys.mPrivate, kData, raw));
    EXPECT_FALSE(
        keys.mTrusted.Verify(reinterpret_cast<const unsigned char*>(parsed.SignedText().data()),
                             parsed.SignedText().size(), raw));
}

}  // namespace
}  // namespace Norvane::IPC
