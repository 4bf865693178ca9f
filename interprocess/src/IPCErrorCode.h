#pragma once

#include <cstdint>
#include <string>

namespace Norvane::IPC
{

// Result codes of the helper link.
enum IPCErrorCodeEnum : std::int32_t
{
    NoError = 0,
    UnknownError = 1,
    ConnectionFailed = 2,
    Timeout = 3,
    OperationInProgress = 4,
    NoMessageSent = 5,
    MalformedMessage = 6,
};

// Texts of the codes 1 to 6, indexed by value; index 0 (NoError) has none.
extern const char* const IPCErrorCodeMessages[7];

// The result of an operation of the link: a code and a detail text.
class IPCErrorCode
{
public:
    IPCErrorCode(IPCErrorCodeEnum value, std::string detail);
    virtual ~IPCErrorCode() = default;

    IPCErrorCode(const IPCErrorCode&) = default;
    IPCErrorCode& operator=(const IPCErrorCode&) = default;
    IPCErrorCode(IPCErrorCode&&) = default;
    IPCErrorCode& operator=(IPCErrorCode&&) = default;

    // True when the code reports an error (any value but NoError).
    explicit operator bool() const { return mValue != NoError; }
    // Compares the values only; the detail texts do not matter.
    bool operator==(const IPCErrorCode& other) const { return mValue == other.mValue; }
    bool operator!=(const IPCErrorCode& other) const { return !(*this == other); }

    IPCErrorCodeEnum GetValue() const { return mValue; }
    const std::string& GetDetail() const { return mDetail; }

    // The text of the value (when it has one) followed by the detail text.
    std::string GetErrorMessage() const;
    // The text of a value from 1 to 6; an empty text for any other value.
    static std::string GetErrorMessage(IPCErrorCodeEnum value);

    // NoError with an empty detail text.
    static const IPCErrorCode ok;

private:
    IPCErrorCodeEnum mValue;
    std::string mDetail;
};

}  // namespace Norvane::IPC
