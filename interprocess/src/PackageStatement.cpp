/*
 * Reads, checks and writes the text form of a package's signature file. Parse walks the text line
 * by line with NextLine and WithLabel and fills a local copy, which replaces the object only when
 * every line fits. While doing so it keeps the exact bytes up to the digest line as the signed
 * text. IsSignedBy and Confirms check those bytes against PackageSignature's keys, then compare
 * the size and SHA-256 that the caller took, which HashFile can compute. SignedTextFor and Make
 * build the same layout from a size, a digest and a private key.
 */
#include "PackageStatement.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "PackageSignature.h"
#include "basictools/stlutils.h"

namespace Norvane::IPC
{
namespace
{

const char* const kSizeLabel = "size ";
const char* const kDigestLabel = "sha256 ";

// Decimal digits without a leading zero (but "0"), at most UINT64_MAX.
bool FromDecimal(const std::string& text, std::uint64_t& value)
{
    // The 20-digit cap matches the length of UINT64_MAX. The leading-zero rule gives each number
    // one spelling, so "007" is refused while "0" passes.
    if (text.empty() || text.size() > 20 || (text[0] == '0' && text.size() > 1))
    {
        return false;
    }
    value = 0;
    for (const char digit : text)
    {
        if (digit < '0' || digit > '9')
        {
            return false;
        }
        const auto add = static_cast<std::uint64_t>(digit - '0');
        // Refuses overflow before multiplying. For value 1844674407370955161, digit 6 gives
        // (UINT64_MAX - 6) / 10 = 1844674407370955160, which value exceeds, so it is refused;
        // digit 5 passes and yields exactly UINT64_MAX.
        if (value > (UINT64_MAX - add) / 10)
        {
            return false;
        }
        value = value * 10 + add;
    }
    return true;
}

// The next line of text from position, without its newline; false when no newline ends it.
bool NextLine(const std::string& text, std::size_t& position, std::string& line)
{
    const std::size_t end = text.find('\n', position);
    if (end == std::string::npos)
    {
        // A last line without a newline counts as missing, so a statement must end with a newline.
        return false;
    }
    line = text.substr(position, end - position);
    position = end + 1;
    return true;
}

bool WithLabel(const std::string& line, const std::string& label, std::string& value)
{
    // The labels carry their trailing space, so "size" followed by nothing or a tab fails here.
    // "size " followed by nothing yields an empty value, which FromDecimal refuses.
    if (line.size() < label.size() || line.compare(0, label.size(), label) != 0)
    {
        return false;
    }
    value = line.substr(label.size());
    return true;
}

}  // namespace

// Resets itself and fills a local copy that is moved in only at the end, so every failing return
// leaves the statement empty.
bool PackageStatement::Parse(const std::string& text, std::string& reason)
{
    *this = PackageStatement();
    std::size_t position = 0;
    std::string line;
    std::string value;
    PackageStatement parsed;
    // The length is refused before any scanning, so an oversized text costs no parsing.
    if (text.size() > kMaxSize)
    {
        reason = "the statement is longer than " + std::to_string(kMaxSize) + " bytes";
        return false;
    }
    if (!NextLine(text, position, line) || line != kFirstLine)
    {
        reason = std::string("the first line is not \"") + kFirstLine + "\"";
        return false;
    }
    if (!NextLine(text, position, line) || !WithLabel(line, kSizeLabel, value) ||
        !FromDecimal(value, parsed.mSize))
    {
        reason = "the second line is not the package's size";
        return false;
    }
    if (!NextLine(text, position, line) || !WithLabel(line, kDigestLabel, value) ||
        !stlutils::FromHex(value, kDigestSize, parsed.mDigest))
    {
        reason = "the third line is not the package's SHA-256";
        return false;
    }
    // Position now sits just past the digest line's newline, so the signed bytes are the three
    // lines with their newlines, the same text SignedTextFor builds.
    parsed.mSignedText = text.substr(0, position);
    if (!NextLine(text, position, line) ||
        !stlutils::FromHex(line, PackageSignature::kSize, parsed.mSignature))
    {
        reason = "the fourth line is not a signature";
        return false;
    }
    // Position equals the text's size only when the signature line's newline is the last byte.
    if (position != text.size())
    {
        reason = "the statement goes on after its signature";
        return false;
    }
    *this = std::move(parsed);
    return true;
}

bool PackageStatement::IsSignedBy(const PackageSignature& keys) const
{
    // An empty signed text means no successful Parse, so an unparsed statement never counts as
    // signed.
    return !mSignedText.empty() &&
           keys.Verify(reinterpret_cast<const unsigned char*>(mSignedText.data()),
                       mSignedText.size(), mSignature);
}

bool PackageStatement::Confirms(const PackageSignature& keys, std::uint64_t size,
                                const std::string& digest, std::string& reason) const
{
    if (!IsSignedBy(keys))
    {
        reason = "the statement is not signed by a trusted key";
        return false;
    }
    if (size != mSize)
    {
        reason = "the package's size is not the statement's";
        return false;
    }
    // Checks the length first, so a digest of another size from the caller is refused with the
    // same reason.
    if (digest.size() != kDigestSize || digest != mDigest)
    {
        reason = "the package's SHA-256 is not the statement's";
        return false;
    }
    return true;
}

std::string PackageStatement::MalformedReason(const std::string& problem)
{
    return "the signature is neither 64 bytes long nor a package statement (" + problem + ")";
}

bool PackageStatement::HashFile(int descriptor, std::uint64_t& size, std::string& digest)
{
    // The unique_ptr frees the context on every early return.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    {
        return false;
    }
    std::vector<char> buffer(1 << 20);
    size = 0;
    for (;;)
    {
        // Reading at the running size as offset starts at the file's beginning whatever the
        // descriptor's offset is, and pread leaves that offset unchanged.
        const ssize_t got =
            ::pread(descriptor, buffer.data(), buffer.size(), static_cast<off_t>(size));
        // An interrupted read is retried at the same offset.
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got < 0)
        {
            return false;
        }
        if (got == 0)
        {
            break;
        }
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got)) != 1)
        {
            return false;
        }
        // Size is both the next read offset and the byte count handed back.
        size += static_cast<std::uint64_t>(got);
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), bytes.data(), &length) != 1)
    {
        return false;
    }
    digest.assign(reinterpret_cast<const char*>(bytes.data()), length);
    return true;
}

std::string PackageStatement::SignedTextFor(std::uint64_t size, const std::string& digest)
{
    return std::string(kFirstLine) + "\n" + kSizeLabel + std::to_string(size) + "\n" +
           kDigestLabel + stlutils::ToHex(digest) + "\n";
}

bool PackageStatement::Make(const std::string& privatePem, const std::string& data,
                            std::string& text)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digestSize = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &digestSize, EVP_sha256(), nullptr) !=
        1)
    {
        return false;
    }
    const std::string signedText = SignedTextFor(
        data.size(), std::string(reinterpret_cast<const char*>(digest.data()), digestSize));
    std::string signature;
    if (!PackageSignature::Sign(privatePem, signedText, signature))
    {
        return false;
    }
    // The hex signature line follows the signed text and ends with a newline, the layout Parse
    // reads.
    text = signedText + stlutils::ToHex(signature) + "\n";
    return true;
}

}  // namespace Norvane::IPC
