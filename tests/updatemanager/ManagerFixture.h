#pragma once

#include <Poco/MD5Engine.h>
#include <gtest/gtest.h>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/ScopedEnvironment.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempFolder.h"
#include "updatemanager/src/UpdateManager.h"

namespace Norvane::Testing
{

namespace fs = boost::filesystem;

inline const UpdateManager::ProductKey kKey{"myproduct", "soft"};

inline std::string Md5(const std::string& data)
{
    Poco::MD5Engine engine;
    engine.update(data);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// Installer contents that differ from byte to byte, so that a misplaced range shows.
inline std::string InstallerBody(std::size_t size)
{
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
    {
        body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    return body;
}

inline void WriteFile(const fs::path& file, const std::string& content)
{
    fs::create_directories(file.parent_path());
    fs::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
}

// How many times needle occurs in text.
inline std::size_t Count(const std::string& text, const std::string& needle)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
    {
        ++count;
    }
    return count;
}

// Records every event of a manager as one line of text. ProductChangedEvent lines carry the
// product's status at the time of the event.
class EventRecorder : public IEventListener<UpdateManager::ProductListChangedEvent>,
                      public IEventListener<UpdateManager::ProductChangedEvent>,
                      public IEventListener<UpdateManager::DownloadProgressEvent>,
                      public IEventListener<UpdateManager::InstallFinishedEvent>
{
public:
    void Attach(UpdateManager::UpdateManager& manager)
    {
        mManager = &manager;
        manager.AddListener(
            static_cast<IEventListener<UpdateManager::ProductListChangedEvent>*>(this));
        manager.AddListener(static_cast<IEventListener<UpdateManager::ProductChangedEvent>*>(this));
        manager.AddListener(
            static_cast<IEventListener<UpdateManager::DownloadProgressEvent>*>(this));
        manager.AddListener(
            static_cast<IEventListener<UpdateManager::InstallFinishedEvent>*>(this));
    }

    void notify(const UpdateManager::ProductListChangedEvent&) override
    {
        mEvents.push_back("list");
    }
    void notify(const UpdateManager::ProductChangedEvent& event) override
    {
        const UpdateManager::UpdateStatus status =
            mManager->GetProduct(event.mSku, event.mType).mInstaller.GetStatus();
        mEvents.push_back("changed " + event.mSku + " " + event.mType + ": " +
                          UpdateManager::ToString(status));
        if (mOnChanged)
        {
            mOnChanged(status);
        }
    }
    void notify(const UpdateManager::DownloadProgressEvent& event) override
    {
        std::ostringstream line;
        line << "progress " << event.mSku << " " << event.mType << ": " << event.mProgress << " "
             << (event.mCompleted ? "completed" : "running");
        mEvents.push_back(line.str());
        if (event.mCompleted)
        {
            mCompletedProgress.push_back(event.mProgress);
        }
    }
    void notify(const UpdateManager::InstallFinishedEvent& event) override
    {
        mEvents.push_back("finished " + event.mSku + " " + event.mType + ": " +
                          (event.mSuccess ? "success" : "failure"));
    }

    // Events recorded from position on whose text starts with prefix.
    std::vector<std::string> Since(std::size_t position, const std::string& prefix = "") const
    {
        std::vector<std::string> events;
        for (std::size_t i = position; i < mEvents.size(); ++i)
        {
            if (mEvents[i].compare(0, prefix.size(), prefix) == 0)
            {
                events.push_back(mEvents[i]);
            }
        }
        return events;
    }

    std::vector<std::string> mEvents;
    std::vector<double> mCompletedProgress;
    // Called for every ProductChangedEvent, as the window reacts to it.
    std::function<void(UpdateManager::UpdateStatus)> mOnChanged;

private:
    UpdateManager::UpdateManager* mManager = nullptr;
};

// A manager on the scripted server with its download folder in a temporary folder, and a
// recorder of its events.
class ManagerTest : public testing::Test
{
protected:
    void SetUp() override { CreateManager(mServer.GetAddress()); }
    // The manager (with the install thread and the downloaders it joins) goes before anything
    // a test adds.
    void TearDown() override { mManager.reset(); }

    void CreateManager(const std::string& server, const std::string& definition = "")
    {
        mManager.reset();
        mManager = std::make_unique<UpdateManager::UpdateManager>(
            definition, server, UpdateManager::UpdateManager::kNativePlatform);
        ASSERT_TRUE(mManager->SetDownloadDirectory(Downloads().string() + "/"));
        mRecorder = EventRecorder();
        mRecorder.Attach(*mManager);
    }

    // Ends the manager, which joins its download workers and the install thread, so that no
    // other thread logs any more, then stops the capture. A capture is started only while the
    // manager has no product, for the same reason. Failures reported while capturing went into
    // the capture, so it is shown when the test has failed.
    std::string EndManagerAndStop(LogCapture& capture)
    {
        mManager.reset();
        std::string log = capture.Stop();
        if (HasFailure())
        {
            std::cout << log;
        }
        return log;
    }

    fs::path Downloads() const { return mFolder.Path() / "downloads"; }
    std::string InstallerUrl() const { return mServer.GetBaseUrl() + "/files/Product.dmg"; }

    // A resources-server answer describing sku at version; size and checksum are those of
    // installer unless it is empty. extra adds or replaces product properties.
    static ScriptedResponse Answer(const std::string& sku, const std::string& version,
                                   const std::string& url, const std::string& installer,
                                   const std::map<std::string, std::string>& extra = {})
    {
        boost::property_tree::ptree product;
        product.put("product_sku", sku);
        product.put("name", "Product");
        product.put("permalink", url);
        product.put("version", version);
        product.put("resources_site_link", "http://maker.example/product");
        if (!installer.empty())
        {
            product.put("size", std::to_string(installer.size()));
            product.put("checksum", Md5(installer));
        }
        for (const auto& [key, value] : extra)
        {
            product.put(key, value);
        }
        boost::property_tree::ptree resources;
        resources.push_back({"", product});
        boost::property_tree::ptree answer;
        answer.put("total", "1");
        answer.add_child("resources", resources);
        std::ostringstream body;
        boost::property_tree::write_json(body, answer, false);
        ScriptedResponse response;
        response.mBody = body.str();
        return response;
    }

    ScriptedResponse Answer(const std::string& version, const std::string& installer,
                            const std::map<std::string, std::string>& extra = {}) const
    {
        return Answer(kKey.first, version, InstallerUrl(), installer, extra);
    }

    static ScriptedResponse File(const std::string& body)
    {
        ScriptedResponse response;
        response.mBody = body;
        return response;
    }

    UpdateManager::UpdateStatus Status() const
    {
        return mManager->GetProduct(kKey).mInstaller.GetStatus();
    }

    // Pumps the manager as the window's timer does (ProcessState, then
    // ProcessCompletedInstallers, every 10 ms) until done() holds; false when the deadline
    // passes first.
    bool PumpUntil(const std::function<bool()>& done,
                   std::chrono::seconds timeout = std::chrono::seconds(30))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done())
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                return false;
            }
            mManager->ProcessState();
            mManager->ProcessCompletedInstallers();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Pumps until the product's status is no longer status.
    bool PumpWhile(UpdateManager::UpdateStatus status)
    {
        return PumpUntil([&] { return Status() != status; });
    }

    ScriptedHttpServer mServer;
    TempFolder mFolder{"manager-test"};
    // A successful installation keeps its image in the user's cache: the test's own.
    ScopedEnvironment mCache{"XDG_CACHE_HOME", (mFolder.Path() / "cache").string()};
    EventRecorder mRecorder;
    std::unique_ptr<UpdateManager::UpdateManager> mManager;
};

}  // namespace Norvane::Testing
