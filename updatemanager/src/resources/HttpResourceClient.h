#pragma once

#include <boost/property_tree/ptree.hpp>
#include <functional>
#include <string>

#include "HttpClient.h"

namespace Norvane::UpdateManager
{

// Fetches a whole JSON document (a resources-server answer) and parses it into a property tree.
class HttpResourceClient : public HttpClient
{
public:
    // Reserved for callers that want transfer progress; Get does not call it.
    using ProgressCallback = std::function<void(double)>;

    using HttpClient::HttpClient;

    // True when the body was read to its end and parsed as JSON into tree. On false, GetResult()
    // tells a connection error (5) apart; a URL that cannot be parsed is a failed request (3).
    bool Get(const std::string& url, boost::property_tree::ptree& tree,
             const ProgressCallback& callback = ProgressCallback());
    // Why the last Get failed, in one line for the user ("server answered 404 for URL",
    // "invalid answer: expected value"); empty after a success.
    const std::string& GetFailure() const { return mFailure; }

private:
    std::string mFailure;
};

}  // namespace Norvane::UpdateManager
