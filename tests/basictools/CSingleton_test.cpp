/*
 * Tests CSingleton with two test types. Eight threads calling getInstance at the same moment get
 * one shared instance built once. destroyInstance followed by getInstance builds a fresh one. A
 * constructor that throws leaves nothing stored, so each later call throws again.
 */
#include "basictools/CSingleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{

std::atomic<int> gConstructed{0};
std::atomic<int> gDestroyed{0};

class Counted : public CSingleton<Counted>
{
public:
    Counted()
    {
        // Widen the window in which a second creator could slip in.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++gConstructed;
    }
    ~Counted() override { ++gDestroyed; }
    int mValue = 7;
};

class Failing : public CSingleton<Failing>
{
public:
    Failing() { throw std::runtime_error("no"); }
};

TEST(CSingleton, ConcurrentFirstCallsCreateOneInstance)
{
    // Starts with no instance, so that the first getInstance below is the one that constructs.
    Counted::destroyInstance();
    gConstructed = 0;
    std::atomic<bool> go{false};
    std::vector<Counted*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
    {
        threads.emplace_back(
            [&, i]
            {
                // Spinning until go is set releases all threads together, so their first calls
                // overlap with the constructor's sleep.
                while (!go)
                {
                }
                seen[i] = Counted::getInstance();
            });
    }
    go = true;
    for (std::thread& t : threads)
    {
        t.join();
    }
    EXPECT_EQ(gConstructed, 1);
    for (Counted* instance : seen)
    {
        EXPECT_EQ(instance, seen.front());
        EXPECT_EQ(instance->mValue, 7);
    }
}

TEST(CSingleton, DestroyThenGetCreatesAFreshInstance)
{
    Counted* first = Counted::getInstance();
    first->mValue = 42;
    const int destroyedBefore = gDestroyed;
    const int constructedBefore = gConstructed;
    Counted::destroyInstance();
    EXPECT_EQ(gDestroyed, destroyedBefore + 1);
    Counted* second = Counted::getInstance();
    EXPECT_EQ(gConstructed, constructedBefore + 1);
    // A fresh instance shows the default 7 again, not the 42 set on the destroyed one.
    EXPECT_EQ(second->mValue, 7);
    Counted::destroyInstance();
    Counted::destroyInstance();  // nothing left: no effect
    EXPECT_EQ(gDestroyed, destroyedBefore + 2);
}

TEST(CSingleton, FailingConstructorStoresNothing)
{
    EXPECT_THROW(Failing::getInstance(), std::runtime_error);
    // The second call throws too, showing that the failed construction left nothing stored.
    EXPECT_THROW(Failing::getInstance(), std::runtime_error);
}

}  // namespace
