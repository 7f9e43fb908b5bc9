/*
 * Checks the order in which wait_with_events asks its condition, handles GTK events, sleeps and
 * runs its optional step. Idle callbacks and lambdas write words into one shared list, and the
 * list is compared with the expected order.
 */
#include "wait_with_events.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// FALSE removes the idle source after one run, so each g_idle_add accounts for exactly one
// "event".
gboolean note_event(gpointer order) {
    static_cast<std::vector<std::string>*>(order)->push_back("event");
    return FALSE;
}

TEST(WaitWithEvents, TheStepFollowsEachSleepAndWhatIsLeftIsHandled) {
    std::vector<std::string> order;
    int steps = 0;
    g_idle_add(note_event, &order);
    klipsa::wait_with_events(
        [&] {
            order.push_back("done?");
            return steps == 3;
        },
        1ms,
        [&] {
            order.push_back("step");
            // The third step queues an event just before the condition turns true. It must still
            // be handled, hence the last "event" after the last "done?".
            if (++steps == 3)
                g_idle_add(note_event, &order);
        });
    EXPECT_EQ(order, (std::vector<std::string>{"done?", "event", "step", "done?", "step", "done?", "step", "done?",
                                               "event"}));
}

TEST(WaitWithEvents, WithoutAStepItOnlyWaits) {
    std::vector<std::string> order;
    int asked = 0;
    g_idle_add(note_event, &order);
    klipsa::wait_with_events([&] { return ++asked == 3; }, 1ms);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(order, std::vector<std::string>{"event"});
}

TEST(WaitWithEvents, ADoneConditionStillHandlesThePendingEvents) {
    std::vector<std::string> order;
    bool stepped = false;
    g_idle_add(note_event, &order);
    klipsa::wait_with_events([] { return true; }, 1ms, [&] { stepped = true; });
    EXPECT_FALSE(stepped);
    EXPECT_EQ(order, std::vector<std::string>{"event"});
}

}  // namespace
