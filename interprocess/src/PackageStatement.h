#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Norvane::IPC
{

class PackageSignature;

// The signed-digest form of a package's ".sig" file: a short text that names the package's size
// and SHA-256, followed by the Ed25519 signature of that text. A signer hashes the package once;
// the helper checks the digest of its own copy, taken while it copies, and the signature of a
// few hundred bytes, instead of a second pass of Ed25519 over the whole package.
//
//   norvane-package-digest 1\n
//   size <decimal, no leading zeros>\n
//   sha256 <64 lower-case hex digits>\n
//   <128 lower-case hex digits: the signature of the three lines above, newlines included>\n
//
// The first line names the form and its version, so that a statement is never taken for another
// text that the same key signs (a delta index begins with a line of its own) and a later version
// is refused by this one. Nothing else is accepted: no other order, no blank or extra lines, no
// carriage returns, nothing after the last newline, no more than kMaxSize bytes.
class PackageStatement
{
public:
    static constexpr const char* kFirstLine = "norvane-package-digest 1";
    static constexpr std::size_t kMaxSize = 512;
    static constexpr std::size_t kDigestSize = 32;

    // Reads text as a statement. True when it has exactly the form above; else false with the
    // reason (for one log line of the caller), and the statement is left empty.
    bool Parse(const std::string& text, std::string& reason);

    std::uint64_t Size() const { return mSize; }
    // The raw 32 bytes of the package's SHA-256.
    const std::string& Digest() const { return mDigest; }
    // The bytes that the signature covers: the text up to and including the digest's line.
    const std::string& SignedText() const { return mSignedText; }
    // The raw 64 bytes of the signature.
    const std::string& Signature() const { return mSignature; }

    // True when the signature of SignedText() is one of a trusted key.
    bool IsSignedBy(const PackageSignature& keys) const;
    // True when the statement is signed by one of keys and names a package of size bytes whose
    // SHA-256 is digest (32 raw bytes); else false with the reason.
    bool Confirms(const PackageSignature& keys, std::uint64_t size, const std::string& digest,
                  std::string& reason) const;

    // The reason given for a signature file that is neither a raw signature nor a statement;
    // problem: what Parse said.
    static std::string MalformedReason(const std::string& problem);
    // The size and SHA-256 (32 raw bytes) of the whole file that descriptor reads (from its
    // start, whatever its offset). False when it cannot be read.
    static bool HashFile(int descriptor, std::uint64_t& size, std::string& digest);

    // The signed text for a package of size bytes with that SHA-256 (32 raw bytes).
    static std::string SignedTextFor(std::uint64_t size, const std::string& digest);
    // For makers and tests: the whole statement of data, signed with the private key (PEM).
    static bool Make(const std::string& privatePem, const std::string& data, std::string& text);

private:
    std::uint64_t mSize = 0;
    std::string mDigest;
    std::string mSignedText;
    std::string mSignature;
};

}  // namespace Norvane::IPC
