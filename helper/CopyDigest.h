#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace Norvane::Helper
{

// The SHA-256 and the byte count of a file that another process writes from its start to its
// end, taken from the file itself while it grows: what is hashed is what the file holds, read
// back behind the writer, so the hash costs no second pass after the copy and runs beside it.
// The caller says how far the file is complete (its size, which a writer extends only after the
// bytes below it are in place). One thread uses an object.
class CopyDigest
{
public:
    static constexpr std::size_t kDigestSize = 32;

    CopyDigest();
    ~CopyDigest();

    CopyDigest(const CopyDigest&) = delete;
    CopyDigest& operator=(const CopyDigest&) = delete;

    // Hashes the bytes of descriptor from Bytes() up to end, at most maxBytes of them in this
    // call (so that the caller gets back to its other work). False, for good, when the file
    // cannot be read there or reads fewer bytes than end says (one log line).
    bool Follow(int descriptor, std::uint64_t end, std::uint64_t maxBytes);
    // How many bytes from the file's start are hashed.
    std::uint64_t Bytes() const { return mBytes; }
    // Ends the hash: the 32 raw bytes of the SHA-256 of the first Bytes() bytes. False when
    // hashing failed at any point.
    bool Finish(std::string& digest);

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> mContext;
    std::vector<char> mBuffer;
    std::uint64_t mBytes = 0;
    bool mFailed = false;
};

}  // namespace Norvane::Helper
