/*
 * Checks how EventSource delivers events. Each Recorder logs its own address and the event value
 * into one shared vector, so the test can count deliveries per listener and see their order.
 */
#include "basictools/eventsystem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Norvane
{
namespace
{

struct Ping
{
    int mValue;
};

class Recorder : public IEventListener<Ping>
{
public:
    // Recorder keeps only a reference to the caller's vector, so that vector must outlive every
    // Recorder and every Notify that reaches one.
    Recorder(std::vector<std::pair<const Recorder*, int>>& log) : mLog(log) {}
    void notify(const Ping& event) override { mLog.emplace_back(this, event.mValue); }

private:
    std::vector<std::pair<const Recorder*, int>>& mLog;
};

TEST(EventSource, DeliversOncePerListenerInPointerOrder)
{
    std::vector<std::pair<const Recorder*, int>> log;
    // Array elements have rising addresses, so listeners[0] < listeners[1] < listeners[2] in
    // pointer order.
    Recorder listeners[3] = {Recorder(log), Recorder(log), Recorder(log)};
    EventSource<Ping> source;
    source.Notify(Ping{0});  // no listeners: nothing happens
    EXPECT_TRUE(log.empty());

    // Listeners are added out of address order, listeners[2] is added twice and a null pointer
    // once. The three sorted entries expected afterwards show that a duplicate is delivered to
    // once and the null is never called.
    source.AddListener(&listeners[2]);
    source.AddListener(&listeners[0]);
    source.AddListener(&listeners[2]);
    source.AddListener(&listeners[1]);
    source.AddListener(nullptr);
    source.Notify(Ping{5});
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], std::make_pair<const Recorder*>(&listeners[0], 5));
    EXPECT_EQ(log[1], std::make_pair<const Recorder*>(&listeners[1], 5));
    EXPECT_EQ(log[2], std::make_pair<const Recorder*>(&listeners[2], 5));

    log.clear();
    source.RemoveListener(&listeners[1]);
    source.RemoveListener(&listeners[1]);  // absent: no effect
    source.Notify(Ping{6});
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].first, &listeners[0]);
    EXPECT_EQ(log[1].first, &listeners[2]);
}

}  // namespace
}  // namespace Norvane
