#include "updatemanager/src/resources/InstallThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <thread>

#include "support/InstallFixture.h"
#include "support/WaitUntil.h"

namespace Norvane::UpdateManager
{
namespace
{

namespace fs = boost::filesystem;
using Testing::InstallFixture;

// Waits until count installers came out of the thread, collecting them.
std::vector<Installer*> Collect(InstallThread& thread, std::size_t count)
{
    std::vector<Installer*> done;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (done.size() < count && std::chrono::steady_clock::now() < deadline)
    {
        if (Installer* installer = thread.PopOutputCommand())
        {
            done.push_back(installer);
        }
        else
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return done;
}

class InstallThreadTest : public testing::Test
{
protected:
    // An installer whose Run blocks while the fake disk-image tool waits for the file "go" (at
    // most about 20 s).
    Installer& Blocking()
    {
        mFixture.Write("attach-status", "0");
        const std::string script = mFixture.Path("diskimage");
        mFixture.Write("diskimage", "#!/bin/sh\ntouch '" + mFixture.Path("started") +
                                        "'\nn=0\nwhile [ ! -e '" + mFixture.Path("go") +
                                        "' ] && [ $n -lt 1000 ]; do sleep 0.02; n=$((n+1)); "
                                        "done\nexit 1\n");
        ::chmod(script.c_str(), 0755);
        mInstallers.push_back(mFixture.MakeInstaller("Blocking.dmg", false));
        return mInstallers.back();
    }
    // An installer whose Run ends at once with "update needed".
    Installer& Quick(const std::string& name)
    {
        mInstallers.push_back(mFixture.MakeInstaller(name, false, false));
        return mInstallers.back();
    }
    void Release() { mFixture.Write("go", ""); }
    // Waits until the blocking installer runs on the thread; false after 20 s.
    bool WaitUntilBlocked()
    {
        return WaitFor([this] { return fs::exists(mFixture.Path("started")); });
    }
    // Waits up to 20 s for condition; false when it never held.
    template <typename Condition>
    static bool WaitFor(Condition condition)
    {
        return Testing::WaitUntil(condition, std::chrono::seconds(20),
                                  std::chrono::milliseconds(5));
    }

    InstallFixture mFixture;
    std::list<Installer> mInstallers;
};

TEST_F(InstallThreadTest, RunsInOrderAndDropsNullAndOverflow)
{
    InstallThread thread;
    thread.ScheduleInstall(nullptr);
    Installer& first = Blocking();
    thread.ScheduleInstall(&first);
    ASSERT_TRUE(WaitUntilBlocked());
    // 32 wait in the input queue; the 33rd is dropped.
    std::vector<Installer*> waiting;
    for (std::size_t i = 0; i < InstallThread::kQueueCapacity + 1; ++i)
    {
        Installer& installer = Quick("Missing" + std::to_string(i) + ".pkg");
        waiting.push_back(&installer);
        thread.ScheduleInstall(&installer);
    }
    EXPECT_FALSE(thread.HasOutputCommand());
    Release();
    // Nothing is collected until every accepted installer has run, so the output queue fills:
    // the first 32 results are kept, the last one is not reported.
    const Installer* lastAccepted = waiting[InstallThread::kQueueCapacity - 1];
    const bool lastRan =
        WaitFor([lastAccepted] { return lastAccepted->GetStatus() == kUpdateNeeded; });
    ASSERT_TRUE(lastRan);
    thread.ExitAndJoin();
    const std::vector<Installer*> done = Collect(thread, InstallThread::kQueueCapacity);
    ASSERT_EQ(done.size(), InstallThread::kQueueCapacity);
    EXPECT_FALSE(thread.HasOutputCommand());
    EXPECT_EQ(thread.PopOutputCommand(), nullptr);
    EXPECT_EQ(done[0], &first);
    EXPECT_EQ(first.GetStatus(), kInstallComplete);
    for (std::size_t i = 1; i < done.size(); ++i)
    {
        EXPECT_EQ(done[i], waiting[i - 1]);
        EXPECT_EQ(waiting[i - 1]->GetStatus(), kUpdateNeeded);
    }
    // The 33rd scheduled installer never ran.
    EXPECT_EQ(waiting.back()->GetStatus(), kInstallInProgress);
}

TEST_F(InstallThreadTest, ExitRunsTheInstallersThatWait)
{
    InstallThread thread;
    Installer& first = Blocking();
    thread.ScheduleInstall(&first);
    ASSERT_TRUE(WaitUntilBlocked());
    Installer& second = Quick("A.pkg");
    Installer& third = Quick("B.pkg");
    thread.ScheduleInstall(&second);
    thread.ScheduleInstall(&third);
    std::thread release(
        [this]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            Release();
        });
    thread.ExitAndJoin();
    release.join();
    EXPECT_EQ(first.GetStatus(), kInstallComplete);
    EXPECT_EQ(second.GetStatus(), kUpdateNeeded);
    EXPECT_EQ(third.GetStatus(), kUpdateNeeded);
    EXPECT_EQ(Collect(thread, 3).size(), 3u);
}

// An idle thread wakes for new work and for the exit request, not at the end of its idle wait
// (several seconds): both take a fraction of it even on a loaded machine.
TEST_F(InstallThreadTest, AnIdleThreadWakesOnWorkAndOnExit)
{
    InstallThread thread;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE(round);
        Installer& installer = Quick("Idle" + std::to_string(round) + ".pkg");
        const auto start = std::chrono::steady_clock::now();
        thread.ScheduleInstall(&installer);
        ASSERT_EQ(Collect(thread, 1).size(), 1u);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto start = std::chrono::steady_clock::now();
    thread.ExitAndJoin();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

// Each installation that ends tells its wake, once, with its final status in place; a wake
// whose handler was cleared calls nothing.
TEST_F(InstallThreadTest, TellsTheWakeWhenAnInstallationEnds)
{
    auto wake = std::make_shared<WakeSignal>();
    std::atomic<int> raised{0};
    std::atomic<int> seenStatus{-1};
    Installer& first = Quick("Told.pkg");
    first.SetWake(wake);
    wake->Set(
        [&]
        {
            seenStatus = static_cast<int>(first.GetStatus());
            ++raised;
        });
    InstallThread thread;
    thread.ScheduleInstall(&first);
    ASSERT_EQ(Collect(thread, 1).size(), 1u);
    ASSERT_TRUE(WaitFor([&] { return raised.load() == 1; }));
    EXPECT_EQ(seenStatus.load(), static_cast<int>(kUpdateNeeded));

    wake->Clear();
    Installer& second = Quick("Untold.pkg");
    second.SetWake(wake);
    thread.ScheduleInstall(&second);
    ASSERT_EQ(Collect(thread, 1).size(), 1u);
    thread.ExitAndJoin();
    EXPECT_EQ(raised.load(), 1);
}

TEST_F(InstallThreadTest, InstallersUseTheSingleton)
{
    Installer& installer = Quick("Single.pkg");
    installer.StartInstall();
    InstallThread* thread = CSingleton<InstallThread>::getInstance();
    const std::vector<Installer*> done = Collect(*thread, 1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], &installer);
    installer.ExitInstall();
    CSingleton<InstallThread>::destroyInstance();
}

}  // namespace
}  // namespace Norvane::UpdateManager
