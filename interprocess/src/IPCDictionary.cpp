#include "IPCDictionary.h"

#include <cstring>

namespace Norvane::IPC
{
namespace
{

std::string CutAtZero(const std::string& text)
{
    return std::string(text.c_str());
}

void AppendU32(std::string& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
    {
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
    mMembers[CutAtZero(key)] = Member{Type::kString, CutAtZero(value)};
}

void IPCDictionary::SetData(const std::string& key, const std::string& value)
{
    mMembers[CutAtZero(key)] = Member{Type::kData, value};
}

const std::string* IPCDictionary::GetString(const std::string& key) const
{
    return Get(key, Type::kString);
}

const std::string* IPCDictionary::GetData(const std::string& key) const
{
    return Get(key, Type::kData);
}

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
    AppendU32(out, static_cast<std::uint32_t>(mMembers.size()));
    for (const auto& [key, member] : mMembers)
    {
        out.push_back(static_cast<char>(member.mType));
        AppendU32(out, static_cast<std::uint32_t>(key.size()));
        out += key;
        AppendU32(out, static_cast<std::uint32_t>(member.mValue.size()));
        out += member.mValue;
    }
}

bool IPCDictionary::Parse(const char* data, std::size_t size, IPCDictionary& dictionary)
{
    Reader reader(data, size);
    std::uint32_t count = 0;
    if (!reader.ReadU32(count))
    {
        return false;
    }
    IPCDictionary result;
    for (std::uint32_t i = 0; i < count; ++i)
    {
        std::uint8_t type = 0;
        std::uint32_t length = 0;
        std::string key;
        std::string value;
        if (!reader.ReadU8(type) || !reader.ReadU32(length) || !reader.ReadBytes(length, key) ||
            !reader.ReadU32(length) || !reader.ReadBytes(length, value))
        {
            return false;
        }
        const bool isString = type == static_cast<std::uint8_t>(Type::kString);
        if ((!isString && type != static_cast<std::uint8_t>(Type::kData)) ||
            key.find('\0') != std::string::npos ||
            (isString && value.find('\0') != std::string::npos) || result.mMembers.count(key) != 0)
        {
            return false;
        }
        result.mMembers.emplace(std::move(key), Member{static_cast<Type>(type), std::move(value)});
    }
    if (!reader.AtEnd())
    {
        return false;
    }
    dictionary = std::move(result);
    return true;
}

}  // namespace Norvane::IPC
