/*
 * Keeps members in a map ordered by key, so Serialize, Descriptors and AttachDescriptors all walk
 * descriptor members in the same order, and the index written for each one is its place in the
 * vector that travels beside the bytes. A sender sets members, then takes Descriptors() for the
 * out-of-band send and Serialize for the bytes. A receiver runs Parse, then AttachDescriptors with
 * what arrived. Descriptors are held through shared pointers, so copies of a dictionary share one
 * IPCDescriptor, and it closes once the last copy goes. Reader checks every read against the
 * buffer's end, and Parse replaces its output only on success.
 */
#include "IPCDictionary.h"

#include <unistd.h>

#include <cstring>

namespace Norvane::IPC
{
namespace
{

std::string CutAtZero(const std::string& text)
{
    // c_str stops at the first zero byte, so "ab\0c" becomes "ab".
    return std::string(text.c_str());
}

void AppendU32(std::string& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
    {
        // Most significant byte first: 0x01020304 appends 01 02 03 04.
        out.push_back(static_cast<char>((value >> shift) & 0xFFu));
    }
}

// Reads big-endian 32-bit values and byte runs from a buffer, refusing to run past its end.
class Reader
{
public:
    Reader(const char* data, std::size_t size) : mData(data), mSize(size) {}

    bool ReadU32(std::uint32_t& value)
    {
        // Written as size minus position so the check cannot overflow; position never passes size.
        if (mSize - mPosition < 4)
        {
            return false;
        }
        value = 0;
        for (int i = 0; i < 4; ++i)
        {
            value = (value << 8) | static_cast<unsigned char>(mData[mPosition++]);
        }
        return true;
    }

    bool ReadU8(std::uint8_t& value)
    {
        if (mPosition >= mSize)
        {
            return false;
        }
        value = static_cast<std::uint8_t>(mData[mPosition++]);
        return true;
    }

    bool ReadBytes(std::uint32_t length, std::string& bytes)
    {
        // Subtracting instead of adding keeps a huge length such as 0xFFFFFFFF from wrapping past
        // the check.
        if (mSize - mPosition < length)
        {
            return false;
        }
        bytes.assign(mData + mPosition, length);
        mPosition += length;
        return true;
    }

    bool AtEnd() const { return mPosition == mSize; }

private:
    const char* mData;
    std::size_t mSize;
    std::size_t mPosition = 0;
};

}  // namespace

void IPCDictionary::SetString(const std::string& key, const std::string& value)
{
    // One member per key: setting a key again replaces its member, whatever type it had.
    mMembers[CutAtZero(key)] = Member{Type::kString, CutAtZero(value), nullptr};
}

void IPCDictionary::SetData(const std::string& key, const std::string& value)
{
    mMembers[CutAtZero(key)] = Member{Type::kData, value, nullptr};
}

bool IPCDictionary::SetDescriptor(const std::string& key, int descriptor)
{
    const std::string name = CutAtZero(key);
    const auto existing = mMembers.find(name);
    // Replacing a descriptor member does not raise the count, so it is allowed even at
    // kMaxDescriptors; turning a string or data member into a descriptor counts as a new one.
    const bool replaces = existing != mMembers.end() && existing->second.mType == Type::kDescriptor;
    if (!replaces && Descriptors().size() >= kMaxDescriptors)
    {
        return false;
    }
    // Duplicating before touching the map means a failure changes nothing.
    const int duplicate = IPCDescriptor::Duplicate(descriptor);
    if (duplicate < 0)
    {
        return false;
    }
    // The old member is dropped; its IPCDescriptor closes only when no copy of the dictionary
    // still shares it.
    mMembers[name] =
        Member{Type::kDescriptor, std::string(), std::make_shared<const IPCDescriptor>(duplicate)};
    return true;
}

int IPCDictionary::GetDescriptor(const std::string& key) const
{
    const auto member = mMembers.find(key);
    // A parsed member that has not been through AttachDescriptors has a null pointer and yields
    // -1.
    if (member == mMembers.end() || member->second.mType != Type::kDescriptor ||
        !member->second.mDescriptor)
    {
        return -1;
    }
    return member->second.mDescriptor->Get();
}

std::vector<int> IPCDictionary::Descriptors() const
{
    std::vector<int> descriptors;
    for (const auto& entry : mMembers)
    {
        if (entry.second.mType == Type::kDescriptor)
        {
            // -1 marks a parsed member still waiting for AttachDescriptors.
            descriptors.push_back(entry.second.mDescriptor ? entry.second.mDescriptor->Get() : -1);
        }
    }
    return descriptors;
}

bool IPCDictionary::AttachDescriptors(const std::vector<int>& received)
{
    // On a count mismatch every received descriptor is closed so none leaks; two descriptors
    // arriving for three members are both closed.
    if (received.size() != Descriptors().size())
    {
        for (const int descriptor : received)
        {
            ::close(descriptor);
        }
        return false;
    }
    // A parsed descriptor member holds its index, which Parse checked to be unique and in range.
    for (auto& entry : mMembers)
    {
        if (entry.second.mType == Type::kDescriptor)
        {
            Reader number(entry.second.mValue.data(), entry.second.mValue.size());
            std::uint32_t index = 0;
            number.ReadU32(index);
            // Each member now owns its descriptor; a descriptor already attached is released.
            entry.second.mDescriptor = std::make_shared<const IPCDescriptor>(received.at(index));
        }
    }
    return true;
}

const std::string* IPCDictionary::GetString(const std::string& key) const
{
    return Get(key, Type::kString);
}

const std::string* IPCDictionary::GetData(const std::string& key) const
{
    return Get(key, Type::kData);
}

// Shared lookup for the value getters; a descriptor member or any other type mismatch gives null,
// never its index bytes.
const std::string* IPCDictionary::Get(const std::string& key, Type type) const
{
    const auto member = mMembers.find(key);
    if (member == mMembers.end() || member->second.mType != type)
    {
        return nullptr;
    }
    return &member->second.mValue;
}

void IPCDictionary::Serialize(std::string& out) const
{
    // Count first, then members in key order, the same order Descriptors uses.
    AppendU32(out, static_cast<std::uint32_t>(mMembers.size()));
    std::uint32_t descriptorIndex = 0;
    for (const auto& [key, member] : mMembers)
    {
        out.push_back(static_cast<char>(member.mType));
        AppendU32(out, static_cast<std::uint32_t>(key.size()));
        out += key;
        if (member.mType == Type::kDescriptor)
        {
            // A descriptor's value is always length 4 plus its index; with descriptor members
            // "package" and "signature", package gets 0 and signature 1.
            AppendU32(out, 4);
            AppendU32(out, descriptorIndex++);
            continue;
        }
        AppendU32(out, static_cast<std::uint32_t>(member.mValue.size()));
        out += member.mValue;
    }
}

bool IPCDictionary::Parse(const char* data, std::size_t size, IPCDictionary& dictionary)
{
    Reader reader(data, size);
    std::uint32_t count = 0;
    // Fewer than four bytes cannot hold the member count.
    if (!reader.ReadU32(count))
    {
        return false;
    }
    // Members build up in a local dictionary so the caller's stays untouched when parsing fails.
    IPCDictionary result;
    std::uint32_t descriptorIndex = 0;
    for (std::uint32_t i = 0; i < count; ++i)
    {
        std::uint8_t type = 0;
        std::uint32_t length = 0;
        std::string key;
        std::string value;
        // Each length is checked against the remaining bytes before copying, so a claimed length
        // beyond the buffer fails instead of reading past it.
        if (!reader.ReadU8(type) || !reader.ReadU32(length) || !reader.ReadBytes(length, key) ||
            !reader.ReadU32(length) || !reader.ReadBytes(length, value))
        {
            return false;
        }
        const bool isString = type == static_cast<std::uint8_t>(Type::kString);
        const bool isDescriptor = type == static_cast<std::uint8_t>(Type::kDescriptor);
        // Refuses an unknown type byte, a key with a zero byte, a string with a zero byte, and a
        // repeated key, which the map would otherwise merge silently.
        if ((!isString && !isDescriptor && type != static_cast<std::uint8_t>(Type::kData)) ||
            key.find('\0') != std::string::npos ||
            (isString && value.find('\0') != std::string::npos) || result.mMembers.count(key) != 0)
        {
            return false;
        }
        if (isDescriptor)
        {
            // Descriptors are numbered in the order of their keys, as Serialize writes them.
            std::uint32_t index = 0;
            Reader number(value.data(), value.size());
            // The index must fill the value exactly and equal the number of descriptors before it;
            // the increment then caps them, so a fifth descriptor fails.
            if (!number.ReadU32(index) || !number.AtEnd() || index != descriptorIndex ||
                ++descriptorIndex > kMaxDescriptors)
            {
                return false;
            }
        }
        result.mMembers.emplace(std::move(key),
                                Member{static_cast<Type>(type), std::move(value), nullptr});
    }
    // Bytes left after the last member make the whole dictionary malformed.
    if (!reader.AtEnd())
    {
        return false;
    }
    dictionary = std::move(result);
    return true;
}

}  // namespace Norvane::IPC
