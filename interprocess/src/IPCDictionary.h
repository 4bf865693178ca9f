#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace Norvane::IPC
{

// A dictionary of typed members, the unit that travels over the link. Keys are texts without
// zero bytes; a member is either a string (a text without zero bytes) or data (any bytes).
class IPCDictionary
{
public:
    enum class Type : std::uint8_t
    {
        kString = 1,
        kData = 2,
    };

    // Sets a string member. Key and value are taken as C strings: each ends at its first zero
    // byte.
    void SetString(const std::string& key, const std::string& value);
    // Sets a data member holding every byte of value. The key ends at its first zero byte.
    void SetData(const std::string& key, const std::string& value);

    // The member's value when it exists with that type, else null.
    const std::string* GetString(const std::string& key) const;
    const std::string* GetData(const std::string& key) const;

    std::size_t Size() const { return mMembers.size(); }

    // Appends the members to out: a 32-bit count, then per member its type byte, the key's
    // length and bytes, the value's length and bytes (lengths 32-bit big-endian).
    void Serialize(std::string& out) const;
    // Reads exactly the bytes that Serialize writes. Returns false for anything malformed
    // (truncated, trailing bytes, unknown type, zero byte in a key or string, duplicate key).
    static bool Parse(const char* data, std::size_t size, IPCDictionary& dictionary);

private:
    struct Member
    {
        Type mType;
        std::string mValue;
    };

    const std::string* Get(const std::string& key, Type type) const;

    std::map<std::string, Member> mMembers;
};

}  // namespace Norvane::IPC
