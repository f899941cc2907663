// The in-session command protocol over the fake engine: replies byte for
// byte, the events raised, the slot's state, and the session's end.
#include "common/wait_until.h"
#include "module_env.h"
#include "rtc/transfer/ravu_ipc_transfer.h"

#include <gtest/gtest.h>

namespace
{

using namespace transfertest;
using Words = std::vector<uint32_t>;

struct Row {
    const char* name;
    uint16_t high, low;
    Words body;
    Words reply;               // the first reply
    std::vector<Event> events; // raised by this row
};

void run_rows(ModuleEnv& env, int h, const std::vector<Row>& rows)
{
    int req = 100;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        App::get().clear();
        ++req;
        EXPECT_EQ(words(env.request(h, r.high, r.low, r.body, req)), r.reply);
        ASSERT_TRUE(App::get().wait_events(r.events.size()));
        // Anything more would have been raised before the next reply's read.
        const std::vector<Event> got = App::get().events();
        ASSERT_EQ(got.size(), r.events.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].id, r.events[i].id) << i;
            EXPECT_EQ(got[i].words, r.events[i].words) << i;
        }
    }
}

TEST(TransferCommands, GoldenTable)
{
    ModuleEnv env;
    ASSERT_EQ(env.start(), 0);
    const int h = env.logged_in_session();
    App::get().day_fragments = 3;
    run_rows(env, h,
             {
                 {"version", 10, 0, {}, {0x00010001}, {}},
                 {"clarity query", 5, 0, {0}, {0, 6, 4}, {}},
                 {"clarity set mode 2", 9, 0, {0, 2}, {0, 3}, {{4, {0}}}},
                 {"clarity after the set", 5, 0, {0}, {0, 6, 2}, {}},
                 {"live video start, channel word 4", 6, 0, {4, 0}, {4, 1}, {{0, {0, 1}}}},
                 {"clarity taken from the channel word", 5, 0, {0}, {0, 6, 4}, {}},
                 {"second live video start", 6, 0, {0, 0}, {0, 1}, {}},
                 {"live audio start", 6, 0, {0, 4}, {0, 1}, {{2, {0}}}},
                 {"live audio stop", 6, 0, {0, 5}, {0, 1}, {{3, {0}}}},
                 {"live audio again", 6, 0, {0, 4}, {0, 1}, {{2, {0}}}},
                 {"playback start during live view",
                  7,
                  0,
                  {0, 0, 100, 200, 150},
                  {0, 1},
                  {{1, {0, 1}}, {3, {0}}, {10, {0, 100, 200, 150}}}},
                 {"playback pause", 7, 0, {0, 1}, {0, 1}, {{11, {0}}}},
                 {"playback resume", 7, 0, {0, 2}, {0, 1}, {{12, {0}}}},
                 {"playback audio on", 7, 0, {0, 4}, {0, 1}, {{14, {0}}}},
                 {"playback audio off", 7, 0, {0, 5}, {0, 1}, {{13, {0}}}},
                 {"playback stop", 7, 0, {0, 3}, {0, 1}, {{11, {0}}}},
                 {"playback operation 9", 7, 0, {0, 9}, {0, 1}, {}},
                 {"month query", 3, 0, {9, 2024, 5, 17}, {0, 2024, 5, 0x00050003}, {{8, {0, 2024, 5, 0}}}},
                 {"day query, 3 fragments",
                  3,
                  1,
                  {9, 2024, 5, 17},
                  {0, 2024, 5, 17, 3, 1, 1000, 2000, 2, 1001, 2001, 3, 1002, 2002, 0},
                  {{9, {0, 2024, 5, 17}}}},
                 {"ability", 1, 0, {5, 9}, {5, 0x77}, {{18, {5, 0}}}},
                 {"talkback format", 2, 0, {3}, {3, 1, 133, 0, 1, 0}, {}},
                 {"group 4", 4, 0, {2}, {2, 2}, {}},
                 {"download stop", 11, 0, {1, 1}, {1, 1, 3}, {{20, {0}}}},
                 {"download pause", 11, 0, {1, 2}, {1, 2, 3}, {{21, {0}}}},
                 {"download resume", 11, 0, {1, 3}, {1, 3, 3}, {{22, {0}}}},
                 {"download cancel", 11, 0, {1, 4}, {1, 4, 3}, {{23, {0}}}},
                 {"download start",
                  11,
                  0,
                  {1, 0, 10, 20},
                  {1, 18, 20, 1280, 720, 133, 0, 0, 1, 0, 3},
                  {{19, {0, 10, 20}}}},
                 {"unknown group", 12, 0, {1}, {0, 0}, {}},
             });
    // Talkback start: received, then taken; the stop gives it back.
    EXPECT_EQ(words(env.request(h, 8, 0, {0, 0}, 200)), (Words{0, 1}));
    EXPECT_EQ(words(env.reply(h, 8, 0, 200)), (Words{0, 3}));
    EXPECT_EQ(words(env.request(h, 8, 0, {0, 1}, 200)), (Words{0, 1}));
    // A day the application has no list for.
    App::get().day_fragments = -1;
    EXPECT_EQ(words(env.request(h, 3, 1, {0, 2024, 5, 18}, 300)), (Words{0, 2}));
}

TEST(TransferCommands, OddFramingKeepsTheStreamInStep)
{
    ModuleEnv env;
    ASSERT_EQ(env.start(), 0);
    const int h = env.logged_in_session();
    env.engine().piece_size(h, 7); // every command arrives in pieces

    // A wrong mark is still handled, and echoed.
    env.engine().write(h, command(10, 0, {}, 5, 0x11111111));
    const Words head = words(env.engine().read(h, 20));
    ASSERT_EQ(head.size(), 5u);
    EXPECT_EQ(head[0], 0x11111111u);
    EXPECT_EQ(words(env.engine().read(h, 4)), (Words{0x00010001}));

    // A body of 300 bytes: the first 236 are handled, the rest read and dropped.
    Words big(75, 0);
    big[0] = 2;
    env.engine().write(h, command(5, 0, big, 6));
    env.engine().write(h, command(10, 0, {}, 7));
    EXPECT_EQ(words(env.reply(h, 5, 0, 6)), (Words{2, 6, 4}));
    EXPECT_EQ(words(env.reply(h, 10, 0, 7)), (Words{0x00010001}));
    EXPECT_EQ(env.engine().close_reason(h), 0);
}

TEST(TransferCommands, ReplyTakenInPartEndsTheSession)
{
    ModuleEnv env;
    ASSERT_EQ(env.start(), 0);
    const int h = env.logged_in_session();
    env.engine().cut_sends(h, 10);
    env.engine().write(h, command(10, 0, {}, 8));
    ASSERT_TRUE(
        ravu_test::wait_until([&] { return env.engine().close_reason(h) == 6; }, std::chrono::seconds(10)));
    ASSERT_TRUE(ravu_test::wait_until([] { return ravu_ipc_get_client_online_num() == 0; },
                                      std::chrono::seconds(10)));
}

TEST(TransferCommands, SessionEndRaisesTheStopsOfItsState)
{
    ModuleEnv env;
    ASSERT_EQ(env.start(), 0);
    struct Case {
        const char* name;
        std::vector<std::pair<uint16_t, Words>> setup; // high, body
        size_t setup_events;                           // raised after the first replies, so waited for
        std::vector<int> stops;
    };
    const Case cases[] = {
        {"live video and audio", {{6, {0, 0}}, {6, {0, 4}}}, 2, {1, 3}},
        {"playback with audio", {{7, {0, 0, 1, 2, 1}}, {7, {0, 4}}}, 2, {15, 13}},
        {"playback paused", {{7, {0, 0, 1, 2, 1}}, {7, {0, 1}}}, 2, {15}},
        {"download started", {{11, {0, 0, 1, 2}}}, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App::get().clear();
        const int h = env.logged_in_session();
        int req = 1;
        for (const auto& [high, body] : c.setup) {
            env.request(h, high, 0, body, ++req);
        }
        ASSERT_TRUE(App::get().wait_events(c.setup_events));
        App::get().clear();
        env.engine().disconnect(h);
        ASSERT_TRUE(env.engine().wait_closed(h));
        EXPECT_EQ(env.engine().close_reason(h), 6);
        ASSERT_TRUE(ravu_test::wait_until([] { return ravu_ipc_get_client_online_num() == 0; },
                                          std::chrono::seconds(10)));
        EXPECT_EQ(App::get().ids(), c.stops);
    }
    // The freed slot is taken again.
    const int again = env.logged_in_session();
    EXPECT_EQ(words(env.request(again, 5, 0, {0}, 9)), (Words{0, 6, 4}));
}

} // namespace
