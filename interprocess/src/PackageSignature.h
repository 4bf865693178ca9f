#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace Norvane::IPC
{

// Ed25519 signatures of packages. The file beside a package, named after it with ".sig" appended,
// holds either a signed statement of the package's size and SHA-256 (PackageStatement, what
// makers write) or the raw 64 bytes of a signature of the whole package file (the older form).
// Verification accepts a signature of any of the trusted public keys.
class PackageSignature
{
public:
    static constexpr std::size_t kSize = 64;
    static constexpr const char* kSuffix = ".sig";
    // Name of the file of trusted public keys beside the helper's installation record.
    static constexpr const char* kKeysFileName = "trusted-keys.pem";

    // The public keys built into this program (PEM text; empty when none was configured).
    static std::string BuiltInKeys();

    // Replaces the trusted keys with the Ed25519 public keys of the PEM text. False (and one log
    // line) when the text holds no key, or anything that is not an Ed25519 public key.
    bool LoadKeys(const std::string& pem);
    bool HasKeys() const { return !mKeys.empty(); }
    std::size_t KeyCount() const { return mKeys.size(); }

    // True when signature is the signature of the size bytes at data by one of the keys.
    bool Verify(const unsigned char* data, std::size_t size, const std::string& signature) const;
    // The same over the whole content of an open regular file (read through a mapping).
    bool VerifyDescriptor(int descriptor, const std::string& signature) const;
    // The same for a file and the signature file beside it, in either form; else false with the
    // reason.
    bool VerifyFile(const std::string& file, std::string& reason) const;

    // For makers and tests: a new key pair as PEM texts, and the signature of data.
    static bool MakeKeyPair(std::string& privatePem, std::string& publicPem);
    static bool Sign(const std::string& privatePem, const std::string& data,
                     std::string& signature);

private:
    std::vector<std::shared_ptr<EVP_PKEY>> mKeys;
};

}  // namespace Norvane::IPC
