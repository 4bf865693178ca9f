#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "IPCDescriptor.h"

namespace Norvane::IPC
{

// A dictionary of typed members, the unit that travels over the link. Keys are texts without
// zero bytes; a member is a string (a text without zero bytes), data (any bytes) or an open file
// descriptor, which the link passes to the peer's process beside the serialized bytes.
class IPCDictionary
{
public:
    enum class Type : std::uint8_t
    {
        kString = 1,
        kData = 2,
        kDescriptor = 3,
    };

    // Descriptors one dictionary may carry; a peer that sends more is refused.
    static constexpr std::size_t kMaxDescriptors = 4;

    // Sets a string member. Key and value are taken as C strings: each ends at its first zero
    // byte.
    void SetString(const std::string& key, const std::string& value);
    // Sets a data member holding every byte of value. The key ends at its first zero byte.
    void SetData(const std::string& key, const std::string& value);

    // Sets a descriptor member holding a close-on-exec duplicate of descriptor (the caller keeps
    // its own). False, with nothing set, when it cannot be duplicated or the dictionary carries
    // kMaxDescriptors already.
    bool SetDescriptor(const std::string& key, int descriptor);

    // The member's value when it exists with that type, else null.
    const std::string* GetString(const std::string& key) const;
    const std::string* GetData(const std::string& key) const;
    // The member's descriptor, owned by the dictionary and its copies; -1 when there is none.
    int GetDescriptor(const std::string& key) const;

    // The descriptors of the descriptor members, in the order of the indexes that Serialize
    // writes for them.
    std::vector<int> Descriptors() const;
    // Hands the descriptors received with a parsed dictionary to its descriptor members, index
    // by index, and takes ownership of them. False, with every one of them closed, when their
    // number is not the number of descriptor members.
    bool AttachDescriptors(const std::vector<int>& received);

    std::size_t Size() const { return mMembers.size(); }

    // Appends the members to out: a 32-bit count, then per member its type byte, the key's
    // length and bytes, the value's length and bytes (lengths 32-bit big-endian). The value of a
    // descriptor member is its 32-bit index among Descriptors().
    void Serialize(std::string& out) const;
    // Reads exactly the bytes that Serialize writes. Returns false for anything malformed
    // (truncated, trailing bytes, unknown type, zero byte in a key or string, duplicate key, a
    // descriptor index that is not the next one, more than kMaxDescriptors descriptors). The
    // descriptor members hold no descriptor until AttachDescriptors.
    static bool Parse(const char* data, std::size_t size, IPCDictionary& dictionary);

private:
    struct Member
    {
        Type mType;
        std::string mValue;
        std::shared_ptr<const IPCDescriptor> mDescriptor;
    };

    const std::string* Get(const std::string& key, Type type) const;

    std::map<std::string, Member> mMembers;
};

}  // namespace Norvane::IPC
