/*
 * Checks IPCErrorCode's message text, truth value and equality for the listed IPCErrorCodeEnum
 * values and for values outside them.
 */
#include "interprocess/src/IPCErrorCode.h"

#include <gtest/gtest.h>

namespace Norvane::IPC
{
namespace
{

TEST(IPCErrorCode, MessagesAreTheValueTextFollowedByTheDetail)
{
    struct Case
    {
        IPCErrorCodeEnum mValue;
        std::string mDetail;
        std::string mExpected;
    };
    // An instance's message is the value's text followed directly by the detail; NoError and
    // out-of-range values have empty text, so only the detail remains.
    const Case cases[] = {
        {NoError, "", ""},
        {NoError, "detail only", "detail only"},
        {UnknownError, "", "Unknown error."},
        {ConnectionFailed, "x", "Connection to server process failed. x"},
        {Timeout, "", "Timeout while waiting for a reply."},
        {OperationInProgress, "", "Another operation is in progress."},
        {NoMessageSent, "", "Tried to receive a reply but not message was sent."},
        {MalformedMessage, "!", "The received message is malformed.!"},
        {static_cast<IPCErrorCodeEnum>(7), "beyond", "beyond"},
        {static_cast<IPCErrorCodeEnum>(-1), "", ""},
    };
    for (const Case& c : cases)
    {
        const IPCErrorCode code(c.mValue, c.mDetail);
        EXPECT_EQ(code.GetErrorMessage(), c.mExpected) << "value " << c.mValue;
        // The static form returns the text alone: for ConnectionFailed with detail x, dropping one
        // character from the expected message leaves the text with its trailing space.
        EXPECT_EQ(IPCErrorCode::GetErrorMessage(c.mValue),
                  c.mExpected.substr(0, c.mExpected.size() - c.mDetail.size()))
            << "value " << c.mValue;
    }
}

TEST(IPCErrorCode, TrueOnlyForErrorsAndEqualByValue)
{
    EXPECT_FALSE(static_cast<bool>(IPCErrorCode::ok));
    EXPECT_EQ(IPCErrorCode::ok.GetValue(), NoError);
    EXPECT_EQ(IPCErrorCode::ok.GetErrorMessage(), "");
    EXPECT_FALSE(static_cast<bool>(IPCErrorCode(NoError, "with detail")));
    EXPECT_TRUE(static_cast<bool>(IPCErrorCode(UnknownError, "")));
    // Any value other than NoError converts to true, even one outside the enumeration.
    EXPECT_TRUE(static_cast<bool>(IPCErrorCode(static_cast<IPCErrorCodeEnum>(42), "")));

    // Equality compares only the value and ignores the detail.
    EXPECT_EQ(IPCErrorCode(ConnectionFailed, "a"), IPCErrorCode(ConnectionFailed, "b"));
    EXPECT_FALSE(IPCErrorCode(ConnectionFailed, "a") == IPCErrorCode(Timeout, "a"));
}

}  // namespace
}  // namespace Norvane::IPC
