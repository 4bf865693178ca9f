#include "DeltaIndex.h"

#include <openssl/evp.h>
#include <zstd.h>

#include <cstring>
#include <memory>

namespace Norvane::UpdateManager
{

namespace
{

constexpr const char* kMagic = "norvane-delta 1";

bool IsLowerHex(const std::string& text, std::size_t digits)
{
    if (text.size() != digits)
    {
        return false;
    }
    for (const char c : text)
    {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
        {
            return false;
        }
    }
    return true;
}

// A decimal number without sign or leading zero, at most max.
bool ParseNumber(const std::string& text, std::uint64_t max, std::uint64_t& value)
{
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0'))
    {
        return false;
    }
    value = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
        {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value <= max;
}

// The fields of one line split at single spaces; an empty field (two spaces, a leading or a
// trailing space) makes the line invalid.
bool SplitFields(const std::string& line, std::vector<std::string>& fields)
{
    fields.clear();
    std::size_t start = 0;
    while (true)
    {
        const std::size_t space = line.find(' ', start);
        const std::string field =
            line.substr(start, space == std::string::npos ? std::string::npos : space - start);
        if (field.empty())
        {
            return false;
        }
        fields.push_back(field);
        if (space == std::string::npos)
        {
            return true;
        }
        start = space + 1;
    }
}

}  // namespace

bool DeltaIndex::Parse(const std::string& text, std::string& reason)
{
    mChunks.clear();
    std::size_t position = 0;
    std::size_t lineNumber = 0;
    std::vector<std::string> fields;
    std::int64_t total = 0;
    while (position < text.size())
    {
        const std::size_t end = text.find('\n', position);
        ++lineNumber;
        if (end == std::string::npos)
        {
            reason = "line " + std::to_string(lineNumber) + " does not end with a line feed";
            return false;
        }
        const std::string line = text.substr(position, end - position);
        position = end + 1;
        const std::string where = "line " + std::to_string(lineNumber) + ": ";
        if (lineNumber == 1)
        {
            if (line != kMagic)
            {
                reason = where + "not a delta index of version 1";
                return false;
            }
            continue;
        }
        if (!SplitFields(line, fields))
        {
            reason = where + "empty field";
            return false;
        }
        std::uint64_t number = 0;
        if (lineNumber == 2)
        {
            if (fields.size() != 6 || fields[0] != "size" || fields[2] != "md5" ||
                fields[4] != "sha256" || !ParseNumber(fields[1], INT64_MAX, number) ||
                !IsLowerHex(fields[3], 32) || !IsLowerHex(fields[5], 64))
            {
                reason = where + "not the image's size, MD5 and SHA-256";
                return false;
            }
            mSize = static_cast<std::int64_t>(number);
            mMD5 = fields[3];
            mSHA256 = fields[5];
            continue;
        }
        if (mChunks.size() >= kMaxChunks)
        {
            reason = where + "more than " + std::to_string(kMaxChunks) + " chunks";
            return false;
        }
        Chunk chunk;
        std::uint64_t stored = 0;
        if (fields.size() != 3 || !IsLowerHex(fields[0], 64) ||
            !ParseNumber(fields[1], kMaxChunkLength, number) || number == 0 ||
            !ParseNumber(fields[2], number, stored) || stored == 0)
        {
            reason = where + "not a chunk (hash, length up to " + std::to_string(kMaxChunkLength) +
                     ", stored length)";
            return false;
        }
        chunk.mHash = fields[0];
        chunk.mLength = static_cast<std::uint32_t>(number);
        chunk.mStoredLength = static_cast<std::uint32_t>(stored);
        chunk.mOffset = total;
        if (mSize - total < static_cast<std::int64_t>(number))
        {
            reason = where + "the chunks pass the image's size";
            return false;
        }
        total += static_cast<std::int64_t>(number);
        mChunks.push_back(std::move(chunk));
    }
    if (lineNumber < 2)
    {
        reason = "no image line";
        return false;
    }
    if (total != mSize)
    {
        reason = "the chunks make " + std::to_string(total) + " bytes, the image has " +
                 std::to_string(mSize);
        return false;
    }
    return true;
}

std::string DeltaIndex::Serialize() const
{
    std::string text = std::string(kMagic) + "\n";
    text += "size " + std::to_string(mSize) + " md5 " + mMD5 + " sha256 " + mSHA256 + "\n";
    for (const Chunk& chunk : mChunks)
    {
        text += chunk.mHash + " " + std::to_string(chunk.mLength) + " " +
                std::to_string(chunk.mStoredLength) + "\n";
    }
    return text;
}

std::string DeltaIndex::SHA256(const unsigned char* data, std::size_t size)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1)
    {
        return std::string();
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i)
    {
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 0xF];
    }
    return text;
}

std::string DeltaIndex::Store(const unsigned char* data, std::size_t size, int level)
{
    std::string stored(ZSTD_compressBound(size), '\0');
    const std::size_t written = ZSTD_compress(stored.data(), stored.size(), data, size, level);
    if (ZSTD_isError(written) || written >= size)
    {
        return std::string(reinterpret_cast<const char*>(data), size);
    }
    stored.resize(written);
    return stored;
}

bool DeltaIndex::Unstore(const std::string& stored, std::size_t length, std::string& data)
{
    if (stored.size() == length)
    {
        data = stored;
        return true;
    }
    if (stored.size() > length)
    {
        return false;
    }
    data.assign(length, '\0');
    // A frame that decompresses to more or fewer bytes than the index says is refused.
    const std::size_t written = ZSTD_decompress(data.data(), length, stored.data(), stored.size());
    return !ZSTD_isError(written) && written == length;
}

}  // namespace Norvane::UpdateManager
