// Ed25519 signatures of packages with real keys: which keys load and which signatures verify,
// in either form of the signature file.

#include "interprocess/src/PackageSignature.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>

#include "basictools/process.h"
#include "interprocess/src/PackageStatement.h"

namespace Norvane::IPC
{
namespace
{

struct KeyPair
{
    // MakeKeyPair fills both strings; if it fails, gtest records the failure and construction
    // still finishes.
    KeyPair() { EXPECT_TRUE(PackageSignature::MakeKeyPair(mPrivate, mPublic)); }
    std::string mPrivate;
    std::string mPublic;
};

// A valid public key of another kind (EC P-256).
std::string EcPublicKey()
{
    // EVP_PKEY_Q_keygen makes a fresh P-256 key, and the deleter frees it on every return path.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    // Any failure returns an empty string, which the caller asserts against.
    if (!key || !bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1)
    {
        return std::string();
    }
    char* text = nullptr;
    // BIO_get_mem_data gives the length of the PEM text in the memory BIO, and that length, not a
    // terminator, bounds the copy.
    const long size = BIO_get_mem_data(bio.get(), &text);
    return std::string(text, static_cast<std::size_t>(size));
}

TEST(PackageSignatureTest, LoadsEd25519PublicKeysOnly)
{
    const KeyPair first;
    const KeyPair second;
    const std::string ecKey = EcPublicKey();
    ASSERT_FALSE(ecKey.empty());
    PackageSignature keys;
    EXPECT_TRUE(keys.LoadKeys(first.mPublic));
    // A file may list several keys, as while a new key replaces an old one.
    EXPECT_TRUE(keys.LoadKeys(first.mPublic + "\n" + second.mPublic + "\n"));
    EXPECT_TRUE(keys.HasKeys());

    // Each of these is refused as a whole: empty text, plain text, a private key, a key of another
    // algorithm, a good key followed by anything else, and a truncated key.
    const std::string refused[] = {
        "",
        "not a key\n",
        first.mPrivate,
        ecKey,
        first.mPublic + ecKey,
        first.mPublic + "trailing text\n",
        first.mPublic.substr(0, first.mPublic.size() / 2),
    };
    for (const std::string& text : refused)
    {
        EXPECT_FALSE(keys.LoadKeys(text)) << text;
        // A refused load also drops the keys that the earlier successful load kept, so a bad file
        // leaves nothing trusted.
        EXPECT_FALSE(keys.HasKeys()) << "a failed load keeps no key: " << text;
    }
}

TEST(PackageSignatureTest, VerifiesOnlyTheSignatureOfTheSameBytesByATrustedKey)
{
    const KeyPair trusted;
    const KeyPair rotated;
    const KeyPair other;
    PackageSignature keys;
    // Two keys given back to back load together, and a signature by either of them verifies.
    ASSERT_TRUE(keys.LoadKeys(trusted.mPublic + rotated.mPublic));
    const std::string data = "package bytes\n";
    std::string good;
    std::string byRotated;
    std::string byOther;
    std::string ofOtherData;
    ASSERT_TRUE(PackageSignature::Sign(trusted.mPrivate, data, good));
    ASSERT_TRUE(PackageSignature::Sign(rotated.mPrivate, data, byRotated));
    ASSERT_TRUE(PackageSignature::Sign(other.mPrivate, data, byOther));
    ASSERT_TRUE(PackageSignature::Sign(trusted.mPrivate, data + "x", ofOtherData));
    // Ed25519 signatures are 64 bytes, the size that kSize must hold; the 63-byte and 65-byte
    // cases below are refused by size.
    ASSERT_EQ(good.size(), PackageSignature::kSize);
    std::string flipped = good;
    // One flipped bit in the signature, and one in the data, must each break verification.
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    std::string flippedData = data;
    flippedData[0] = static_cast<char>(flippedData[0] ^ 1);

    // Only a signature by one of the loaded keys over exactly these bytes verifies; a zero-filled
    // signature of the right size is refused too.
    const struct
    {
        std::string mData;
        std::string mSignature;
        bool mVerified;
    } cases[] = {
        {data, good, true},
        {data, byRotated, true},
        {data, byOther, false},
        {data, ofOtherData, false},
        {flippedData, good, false},
        {data, flipped, false},
        {data, good.substr(0, 63), false},
        {data, good + "x", false},
        {data, std::string(64, '\0'), false},
    };
    for (std::size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        const auto& entry = cases[i];
        EXPECT_EQ(keys.Verify(reinterpret_cast<const unsigned char*>(entry.mData.data()),
                              entry.mData.size(), entry.mSignature),
                  entry.mVerified)
            << "case " << i;
    }
    EXPECT_FALSE(PackageSignature().Verify(reinterpret_cast<const unsigned char*>(data.data()),
                                           data.size(), good))
        << "no key trusts nothing";
}

TEST(PackageSignatureTest, VerifiesAFileWithTheSignatureBesideIt)
{
    const KeyPair trusted;
    PackageSignature keys;
    ASSERT_TRUE(keys.LoadKeys(trusted.mPublic));
    const boost::filesystem::path folder =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path();
    boost::filesystem::create_directories(folder);
    const std::string package = (folder / "Product.pkg").string();
    const std::string content(300000, 'p');
    std::ofstream(package, std::ios::binary) << content;
    std::string reason;
    // A package with no signature file beside it fails with its own reason.
    EXPECT_FALSE(keys.VerifyFile(package, reason));
    EXPECT_EQ(reason, "the package has no signature");

    std::string signature;
    ASSERT_TRUE(PackageSignature::Sign(trusted.mPrivate, content, signature));
    // The signature file is the package path plus .sig; in the raw form it holds only the
    // signature bytes.
    std::ofstream(package + ".sig", std::ios::binary) << signature;
    EXPECT_TRUE(keys.VerifyFile(package, reason)) << reason;

    // Opening without app truncates the file, so the package becomes the content plus one byte.
    std::ofstream(package, std::ios::binary) << content << 'x';
    EXPECT_FALSE(keys.VerifyFile(package, reason));
    EXPECT_EQ(reason, "the signature does not match the package");
    // A 32-byte file is neither a raw signature nor a statement, so the reason starts with the
    // fixed text below.
    std::ofstream(package + ".sig", std::ios::binary) << signature.substr(0, 32);
    EXPECT_FALSE(keys.VerifyFile(package, reason));
    // rfind at position 0 returning 0 checks that the reason starts with this prefix; the rest of
    // the reason is not compared.
    EXPECT_EQ(reason.rfind("the signature is neither 64 bytes long nor a package statement (", 0),
              0u)
        << reason;

    // The statement form: the file's size and SHA-256 must be the statement's.
    std::string statement;
    // Make writes a statement of the content's size and SHA-256, signed with the private key.
    ASSERT_TRUE(PackageStatement::Make(trusted.mPrivate, content, statement));
    std::ofstream(package + ".sig", std::ios::binary) << statement;
    std::ofstream(package, std::ios::binary) << content;
    EXPECT_TRUE(keys.VerifyFile(package, reason)) << reason;
    std::string changed = content;
    // The size stays the same with one byte changed, so only the digest check can catch it.
    changed[1000] = 'q';
    std::ofstream(package, std::ios::binary) << changed;
    EXPECT_FALSE(keys.VerifyFile(package, reason));
    EXPECT_EQ(reason, "the package's SHA-256 is not the statement's");
    // The digest differs here too, yet the reason names the size, so the size is checked before
    // the digest.
    std::ofstream(package, std::ios::binary) << content << 'x';
    EXPECT_FALSE(keys.VerifyFile(package, reason));
    EXPECT_EQ(reason, "the package's size is not the statement's");
    boost::filesystem::remove_all(folder);
}

TEST(PackageSignatureTest, AcceptsTheKeysAndSignaturesOfTheSigningTool)
{
    const boost::filesystem::path folder =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path();
    boost::filesystem::create_directories(folder);
    const std::string privateKey = (folder / "maker.pem").string();
    const std::string publicKey = (folder / "maker.pub.pem").string();
    const std::string package = (folder / "Product.pkg").string();
    std::ofstream(package, std::ios::binary) << "package bytes\n";
    RunOptions options;
    options.mNullInput = true;
    options.mOutputFile = (folder / "tool.log").string();
    options.mTimeLimit = std::chrono::seconds(60);
    // keygen writes the private and public key files that both the tool and LoadKeys use below.
    ASSERT_EQ(RunProgram({UPDATER_SIGN_TOOL, "keygen", privateKey, publicKey}, options), 0);
    // The private key file may have no permission bits set for group or others.
    EXPECT_EQ(boost::filesystem::status(privateKey).permissions() & 077, 0)
        << "the private key is the maker's only";
    std::ifstream keyFile(publicKey);
    const std::string key((std::istreambuf_iterator<char>(keyFile)),
                          std::istreambuf_iterator<char>());
    PackageSignature keys;
    ASSERT_TRUE(keys.LoadKeys(key));
    // tool runs one signing command with the private key on the package; toolVerifies asks the
    // tool to check the package against the public key and is true on exit status 0.
    const auto tool = [&](const char* command) {
        return RunProgram({UPDATER_SIGN_TOOL, command, privateKey, package}, options);
    };
    const auto toolVerifies = [&] {
        return RunProgram({UPDATER_SIGN_TOOL, "verify", publicKey, package}, options) == 0;
    };
    // Reads the whole signature file as bytes.
    const auto signatureFile = [&]
    {
        std::ifstream input(package + PackageSignature::kSuffix, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
    };
    std::string reason;

    // Both forms, made by the tool, pass both checks; a changed package passes neither.
    for (const char* command : {"sign", "sign-package"})
    {
        SCOPED_TRACE(command);
        // The package is rewritten on each round, so both forms start from the same bytes.
        std::ofstream(package, std::ios::binary | std::ios::trunc) << "package bytes\n";
        ASSERT_EQ(tool(command), 0);
        EXPECT_TRUE(keys.VerifyFile(package, reason)) << reason;
        EXPECT_TRUE(toolVerifies());
        // Signing leaves no .sig.new file behind.
        EXPECT_FALSE(boost::filesystem::exists(package + ".sig.new"));
        // Appending one byte must make both the helper's check and the tool's check fail.
        std::ofstream(package, std::ios::binary | std::ios::app) << "x";
        EXPECT_FALSE(keys.VerifyFile(package, reason));
        EXPECT_FALSE(toolVerifies());
    }
    // The raw form is the bare signature; the statement is exactly the text of this build's.
    std::ofstream(package, std::ios::binary | std::ios::trunc) << "package bytes\n";
    ASSERT_EQ(tool("sign"), 0);
    // sign writes the bare signature and nothing else.
    EXPECT_EQ(signatureFile().size(), PackageSignature::kSize);
    ASSERT_EQ(tool("sign-package"), 0);
    PackageStatement statement;
    // sign-package writes a statement that PackageStatement parses.
    ASSERT_TRUE(statement.Parse(signatureFile(), reason)) << reason;
    // made is this build's statement for the same key and bytes, to be compared byte for byte with
    // the tool's.
    std::string made;
    std::ifstream privateFile(privateKey);
    ASSERT_TRUE(PackageStatement::Make(
        std::string(std::istreambuf_iterator<char>(privateFile), std::istreambuf_iterator<char>()),
        "package bytes\n", made));
    // Ed25519 signatures are deterministic: the same key signs the same text the same way.
    EXPECT_EQ(signatureFile(), made);

    // The tool's verify is as strict as the helper's parser.
    for (const std::string& text : {made + "\n", made.substr(0, made.size() - 1),
                                    "norvane-package-digest 2" + made.substr(made.find('\n'))})
    {
        // Each variant (an extra newline, a missing last byte, or the first line replaced by
        // norvane-package-digest 2) is written in place of the signature, and both verifiers must
        // refuse it.
        std::ofstream(package + PackageSignature::kSuffix, std::ios::binary | std::ios::trunc)
            << text;
        EXPECT_FALSE(toolVerifies()) << text;
        EXPECT_FALSE(keys.VerifyFile(package, reason)) << text;
    }
    // Removes the folder with the keys, the package, its signature and the log.
    boost::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace Norvane::IPC
