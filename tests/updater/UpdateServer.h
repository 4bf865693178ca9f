#pragma once

#include <Poco/DigestStream.h>
#include <Poco/MD5Engine.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <optional>
#include <string>

#include "support/InstallFixture.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempFolder.h"

namespace Norvane::Testing
{

// What the application's tests need around the updater: a resources server that describes one
// product and serves its installer image, a home folder whose Downloads folder receives it, and
// the fake install tools and privileged helper of InstallFixture (whose image holds a package).
class UpdateServer
{
public:
    static constexpr const char* kSku = "myproduct";
    static constexpr const char* kImageName = "Product.dmg";

    UpdateServer()
    {
        mTools.Write("content/Product.pkg", "package");
        mImage = std::string(20000, 'x');
        for (std::size_t i = 0; i < mImage.size(); i += 7)
        {
            mImage[i] = static_cast<char>('a' + i % 26);
        }
    }

    // The product's description as the server sends it; extra members are appended.
    std::string Description(const std::string& version = "2.0", const std::string& extra = "",
                            const std::string& url = "") const
    {
        return std::string(R"({"total": 1, "resources": [{"product_sku": ")") + kSku +
               R"(", "name": "My Product", "permalink": ")" +
               (url.empty() ? mServer.GetBaseUrl() + "/files/" + kImageName : url) +
               R"(", "version": ")" + version +
               R"(", "resources_site_link": "http://site", "size": )" +
               std::to_string(mImage.size()) + R"(, "checksum": ")" + Md5(mImage) + "\"" +
               (extra.empty() ? "" : ", " + extra) + "}]}";
    }

    // Queues the description, then the image; later requests get the description again.
    void ServeUpdate(const std::string& version = "2.0")
    {
        mServer.Enqueue(Json(Description(version)));
        ScriptedResponse image;
        image.mBody = mImage;
        mServer.Enqueue(image);
        mServer.SetFallback(Json(Description(version)));
    }

    static ScriptedResponse Json(const std::string& body)
    {
        ScriptedResponse response;
        response.mHeaders = {{"Content-Type", "application/json"}};
        response.mBody = body;
        return response;
    }

    static std::string Md5(const std::string& data)
    {
        Poco::MD5Engine engine;
        engine.update(data);
        return Poco::DigestEngine::digestToHex(engine.digest());
    }

    // How many requests asked for the image.
    int ImageRequests() const
    {
        int count = 0;
        for (const ReceivedRequest& request : mServer.GetRequests())
        {
            count += request.mUri == std::string("/files/") + kImageName;
        }
        return count;
    }

    boost::filesystem::path Home() const { return mHome.Path(); }
    boost::filesystem::path DownloadedImage() const
    {
        return mHome.Path() / "Downloads" / kImageName;
    }

    ScriptedHttpServer mServer;
    TempFolder mHome{"updater-home"};
    InstallFixture mTools;
    std::string mImage;
};

}  // namespace Norvane::Testing
