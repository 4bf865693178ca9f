/*
 * Checks packages against Ed25519 public keys through OpenSSL and makes the keys and signatures
 * for them. LoadKeys replaces the key list from PEM text. Verify accepts a signature when any
 * loaded key verifies it, and VerifyDescriptor feeds it a memory-mapped regular file. VerifyFile
 * reads the file named by the package path plus kSuffix, which is either a raw signature of kSize
 * bytes or a statement that PackageStatement parses and confirms against the package's hash.
 * MakeKeyPair and Sign produce the PEM keys and signatures that these checks accept.
 */
#include "PackageSignature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "PackageStatement.h"
#include "TrustedKeys.h"
#include "basictools/logger/CLog.h"

namespace Norvane::IPC
{
namespace
{

void LogError(const std::string& text)
{
    CSingleton<CLog>::getInstance()->buildLog("install", ELogLevel::kError, text);
}

// Takes the oldest queued OpenSSL error and clears the rest, so later calls start from an empty
// queue.
std::string OpenSslError()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Writes a key as PEM, with a private key unencrypted; the text is empty when writing fails.
std::string ToPem(EVP_PKEY* key, bool isPrivate)
{
    Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio ||
        (isPrivate ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                   : PEM_write_bio_PUBKEY(bio.get(), key)) != 1)
    {
        return std::string();
    }
    char* text = nullptr;
    // A memory BIO's text is not zero-terminated, so its length is taken from the returned size.
    const long size = BIO_get_mem_data(bio.get(), &text);
    return size > 0 ? std::string(text, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace

std::string PackageSignature::BuiltInKeys()
{
    return kBuiltInTrustedKeys;
}

bool PackageSignature::LoadKeys(const std::string& pem)
{
    static const std::string kBegin = "-----BEGIN PUBLIC KEY-----";
    static const std::string kEnd = "-----END PUBLIC KEY-----";
    static const char* const kSpace = " \t\r\n";
    // The old keys go first, so a failed load leaves none, and Verify then refuses every
    // signature.
    mKeys.clear();
    std::vector<std::shared_ptr<EVP_PKEY>> keys;
    std::size_t position = 0;
    // Blocks of keys with nothing but white space around them; anything else is refused, not
    // skipped.
    while (position < pem.size())
    {
        const std::size_t begin = pem.find_first_not_of(kSpace, position);
        if (begin == std::string::npos)
        {
            break;
        }
        const std::size_t end = pem.find(kEnd, begin);
        // Each block must open with the BEGIN line right after white space and have an END line
        // later on; any other text fails the whole load.
        if (pem.compare(begin, kBegin.size(), kBegin) != 0 || end == std::string::npos)
        {
            LogError("The trusted keys hold text that is not a public key");
            return false;
        }
        position = end + kEnd.size();
        // Each block is read on its own from a separate buffer, with a newline appended to end its
        // END line.
        const std::string block = pem.substr(begin, position - begin) + "\n";
        Bio bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())), &BIO_free);
        std::shared_ptr<EVP_PKEY> key(
            bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr,
            &EVP_PKEY_free);
        // Only Ed25519 keys are kept; one key of another type fails the whole load.
        if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
        {
            LogError(key ? std::string("A trusted key is not an Ed25519 public key")
                         : "A trusted key cannot be read: " + OpenSslError());
            return false;
        }
        keys.push_back(key);
    }
    // Empty text, or text that is only white space, holds no key and fails.
    if (keys.empty())
    {
        LogError("The trusted keys hold no public key");
        return false;
    }
    // Keys are swapped in only after every block has loaded.
    mKeys.swap(keys);
    return true;
}

bool PackageSignature::Verify(const unsigned char* data, std::size_t size,
                              const std::string& signature) const
{
    // A signature of any other length fails before any key is tried.
    if (signature.size() != kSize)
    {
        return false;
    }
    // An empty message still gets a non-null pointer, since data is null for an empty file.
    static const unsigned char kNothing = 0;
    for (const auto& key : mKeys)
    {
        Context context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        // Ed25519 takes the whole message in one EVP_DigestVerify call with no separate digest, so
        // the digest type is null.
        if (context &&
            EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(context.get(),
                             reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), size == 0 ? &kNothing : data, size) == 1)
        {
            return true;
        }
        // Errors left by a failed key are cleared so they do not surface in a later OpenSslError.
        ERR_clear_error();
    }
    return false;
}

bool PackageSignature::VerifyDescriptor(int descriptor, const std::string& signature) const
{
    struct stat info
    {
    };
    // Only regular files pass, so st_size is the length to map.
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode))
    {
        return false;
    }
    const std::size_t size = static_cast<std::size_t>(info.st_size);
    // mmap refuses a zero length, so an empty file is verified as an empty message.
    if (size == 0)
    {
        return Verify(nullptr, 0, signature);
    }
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (mapped == MAP_FAILED)
    {
        LogError(std::string("Cannot map a package: ") + std::strerror(errno));
        return false;
    }
    const bool verified = Verify(static_cast<const unsigned char*>(mapped), size, signature);
    ::munmap(mapped, size);
    return verified;
}

bool PackageSignature::VerifyFile(const std::string& file, std::string& reason) const
{
    std::ifstream input(file + kSuffix, std::ios::binary);
    if (!input)
    {
        reason = "the package has no signature";
        return false;
    }
    // Either form fits: a raw signature, or a statement of at most its bound (one byte more
    // shows a longer file).
    std::string signature(std::max(kSize, PackageStatement::kMaxSize) + 1, '\0');
    input.read(&signature[0], static_cast<std::streamsize>(signature.size()));
    // The buffer shrinks to the bytes actually read.
    signature.resize(static_cast<std::size_t>(input.gcount()));
    PackageStatement statement;
    std::string problem;
    // Exactly kSize bytes are taken as a raw signature; any other length must parse as a
    // statement.
    if (signature.size() != kSize && !statement.Parse(signature, problem))
    {
        reason = PackageStatement::MalformedReason(problem);
        return false;
    }
    // O_NONBLOCK keeps the open from hanging when the path names a FIFO; VerifyDescriptor then
    // refuses anything but a regular file.
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0)
    {
        reason = std::string("the package cannot be opened: ") + std::strerror(errno);
        return false;
    }
    bool verified = false;
    // The raw form is checked against the package bytes directly; the statement form hashes the
    // package and lets the statement confirm its size and digest.
    if (signature.size() == kSize)
    {
        verified = VerifyDescriptor(descriptor, signature);
        if (!verified)
        {
            reason = "the signature does not match the package";
        }
    }
    else
    {
        std::uint64_t size = 0;
        std::string digest;
        if (!PackageStatement::HashFile(descriptor, size, digest))
        {
            reason = std::string("the package cannot be read: ") + std::strerror(errno);
        }
        else
        {
            verified = statement.Confirms(*this, size, digest, reason);
        }
    }
    ::close(descriptor);
    return verified;
}

bool PackageSignature::MakeKeyPair(std::string& privatePem, std::string& publicPem)
{
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    // raw receives a key only when generation succeeds, and only then does Key take ownership of
    // it.
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_keygen(context.get(), &raw) != 1)
    {
        LogError("Cannot make a key pair: " + OpenSslError());
        return false;
    }
    Key key(raw, &EVP_PKEY_free);
    privatePem = ToPem(key.get(), true);
    publicPem = ToPem(key.get(), false);
    // Fails when either PEM text came out empty.
    return !privatePem.empty() && !publicPem.empty();
}

bool PackageSignature::Sign(const std::string& privatePem, const std::string& data,
                            std::string& signature)
{
    Bio bio(BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size())), &BIO_free);
    Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
            &EVP_PKEY_free);
    Context context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The buffer starts at kSize bytes; EVP_DigestSign writes the real length back into size, and
    // the buffer is then cut to it.
    signature.assign(kSize, '\0');
    std::size_t size = signature.size();
    // A private key that cannot be read, or a missing context, fails together with the signing
    // calls.
    if (!key || !context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(&signature[0]), &size,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    {
        LogError("Cannot sign: " + OpenSslError());
        // A failed signing leaves signature empty.
        signature.clear();
        return false;
    }
    signature.resize(size);
    return true;
}

}  // namespace Norvane::IPC
