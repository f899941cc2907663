// Transfer events as intercom actions: viewers select the door and the last
// one leaving hangs up, talkback opens the talk path, and a stray stop never
// leaves the viewer count below zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/controller/app_state.h"
#include "app/controller/controller_hooks.h"
#include "app/controller/order_queue.h"
#include "app/media/osd_overlay.h"
#include "app/media/transfer_events.h"
#include "app/media/transfer_link.h"
#include "base/log/log.h"
#include "common/log_lines.h"
#include "common/mpi_call_log.h"
#include "controller_fixture.h"

namespace transfer_events_test
{

namespace
{

// One order taken from the queue: the first two bytes of its text as command and argument. The
// equality and stream operators let EXPECT_EQ compare whole lists of orders and print them when a
// check fails.
struct Order {
    int cmd;
    int a;
    bool operator==(const Order& o) const { return cmd == o.cmd && a == o.a; }
};

std::ostream& operator<<(std::ostream& os, const Order& o)
{
    return os << "{" << o.cmd << ", " << o.a << "}";
}

// Takes orders until OrderQueueTake stops returning OPRT_OK, so the list keeps queue order and the
// queue is left empty; tests also call it just to throw away orders they do not check.
std::vector<Order> TakeOrders()
{
    std::vector<Order> got;
    ORDER_MSG_S msg{};
    while (OrderQueueTake(&msg) == OPRT_OK) {
        got.push_back({msg.mtext[0], msg.mtext[1]});
    }
    return got;
}

APP_STATE_S& St()
{
    return *RAVU_APP_State();
}

bool IsStreaming(int event)
{
    return event == TRANS_STREAMING_VIDEO_START || event == TRANS_STREAMING_VIDEO_STOP;
}

// Each event with the argument its raiser gives: the streamer's start and
// stop carry its source type alone, a phone's events a channel record.
void Event(int event, UINT_T type = TRANSFER_SOURCE_TYPE_P2P)
{
    // Both argument forms are built, and IsStreaming picks one. Streaming events get the address
    // of a single UINT_T holding the source type; every other event gets a channel record whose
    // second field is that type.
    C2C_TRANS_CTRL_VIDEO_START args{0, type};
    UINT_T source = type;
    EXPECT_EQ(__RAVU_APP_p2p_event_cb(static_cast<TRANSFER_EVENT_E>(event),
                                      IsStreaming(event) ? static_cast<VOID_T*>(&source) : &args),
              0);
}

bool Talking()
{
    // Talking means the talking overlay slot is enabled right now; while it blinks this turns
    // false in the hidden half.
    return GetOSDManage(OSD_SLOT_TALKING)->IsEnable.load() == HI_TRUE;
}

class TransferEvents : public ControllerBench
{
protected:
    // The queue is opened, any orders left from earlier are drained, and the event counters are
    // reset, so each test starts with an empty queue and no viewers.
    void SetUp() override
    {
        ControllerBench::SetUp();
        ASSERT_EQ(OrderQueueOpen(), OPRT_OK);
        TakeOrders();
        TransferEventsReset();
    }
    void TearDown() override
    {
        // The queue is removed before the base teardown runs, so the next SetUp opens a fresh one.
        OrderQueueRemove();
        ControllerBench::TearDown();
    }
};

TEST_F(TransferEvents, OnlyTheLastViewerLeavingHangsUp)
{
    St().gCurrentDoor = 1;
    Event(TRANS_LIVE_VIDEO_START);
    // A live start with door 1 arms the wait timer at 125 and turns video on.
    EXPECT_EQ(St().DoorOpenWaitTimer.load(), 125);
    EXPECT_EQ(St().VideoEnable.load(), 1);
    Event(TRANS_LIVE_VIDEO_START);
    Event(TRANS_LIVE_VIDEO_STOP);
    // Each start queues {18, door}. The first stop, with one viewer still online, queues nothing
    // and plays no audio; it only lowers OnlineNum from 2 to 1.
    EXPECT_EQ(TakeOrders(), (std::vector<Order>{{18, 1}, {18, 1}}));
    EXPECT_EQ(Recorder().Audio(), std::vector<int>{});
    EXPECT_EQ(St().OnlineNum.load(), 1);

    // The stop that takes the count from 1 to 0 is the one that hangs up: it queues {16, 1}, plays
    // audio 1, reports properties 239 and 240, and clears video, door and timer.
    Event(TRANS_LIVE_VIDEO_STOP);
    EXPECT_EQ(TakeOrders(), (std::vector<Order>{{16, 1}}));
    EXPECT_EQ(Recorder().Audio(), std::vector<int>{1});
    EXPECT_EQ(Recorder().Reports(),
              (std::vector<DpReport>{{239, PROP_ENUM, "1", {}}, {240, PROP_ENUM, "1", {}}}));
    EXPECT_EQ(St().VideoEnable.load(), 0);
    EXPECT_EQ(St().gCurrentDoor.load(), 0);
    EXPECT_EQ(St().DoorOpenWaitTimer.load(), APP_TIMER_IDLE);
}

TEST_F(TransferEvents, StrayStopsLeaveTheCountAtZeroAndLaterHangUpsWork)
{
    // A live stop and a streaming stop are each raised with nobody online. Neither may push
    // OnlineNum below 0, or else the next start would only bring it back to 0 and its stop would
    // not hang up.
    for (int stop : {TRANS_LIVE_VIDEO_STOP, TRANS_STREAMING_VIDEO_STOP}) {
        SCOPED_TRACE(stop);
        Event(stop);
        EXPECT_EQ(St().OnlineNum.load(), 0);
        TakeOrders();
        Event(TRANS_LIVE_VIDEO_START);
        Event(TRANS_LIVE_VIDEO_STOP);
        // The door is 0 here, so both orders carry 0 as their argument.
        EXPECT_EQ(TakeOrders(), (std::vector<Order>{{18, 0}, {16, 0}}));
        EXPECT_EQ(St().VideoEnable.load(), 0);
    }
}

TEST_F(TransferEvents, ViewerLinesStandAloneInTheLog)
{
    const struct {
        int start, stop;
        std::vector<std::string> lines; // each a record's line of its own
    } rows[] = {
        {TRANS_LIVE_VIDEO_START, TRANS_LIVE_VIDEO_STOP, {"takeoff"}},
        {TRANS_STREAMING_VIDEO_START,
         TRANS_STREAMING_VIDEO_STOP,
         {"streaming start type 1", "streaming stop type 1", "takeoff"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.stop);
        StdoutCapture capture;
        Event(r.start);
        Event(r.stop);
        // A record printed after the events has to be found as a line of its own. This shows each
        // event's log line ends with its own newline.
        PrintLogRaw("next line");
        const std::string out = capture.Take();
        for (const std::string& line : r.lines) {
            EXPECT_TRUE(ravu_test::log_has_line(out, line, "Notice")) << line << " in:" << out;
        }
        EXPECT_TRUE(ravu_test::log_has_line(out, "next line")) << out;
        TakeOrders();
    }
}

// The streamer's argument is one 32-bit word: the type printed is that word,
// never what lies after it.
TEST_F(TransferEvents, StreamingEventsPrintTheStreamersSourceWord)
{
    for (int event : {TRANS_STREAMING_VIDEO_START, TRANS_STREAMING_VIDEO_STOP}) {
        SCOPED_TRACE(event);
        // The second word, 99, sits right after the source type, so a handler that read past the
        // first word would print 99.
        const UINT_T words[2] = {TRANSFER_SOURCE_TYPE_STREAMER, 99};
        StdoutCapture capture;
        EXPECT_EQ(__RAVU_APP_p2p_event_cb(static_cast<TRANSFER_EVENT_E>(event), const_cast<UINT_T*>(words)),
                  0);
        const std::string out = capture.Take();
        const std::string want =
            event == TRANS_STREAMING_VIDEO_START ? "streaming start type 3" : "streaming stop type 3";
        EXPECT_TRUE(ravu_test::log_has_line(out, want)) << out;
        TakeOrders();
    }
}

TEST_F(TransferEvents, StreamingStartHasNoHoldAndAsksForAnIdr)
{
    // Calls logged before the event are counted and skipped, so only this event's IDR requests are
    // checked.
    const size_t before = ravu_test::CallsNamed("HI_MPI_VENC_RequestIDR").size();
    Event(TRANS_STREAMING_VIDEO_START, TRANSFER_SOURCE_TYPE_STREAMER);
    // Unlike a live start, which arms the timer at 125, a streaming start leaves it idle.
    EXPECT_EQ(St().DoorOpenWaitTimer.load(), APP_TIMER_IDLE);
    EXPECT_EQ(St().VideoEnable.load(), 1);
    EXPECT_EQ(TakeOrders(), (std::vector<Order>{{18, 0}}));
    std::vector<long long> chns;
    const std::vector<ravu_test::LoggedCall> calls = ravu_test::CallsNamed("HI_MPI_VENC_RequestIDR");
    for (size_t i = before; i < calls.size(); ++i) {
        chns.push_back(calls[i].args.at(0));
    }
    // The calls are sorted because the test does not depend on the order of channels, only that
    // channels 0 and 1 are each asked once.
    std::sort(chns.begin(), chns.end());
    EXPECT_EQ(chns, (std::vector<long long>{0, 1}));
}

TEST_F(TransferEvents, TalkbackOpensThePathAndShowsTalkingToOthers)
{
    St().gCurrentDoor = 1;
    Event(TRANS_SPEAKER_START);
    // With door 1, a speaker start queues {10, 1}, plays audio 0 and marks the line as taken by
    // another party.
    EXPECT_EQ(TakeOrders(), (std::vector<Order>{{10, 1}}));
    EXPECT_EQ(Recorder().Audio(), std::vector<int>{0});
    EXPECT_EQ(St().gFlagOtherTakeup.load(), 1);
    EXPECT_FALSE(Talking()) << "one phone and no monitor: nobody else to tell";

    // A second viewer while a phone talks sees the overlay.
    Event(TRANS_LIVE_VIDEO_START);
    // Two live starts while the phone talks bring the count to 2, so someone else is watching and
    // the overlay turns on.
    Event(TRANS_LIVE_VIDEO_START);
    EXPECT_TRUE(Talking());
    // The speaker stop clears the flag and the overlay and reports properties 239 and 240, the
    // same pair the last viewer's hang-up gives.
    Event(TRANS_SPEAKER_STOP);
    EXPECT_EQ(St().gFlagOtherTakeup.load(), 0);
    EXPECT_FALSE(Talking());
    EXPECT_EQ(Recorder().Reports(),
              (std::vector<DpReport>{{239, PROP_ENUM, "1", {}}, {240, PROP_ENUM, "1", {}}}));

    // With the monitor on the line the talk path stays as the monitor has it.
    Recorder().Install();
    St().gFlagMonitorTakeup = 1;
    // With the monitor's flag set, a speaker start still shows the overlay but plays no audio. The
    // stop that follows leaves the overlay on and reports nothing.
    Event(TRANS_SPEAKER_START);
    EXPECT_TRUE(Talking());
    EXPECT_EQ(Recorder().Audio(), std::vector<int>{});
    Event(TRANS_SPEAKER_STOP);
    EXPECT_TRUE(Talking());
    EXPECT_EQ(Recorder().Reports(), std::vector<DpReport>{});
}

size_t RegionCalls()
{
    // Counts every logged call whose name starts with HI_MPI_RGN_, that is, every region call made
    // so far.
    return ravu_test::CallNames({"HI_MPI_RGN_"}).size();
}

// Once the overlay blinks, more viewers and more talk starts leave it as it
// is: no region is made, and its blink keeps its rhythm. Each row ends with
// the overlay in one blink phase; the ticks stay short of the next flip.
TEST_F(TransferEvents, TalkingAlreadyOnMakesNoRegionCallUntilItsBlinkFlips)
{
    struct Row {
        const char* name;
        bool between_blinks; // hidden half of the blink when the events come
    };
    for (const Row& row : {Row{"shown", false}, Row{"between blinks", true}}) {
        SCOPED_TRACE(row.name);
        // Each row starts from no viewers, no other party and a cleared overlay, so the first
        // row's blink does not carry into the second.
        TransferEventsReset();
        St().OnlineNum = 0;
        St().gFlagOtherTakeup = 0;
        ClearUnlockOSD(OSD_SLOT_TALKING);
        Event(TRANS_LIVE_VIDEO_START);
        Event(TRANS_LIVE_VIDEO_START);
        Event(TRANS_SPEAKER_START);
        ASSERT_TRUE(Talking());
        if (row.between_blinks) {
            // Advancing a full refresh period flips the blink once, into its hidden half.
            OSD_TimerTickBy(OSD_REFRESH_TICKS);
            OSD_TimerPass();
            ASSERT_FALSE(Talking()) << "the blink's hidden half";
        }
        const size_t before = RegionCalls();
        // Only OSD_REFRESH_TICKS - 1 ticks pass, one short of the next flip. With a period of 10,
        // nine ticks pass, each after a new viewer and a new talk start.
        for (int tick = 0; tick < OSD_REFRESH_TICKS - 1; ++tick) {
            Event(TRANS_LIVE_VIDEO_START);
            Event(TRANS_SPEAKER_START);
            OSD_TimerTickBy(1);
            OSD_TimerPass();
        }
        EXPECT_EQ(RegionCalls(), before);
        EXPECT_EQ(Talking(), !row.between_blinks);
        // The blink still flips on its own time.
        OSD_TimerTickBy(1);
        OSD_TimerPass();
        EXPECT_EQ(Talking(), row.between_blinks);
        EXPECT_GT(RegionCalls(), before);
        TakeOrders();
    }
}

TEST_F(TransferEvents, AbilityAndClarityQueries)
{
    UINT_T ability = 0;
    EXPECT_EQ(__RAVU_APP_p2p_event_cb(static_cast<TRANSFER_EVENT_E>(TRANS_ABILITY_QUERY), &ability), 0);
    // A query writes the ability word, 7, into the caller's UINT_T.
    EXPECT_EQ(ability, 7u);

    struct Case {
        int set;
        int want;
    };
    // The raw int is copied over the clarity field, so words outside the enum reach the handler
    // too. In these cases 2 reads back as 1 and -1 as 0.
    for (const Case& c : std::vector<Case>{{1, 1}, {2, 1}, {0, 0}, {-1, 0}}) {
        C2C_TRANS_LIVE_CLARITY_PARAM_S p{};
        std::memcpy(&p.clarity, &c.set, sizeof(c.set)); // any word a peer may send
        __RAVU_APP_p2p_event_cb(TRANS_LIVE_VIDEO_CLARITY_SET, &p);
        // The query record is preset to HIGH, so a query that wrote nothing would fail the check
        // for every case where 0 is expected.
        C2C_TRANS_LIVE_CLARITY_PARAM_S q{TRANSFER_VIDEO_CLARITY_HIGH, nullptr};
        __RAVU_APP_p2p_event_cb(TRANS_LIVE_VIDEO_CLARITY_QUERY, &q);
        EXPECT_EQ(q.clarity, c.want) << "set " << c.set;
    }
    // Events without arguments or not the application's change nothing.
    for (int e : std::vector<int>{TRANS_LIVE_VIDEO_CLARITY_SET, TRANS_LIVE_VIDEO_CLARITY_QUERY,
                                  TRANS_ABILITY_QUERY, 6, 7, 250}) {
        EXPECT_EQ(__RAVU_APP_p2p_event_cb(static_cast<TRANSFER_EVENT_E>(e), nullptr), 0);
    }
    EXPECT_EQ(TakeOrders(), std::vector<Order>{});
}

// The module's client list: read for the viewer and talk events, its count
// printed for some, and always handed back.
struct ClientList {
    // Static counters let the plain function pointers in the link record their calls; each case
    // sets both back to 0.
    static inline int reads = 0;
    static inline int frees = 0;
    // Hands out five zeroed records from calloc, so the printed count is 5. Free gives them back
    // with free.
    static OPERATE_RET Get(UINT_T* count, CLIENT_CONNECT_INFO_S** info)
    {
        ++reads;
        *count = 5;
        *info = static_cast<CLIENT_CONNECT_INFO_S*>(std::calloc(5, sizeof(CLIENT_CONNECT_INFO_S)));
        return OPRT_OK;
    }
    static VOID_T Free(CLIENT_CONNECT_INFO_S* info)
    {
        ++frees;
        std::free(info);
    }
};

TEST_F(TransferEvents, ClientListIsReadAndReleasedItsCountPrintedForSome)
{
    TRANSFER_LINK_S l{};
    l.get_client_conn_info = ClientList::Get;
    l.free_client_conn_info = ClientList::Free;
    // The link has only the client-list hooks; it is cleared at the end so later tests do not call
    // them.
    SetTransferLink(&l);
    const struct {
        int event;
        bool read;
        bool printed;
    } cases[] = {
        {TRANS_LIVE_VIDEO_START, true, true},         {TRANS_LIVE_VIDEO_STOP, true, true},
        {TRANS_LIVE_AUDIO_START, true, true},         {TRANS_SPEAKER_START, true, true},
        {TRANS_LIVE_AUDIO_STOP, true, false},         {TRANS_STREAMING_VIDEO_START, true, false},
        {TRANS_STREAMING_VIDEO_STOP, true, false},    {TRANS_SPEAKER_STOP, false, false},
        {TRANS_LIVE_VIDEO_CLARITY_SET, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        ClientList::reads = ClientList::frees = 0;
        StdoutCapture out;
        C2C_TRANS_CTRL_VIDEO_START args{0, TRANSFER_SOURCE_TYPE_P2P};
        C2C_TRANS_LIVE_CLARITY_PARAM_S clarity{};
        // The clarity event gets a clarity record, and every other event gets a channel record.
        __RAVU_APP_p2p_event_cb(static_cast<TRANSFER_EVENT_E>(c.event),
                                c.event == TRANS_LIVE_VIDEO_CLARITY_SET ? static_cast<VOID_T*>(&clarity)
                                                                        : &args);
        EXPECT_EQ(ClientList::reads, c.read ? 1 : 0);
        // Whenever the list is read, it is handed back the same number of times.
        EXPECT_EQ(ClientList::frees, ClientList::reads);
        EXPECT_EQ(ravu_test::log_has_line(out.Take(), "online num 5"), c.printed);
    }
    SetTransferLink(nullptr);
}

using TransferEventsConcurrency = TransferEvents;

// Starts and stops from two module threads: the count never drifts and the
// last stop always hangs up.
TEST_F(TransferEventsConcurrency, StartsAndStopsFromTwoThreadsBalance)
{
    constexpr int kEach = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        // One thread raises live start and stop pairs and the other streaming pairs, 40 of each,
        // so both change the shared viewer count at the same time.
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                Event(t == 0 ? TRANS_LIVE_VIDEO_START : TRANS_STREAMING_VIDEO_START);
                Event(t == 0 ? TRANS_LIVE_VIDEO_STOP : TRANS_STREAMING_VIDEO_STOP);
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    EXPECT_EQ(St().OnlineNum.load(), 0);
    EXPECT_EQ(St().VideoEnable.load(), 0);
    const std::vector<Order> orders = TakeOrders();
    ASSERT_FALSE(orders.empty());
    // Whatever the interleaving, the final stop takes the count to 0, so the last order is the
    // hang-up {16, 0}.
    EXPECT_EQ(orders.back(), (Order{16, 0}));
    int monitors = 0;
    for (const Order& o : orders) {
        monitors += o.cmd == 18;
    }
    // Each start queues one 18 order, live and streaming alike, so 2 × 40 = 80 of them are
    // expected.
    EXPECT_EQ(monitors, 2 * kEach);
}

} // namespace

} // namespace transfer_events_test
