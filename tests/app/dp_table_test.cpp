// The data-point table: commands become the controller's orders and the
// intercom reports, DP 231 switches and renames channels, camera settings are
// stored and reported, and a query never acts.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/config/channel_info.h"
#include "app/controller/app_state.h"
#include "app/controller/controller_loop.h"
#include "app/controller/order_queue.h"
#include "app/dp/camera_settings.h"
#include "app/dp/dp_handlers.h"
#include "app/dp/dp_table.h"
#include "app/media/osd_overlay.h"
#include "app/media/transfer_events.h"
#include "base/log/log.h"
#include "common/log_lines.h"
#include "common/subprocess.h"
#include "controller_fixture.h"
#include "device/dp/smart_frame.h"
#include "device_core/upgrade_state.h"

namespace dp_table_test
{

namespace
{

struct Order {
    int cmd;
    int a;
    bool operator==(const Order& o) const { return cmd == o.cmd && a == o.a; }
};

std::ostream& operator<<(std::ostream& os, const Order& o)
{
    return os << "{" << o.cmd << ", " << o.a << "}";
}

QZ_OBJ_DP_S Dp(int id, DP_PROP_TP_E type, int v)
{
    QZ_OBJ_DP_S d{};
    d.dpid = static_cast<BYTE_T>(id);
    d.type = type;
    d.value.dp_value = v; // every member of the union but the text is 32 bits
    return d;
}

QZ_OBJ_DP_S Bool(int id, int v)
{
    return Dp(id, PROP_BOOL, v);
}

QZ_OBJ_DP_S Value(int id, int v)
{
    return Dp(id, PROP_VALUE, v);
}

QZ_OBJ_DP_S Enum(int id, int v)
{
    return Dp(id, PROP_ENUM, v);
}

// Strings are copied into the record and freed with it, as the engine does.
struct Cmd {
    std::vector<QZ_OBJ_DP_S> dps;
    std::vector<std::string> texts;
};

Cmd Str(int id, const std::string& text)
{
    return {{Dp(id, PROP_STR, 0)}, {text}};
}

// Runs one command record; the record (and its texts) is freed right after
// the call, so a handler that kept a pointer into it trips ASan later.
void Command(const std::vector<QZ_OBJ_DP_S>& dps, const std::vector<std::string>& texts = {})
{
    const size_t n = dps.empty() ? 1 : dps.size();
    const size_t size = sizeof(QZ_RECV_OBJ_DP_S) + (n - 1) * sizeof(QZ_OBJ_DP_S);
    std::unique_ptr<unsigned char[]> mem(new unsigned char[size]());
    auto* rec = reinterpret_cast<QZ_RECV_OBJ_DP_S*>(mem.get());
    rec->dps_cnt = static_cast<UINT_T>(dps.size());
    std::vector<std::unique_ptr<char[]>> owned;
    QZ_OBJ_DP_S* out = rec->dps;
    size_t t = 0;
    for (size_t i = 0; i < dps.size(); ++i) {
        out[i] = dps[i];
        if (dps[i].type == PROP_STR && t < texts.size()) {
            owned.emplace_back(new char[texts[t].size() + 1]);
            std::memcpy(owned.back().get(), texts[t].c_str(), texts[t].size() + 1);
            out[i].value.dp_str = owned.back().get();
            ++t;
        }
    }
    IPC_APP_handle_dp_cmd_objs(rec);
}

void Command(const Cmd& c)
{
    Command(c.dps, c.texts);
}

void Query(const std::vector<int>& ids)
{
    const size_t size = sizeof(QZ_DP_QUERY_S) + ids.size();
    std::unique_ptr<unsigned char[]> mem(new unsigned char[size]());
    auto* q = reinterpret_cast<QZ_DP_QUERY_S*>(mem.get());
    q->cnt = static_cast<UINT_T>(ids.size());
    BYTE_T* out = q->dpid;
    for (size_t i = 0; i < ids.size(); ++i) {
        out[i] = static_cast<BYTE_T>(ids[i]);
    }
    IPC_APP_handle_dp_query_objs(q);
}

std::vector<Order> TakeOrders()
{
    std::vector<Order> got;
    ORDER_MSG_S msg{};
    while (OrderQueueTake(&msg) == OPRT_OK) {
        got.push_back({msg.mtext[0], msg.mtext[1]});
    }
    return got;
}

std::string Status(int cc, const std::vector<std::string>& names)
{
    std::string s = "{\\\"res\\\":1,\\\"err\\\":0,\\\"cc\\\":" + std::to_string(cc) + ",\\\"chs\\\":[";
    for (size_t i = 0; i < names.size(); ++i) {
        s += (i ? "," : "") + std::string("{\\\"id\\\":") + std::to_string(i + 1) + ",\\\"n\\\":\\\"" +
             names[i] + "\\\"}";
    }
    return s + "]}";
}

const std::vector<std::string> kDefaultNames = {"DOOR 1", "DOOR 2", "CCTV 1", "CCTV 2"};

class DpTable : public ControllerBench
{
protected:
    void SetUp() override
    {
        ControllerBench::SetUp();
        ASSERT_EQ(OrderQueueOpen(), OPRT_OK);
        TakeOrders();
        ASSERT_EQ(ChannelInfoInit(), OPRT_OK);
    }
    void TearDown() override
    {
        OrderQueueRemove();
        ControllerBench::TearDown();
    }
    std::string Setting(const std::string& name) const { return root_.Read(CAM_SETTINGS_DIR + name); }
    bool Shown(int slot) const { return GetOSDManage(slot)->IsEnable.load() == HI_TRUE; }
};

TEST_F(DpTable, IntercomCommandsQueueOrdersAndReport)
{
    struct Case {
        const char* name;
        std::vector<QZ_OBJ_DP_S> dps;
        int door;
        std::vector<Order> orders;
        std::vector<DpReport> reports;
        int overlay; // slot shown afterwards, or -1
    };
    const std::vector<Case> cases = {
        {"241 then 232",
         {Bool(241, 1), Bool(232, 1)},
         0,
         {{6, 0}, {8, 0}},
         {{241, PROP_BOOL, "1", {}}, {232, PROP_BOOL, "1", {}}, {232, PROP_BOOL, "0", {}}},
         OSD_SLOT_GATE},
        {"148 at door 1",
         {Bool(148, 1)},
         1,
         {{6, 1}},
         {{242, PROP_BOOL, "1", {}}, {148, PROP_BOOL, "1", {}}},
         OSD_SLOT_UNLOCK},
        {"unknown id, then 242", {Value(99, 1), Bool(242, 1)}, 0, {{6, 1}}, {{242, PROP_BOOL, "1", {}}}, -1},
        {"door 1 as a boolean data point", {Bool(241, 1)}, 0, {{6, 0}}, {{241, PROP_BOOL, "1", {}}}, -1},
        // Only true opens: false, or a value where a boolean belongs, opens
        // nothing and reports the closed lock.
        {"241 false", {Bool(241, 0)}, 0, {}, {{241, PROP_BOOL, "0", {}}}, -1},
        {"242 false", {Bool(242, 0)}, 1, {}, {{242, PROP_BOOL, "0", {}}}, -1},
        {"232 false", {Bool(232, 0)}, 0, {}, {{232, PROP_BOOL, "0", {}}}, -1},
        {"148 false", {Bool(148, 0)}, 1, {}, {{148, PROP_BOOL, "0", {}}}, -1},
        {"241 as a value", {Value(241, 1)}, 0, {}, {{241, PROP_BOOL, "0", {}}}, -1},
        {"242 as a value", {Value(242, 7)}, 0, {}, {{242, PROP_BOOL, "0", {}}}, -1},
        {"232 as a value", {Value(232, 1)}, 0, {}, {{232, PROP_BOOL, "0", {}}}, -1},
        {"148 as a value", {Value(148, 1)}, 0, {}, {{148, PROP_BOOL, "0", {}}}, -1},
        {"136 refused", {Str(136, "1").dps[0]}, 0, {}, {{136, PROP_STR, "-1", {}}}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RAVU_APP_State_Reset(); // every door shown locked
        Recorder().Install();
        for (int slot = 0; slot < OSD_SLOT_NUM; ++slot) {
            ClearUnlockOSD(slot);
        }
        RAVU_APP_State()->gCurrentDoor = static_cast<BYTE_T>(c.door);
        Command(c.dps, {"1"});
        EXPECT_EQ(TakeOrders(), c.orders);
        EXPECT_EQ(Recorder().Reports(), c.reports);
        for (int slot = 0; slot < OSD_SLOT_NUM; ++slot) {
            EXPECT_EQ(Shown(slot), slot == c.overlay) << "slot " << slot;
        }
    }
}

// A false while a door shows unlocked tells the phone so, and still queues
// nothing; the other door, shown locked, is told locked though the station's
// one unlock time runs.
TEST_F(DpTable, FalseWhileUnlockedReportsUnlockedAndQueuesNothing)
{
    Recorder().Install();
    RAVU_APP_State()->LastUnlockDoor = 0;
    std::array<BYTE_T, 12> unlocked{0, CTRL_CMD_UNLOCKED, 2};
    ControllerHandleFrame(unlocked.data()); // the station opened door 1
    ASSERT_NE(RAVU_APP_State()->gUnlockTimer.load(), APP_TIMER_IDLE);
    RAVU_APP_State()->gCurrentDoor = 0;
    Command({Bool(241, 0)});
    Command({Bool(148, 0)});
    Command({Bool(242, 0)});
    RAVU_APP_State()->gCurrentDoor = 1;
    Command({Bool(148, 0)});
    RAVU_APP_State()->gUnlockTimer = APP_TIMER_IDLE;
    EXPECT_EQ(TakeOrders(), std::vector<Order>{});
    EXPECT_EQ(Recorder().Reports(), (std::vector<DpReport>{{241, PROP_BOOL, "1", {}},
                                                           {241, PROP_BOOL, "1", {}},
                                                           {148, PROP_BOOL, "1", {}},
                                                           {242, PROP_BOOL, "0", {}},
                                                           {148, PROP_BOOL, "0", {}}}));
}

// An opening command's answer shows its door open: the station's report of
// that opening adds no second "open", and the end of the station's time shows
// the door locked once.
TEST_F(DpTable, AnOpeningIsReportedOpenOnceAndLockedOnce)
{
    const DpReport open1{241, PROP_BOOL, "1", {}}, locked1{241, PROP_BOOL, "0", {}};
    const DpReport open2{242, PROP_BOOL, "1", {}}, locked2{242, PROP_BOOL, "0", {}};
    const struct {
        int dp;
        BYTE_T door;
        std::vector<DpReport> reports;
    } rows[] = {
        {241, 0, {open1, locked1}},
        {242, 1, {open2, locked2}},
        {148, 0, {open1, {148, PROP_BOOL, "1", {}}, locked1}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.dp);
        RAVU_APP_State_Reset();
        Recorder().Install();
        Command({Bool(r.dp, 1)});
        EXPECT_EQ(TakeOrders(), (std::vector<Order>{{6, r.door}}));
        RAVU_APP_State()->LastUnlockDoor = r.door; // as the order's sending records it
        std::array<BYTE_T, 12> unlocked{0, CTRL_CMD_UNLOCKED, 2};
        ControllerHandleFrame(unlocked.data());
        RAVU_APP_State()->gUnlockTimer = 0; // the station's time is up
        ControllerTimerPass();
        EXPECT_EQ(Recorder().Reports(), r.reports);
    }
}

// An opening the station never confirms ends as one it confirms: the door
// shows locked when the unlock time ends, the station's last reported length
// (5 s before its first report), and not a tick before.
TEST_F(DpTable, AnUnconfirmedOpeningShowsLockedWhenItsTimeEnds)
{
    const DpReport open1{241, PROP_BOOL, "1", {}}, locked1{241, PROP_BOOL, "0", {}};
    const DpReport open2{242, PROP_BOOL, "1", {}}, locked2{242, PROP_BOOL, "0", {}};
    const DpReport lock_true{148, PROP_BOOL, "1", {}};
    const struct {
        const char* name;
        int dp;
        BYTE_T station_before; // half-seconds of an earlier confirmed opening, 0: none
        uint16_t ticks;        // the unconfirmed opening's time
        std::vector<DpReport> opened;
        std::vector<DpReport> locked;
    } rows[] = {
        {"door 1, no opening confirmed before", 241, 0, 500, {open1}, {locked1}},
        {"door 2, after a confirmed 3 s", 242, 6, 300, {open2}, {locked2}},
        {"the door in use, after a confirmed 10 s", 148, 20, 1000, {open1, lock_true}, {locked1}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        RAVU_APP_State_Reset();
        RAVU_APP_State()->gCurrentDoor = 0;
        if (r.station_before != 0) {
            RAVU_APP_State()->LastUnlockDoor = 0;
            std::array<BYTE_T, 12> unlocked{0, CTRL_CMD_UNLOCKED, r.station_before};
            ControllerHandleFrame(unlocked.data());
            RAVU_APP_State()->gUnlockTimer = 0;
            ControllerTimerPass(); // that opening is over
        }
        Recorder().Install();
        Command({Bool(r.dp, 1)});
        TakeOrders(); // sent, and never confirmed
        AppTimer& t = RAVU_APP_State()->gUnlockTimer;
        EXPECT_EQ(t.load(), r.ticks);
        EXPECT_FALSE(AppTimerCountDownBy(t, r.ticks - 1u));
        ControllerTimerPass();
        EXPECT_EQ(Recorder().Reports(), r.opened) << "locked before its time";
        EXPECT_TRUE(AppTimerCountDownBy(t, 1));
        ControllerTimerPass();
        std::vector<DpReport> want = r.opened;
        want.insert(want.end(), r.locked.begin(), r.locked.end());
        EXPECT_EQ(Recorder().Reports(), want);
    }
}

// A time already running for the other door is never cut short by a
// command's opening.
TEST_F(DpTable, AnOpeningByCommandKeepsALongerRunningTime)
{
    RAVU_APP_State()->gUnlockTimer = 4000;
    Command({Bool(242, 1)});
    EXPECT_EQ(RAVU_APP_State()->gUnlockTimer.load(), 4000);
    RAVU_APP_State()->gUnlockTimer = 10;
    Command({Bool(241, 1)});
    EXPECT_EQ(RAVU_APP_State()->gUnlockTimer.load(), 500);
    RAVU_APP_State()->gUnlockTimer = APP_TIMER_IDLE;
}

// A command refused while an upgrade holds the link tells the phone the
// door's reported state and leaves it as it was: an open door is told open,
// and shown locked once when its time ends.
TEST_F(DpTable, ARefusalDuringAnUpgradeReportsTheDoorsKeptState)
{
    const struct {
        int dp;
        BYTE_T door;
        std::vector<DpReport> reports; // from the refusal on
    } rows[] = {
        {241, 0, {{241, PROP_BOOL, "1", {}}, {241, PROP_BOOL, "0", {}}}},
        {242, 1, {{242, PROP_BOOL, "1", {}}, {242, PROP_BOOL, "0", {}}}},
        {148, 0, {{148, PROP_BOOL, "1", {}}, {241, PROP_BOOL, "0", {}}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.dp);
        RAVU_APP_State_Reset();
        RAVU_APP_State()->gCurrentDoor = r.door;
        Command({Bool(r.dp, 1)}); // the door shows unlocked
        TakeOrders();
        upgrade_state_image_arriving();
        Recorder().Install();
        Command({Bool(r.dp, 1)});
        EXPECT_EQ(TakeOrders(), std::vector<Order>{});
        upgrade_state_clear();
        RAVU_APP_State()->gUnlockTimer = 0; // the unlock time is up
        ControllerTimerPass();
        ControllerTimerPass();
        EXPECT_EQ(Recorder().Reports(), r.reports);
        for (int slot = 0; slot < OSD_SLOT_NUM; ++slot) {
            ClearUnlockOSD(slot);
        }
    }
}

// From the start of a firmware upgrade until the services it stopped run
// again, no order can reach the door station: every opening command is
// refused with one line of its own (never the line of a handled one), queues
// nothing, shows nothing, and the phone is told the lock is shut. Once the
// hold is lifted the same command opens again.
TEST_F(DpTable, OpeningCommandsRefusedWhileAnUpgradeHoldsTheLink)
{
    const struct {
        int dp;
        const char* handler;
        const char* handled; // the line of a handled command
        std::vector<Order> orders_after;
    } rows[] = {
        {241, "handle_DP_DOOR1_UNLOCK", "DP handle_DP_DOOR1_UNLOCK 1.", {{6, 0}}},
        {242, "handle_DP_DOOR2_UNLOCK", "DP handle_DP_DOOR2_UNLOCK 1.", {{6, 1}}},
        {148, "handle_DP_LOCK", "DP LOCK 1.", {{6, 0}}},
        {232, "handle_DP_GATE_LOCK", "DP GATE_LOCK 1.", {{8, 0}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.dp);
        RAVU_APP_State_Reset(); // every door shown locked
        RAVU_APP_State()->gCurrentDoor = 0;
        upgrade_state_image_arriving();
        Recorder().Install();
        StdoutCapture capture;
        Command({Bool(r.dp, 1)});
        PrintLogRaw("next line");
        const std::string out = capture.Take();
        EXPECT_EQ(TakeOrders(), std::vector<Order>{});
        EXPECT_EQ(Recorder().Reports(), (std::vector<DpReport>{{r.dp, PROP_BOOL, "0", {}}}));
        const std::string refused = std::string("DP ") + r.handler + " refused: ";
        const size_t at = out.find(refused);
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out.find(refused, at + 1), std::string::npos) << "refused twice: " << out;
        EXPECT_EQ(out.find(r.handled), std::string::npos) << out;
        EXPECT_TRUE(
            ravu_test::log_has_line(out, refused + "firmware upgrade under way, nothing opened.", "Warn"))
            << "the refusal is no line of its own: " << out;
        EXPECT_TRUE(ravu_test::log_has_line(out, "next line")) << out;
        for (int slot = 0; slot < OSD_SLOT_NUM; ++slot) {
            EXPECT_FALSE(Shown(slot)) << "slot " << slot;
        }

        upgrade_state_clear();
        Command({Bool(r.dp, 1)});
        EXPECT_EQ(TakeOrders(), r.orders_after);
        for (int slot = 0; slot < OSD_SLOT_NUM; ++slot) {
            ClearUnlockOSD(slot);
        }
    }
}

TEST_F(DpTable, ChannelSwitchQueuesHangUpThenMonitorAndHoldsTheVideo)
{
    RAVU_APP_State()->gCurrentDoor = 0;
    Command(Str(231, R"({"cmd":1,"cc":2})"));
    EXPECT_EQ(TakeOrders(), (std::vector<Order>{{16, 0}, {18, 1}}));
    EXPECT_EQ(Recorder().Reports(), (std::vector<DpReport>{{231, PROP_STR, Status(2, kDefaultNames), {}}}));
    EXPECT_EQ(RAVU_APP_State()->gCurrentDoor.load(), 1);
    EXPECT_EQ(RAVU_APP_State()->DoorOpenWaitTimer.load(), 125);
}

TEST_F(DpTable, BadChannelCommandsChangeNothing)
{
    const std::vector<std::string> bad = {
        R"({"cmd":1,"cc":2)",
        R"({"cc":2})",
        R"({"cmd":1})",
        R"({"cmd":1,"cc":0})",
        R"({"cmd":1,"cc":5})",
        R"({"cmd":1,"cc":300})",
        R"({"cmd":1,"cc":"2"})",
        R"({"cmd":1,"cc":1.5})",
        R"({"cmd":1,"cc":-255})",
        R"({"cmd":2})",
        R"({"cmd":2,"chs":{}})",
        R"({"cmd":3,"cc":2})",
        "",
    };
    RAVU_APP_State()->gCurrentDoor = 1;
    const std::string conf = root_.Read(CHANNEL_CONF_PATH);
    for (const std::string& text : bad) {
        SCOPED_TRACE(text);
        Command(Str(231, text));
        EXPECT_EQ(TakeOrders(), std::vector<Order>{});
        EXPECT_EQ(Recorder().Reports(), std::vector<DpReport>{});
        EXPECT_EQ(RAVU_APP_State()->gCurrentDoor.load(), 1);
        EXPECT_EQ(RAVU_APP_State()->DoorOpenWaitTimer.load(), APP_TIMER_IDLE);
    }
    EXPECT_EQ(root_.Read(CHANNEL_CONF_PATH), conf);
}

std::vector<std::string> Names()
{
    std::vector<std::string> names;
    for (int i = 0; i < CHANNEL_CNT; ++i) {
        char n[CHANNEL_NAME_SIZE] = {};
        ChannelInfoGetName(i, n, sizeof(n));
        names.emplace_back(n);
    }
    return names;
}

TEST_F(DpTable, RenameTakesAllFourNamesOrKeepsThePartInMemory)
{
    RAVU_APP_State()->gCurrentDoor = 1;
    const std::string conf = root_.Read(CHANNEL_CONF_PATH);

    // Three items: memory only, neither reported nor saved.
    Command(Str(231, R"({"cmd":2,"chs":[{"id":1,"n":"A"},{"id":2,"n":"B"},{"id":3,"n":"C"}]})"));
    EXPECT_EQ(Names(), (std::vector<std::string>{"A", "B", "C", "CCTV 2"}));
    EXPECT_EQ(Recorder().Reports(), std::vector<DpReport>{});
    EXPECT_EQ(root_.Read(CHANNEL_CONF_PATH), conf);

    // A name with a line end stops the rename as a missing one does.
    Command(Str(231, R"({"cmd":2,"chs":[{"n":"X"},{"n":"Y\nZ"},{"n":"W"},{"n":"V"}]})"));
    EXPECT_EQ(Names(), (std::vector<std::string>{"X", "B", "C", "CCTV 2"}));
    EXPECT_EQ(Recorder().Reports(), std::vector<DpReport>{});

    // A non-text name counts as missing.
    Command(Str(231, R"({"cmd":2,"chs":[{"n":"P"},{"n":5}]})"));
    EXPECT_EQ(Names()[1], "B");

    Command(Str(231, R"({"cmd":2,"chs":[{"n":"Front"},{"n":"Back"},{"n":"Yard"},{"n":"Road"}]})"));
    const std::vector<std::string> four = {"Front", "Back", "Yard", "Road"};
    EXPECT_EQ(Names(), four);
    EXPECT_EQ(Recorder().Reports(), (std::vector<DpReport>{{231, PROP_STR, Status(2, four), {}}}));
    EXPECT_EQ(root_.Read(CHANNEL_CONF_PATH), "Front\nBack\nYard\nRoad\n");
    EXPECT_EQ(TakeOrders(), std::vector<Order>{});
}

// A long UTF-8 name is cut before a character, never inside one, and the
// status text, unescaped once, is a JSON object an independent parser reads.
TEST_F(DpTable, StatusTextStaysValidJsonForAnyName)
{
    std::string accents;
    for (int i = 0; i < 20; ++i) {
        accents += "\xC3\xA9"; // 40 bytes
    }
    const std::string tricky = R"(Q\"uo\\te)";
    Command(Str(231, R"({"cmd":2,"chs":[{"n":")" + accents + R"("},{"n":")" + tricky +
                         R"("},{"n":"\u0001"},{"n":"Road"}]})"));
    ASSERT_EQ(Recorder().Reports().size(), 1u);
    EXPECT_EQ(Names()[0], accents.substr(0, 30));
    const std::string text = Recorder().Reports()[0].value;

    DeviceRoot scratch;
    const std::string file = scratch.Path("/status.txt");
    std::ofstream(file, std::ios::binary) << text;
    int rc = -1;
    const std::string out =
        ravu_test::run_command(std::string(RAVU_PYTHON) +
                                   " -c 'import json,sys; t=open(sys.argv[1],encoding=\"utf-8\").read(); "
                                   "o=json.loads(json.loads(\"\\\"\"+t+\"\\\"\")); "
                                   "print(o[\"res\"],o[\"err\"],o[\"cc\"],[c[\"id\"] for c in o[\"chs\"]],"
                                   "len(o[\"chs\"][0][\"n\"]),o[\"chs\"][1][\"n\"]==\"Q\\\"uo\\\\te\",o["
                                   "\"chs\"][2][\"n\"]==\"\\x01\")' " +
                                   file,
                               &rc);
    EXPECT_EQ(rc, 0) << text;
    EXPECT_EQ(out, "1 0 1 [1, 2, 3, 4] 15 True True\n") << text;
}

// Bool settings: stored as "N\n", read back and reported; a refused value
// (wrong type or range) leaves the file and reports what is stored.
TEST_F(DpTable, CameraSettingsStoreValidValuesAndReportWhatIsStored)
{
    struct Row {
        int dp;
        const char* file;
    };
    // Enum settings keep the decimal text; the first write after boot (an enum
    // here) makes the folder.
    struct EnumRow {
        int dp;
        const char* file;
    };
    for (const EnumRow& r : std::vector<EnumRow>{{108, "ravu_night_mode"}, {106, "ravu_alarm_sen"}}) {
        SCOPED_TRACE(r.dp);
        Recorder().Install();
        Command({Enum(r.dp, 2)});
        EXPECT_EQ(Setting(r.file), "2\n");
        Command({Enum(r.dp, 12)});
        EXPECT_EQ(Setting(r.file), "12\n");
        Command({Bool(r.dp, 1)}); // wrong type: nothing
        EXPECT_EQ(Setting(r.file), "12\n");
        EXPECT_EQ(Recorder().Reports(),
                  (std::vector<DpReport>{{r.dp, PROP_ENUM, "2", {}}, {r.dp, PROP_ENUM, "12", {}}}));
    }

    const std::vector<Row> bools = {
        {105, "ravu_sleep_mode"},      {101, "ravu_light_onoff"},      {103, "ravu_flip_onoff"},
        {104, "ravu_watermark_onoff"}, {107, "ravu_wdr_onoff"},        {134, "ravu_alarm_on_off"},
        {168, "alarm_zone_on_off"},    {150, "ravu_sd_record_on_off"}, {138, "ravu_blub_on_off"}};
    for (const Row& r : bools) {
        SCOPED_TRACE(r.dp);
        Recorder().Install();
        Command({Bool(r.dp, 1)});
        EXPECT_EQ(Setting(r.file), "1\n");
        Command({Enum(r.dp, 0)}); // wrong type
        Command({Bool(r.dp, 2)}); // out of range
        EXPECT_EQ(Setting(r.file), "1\n");
        Command({Bool(r.dp, 0)});
        EXPECT_EQ(Setting(r.file), "0\n");
        const int bt = PROP_BOOL;
        EXPECT_EQ(Recorder().Reports(),
                  (std::vector<DpReport>{
                      {r.dp, bt, "1", {}}, {r.dp, bt, "1", {}}, {r.dp, bt, "1", {}}, {r.dp, bt, "0", {}}}));
    }
}

TEST_F(DpTable, SdRecordModeSelectsTheRecordersWriteMode)
{
    Command({Bool(150, 1)}); // recording on, in the stored mode (none yet: event)
    for (int v : {0, 1, 5}) {
        Command({Enum(151, v)});
    }
    Command({Bool(151, 1)});
    EXPECT_EQ(Recorder().SdWriteModes(), (std::vector<int>{1, 1, 2, 2}));
    EXPECT_EQ(Setting("ravu_sd_record_mode"), "5\n");
    EXPECT_EQ(Recorder().Reports(), (std::vector<DpReport>{{150, PROP_BOOL, "1", {}},
                                                           {151, PROP_ENUM, "0", {}},
                                                           {151, PROP_ENUM, "1", {}},
                                                           {151, PROP_ENUM, "5", {}}}));
}

// With recording switched off the mode is only stored: the recorder is not
// started, and the next switch-on starts it in that mode.
TEST_F(DpTable, SdRecordModeWhileRecordingIsOffOnlyStoresIt)
{
    for (int v : {0, 1}) {
        Command({Enum(151, v)});
    }
    EXPECT_EQ(Recorder().SdWriteModes(), std::vector<int>{});
    EXPECT_EQ(Setting("ravu_sd_record_mode"), "1\n");
    EXPECT_EQ(Recorder().Reports(),
              (std::vector<DpReport>{{151, PROP_ENUM, "0", {}}, {151, PROP_ENUM, "1", {}}}));
    Command({Bool(150, 1)});
    EXPECT_EQ(Recorder().SdWriteModes(), std::vector<int>{2});
}

// The SD record switch acts on the recorder at once, in the stored mode;
// the same value again changes nothing (a second start would split the event).
TEST_F(DpTable, SdRecordSwitchStopsAndStartsTheRecorder)
{
    Command({Enum(151, 1)}); // continuous
    Command({Bool(150, 1)});
    Command({Bool(150, 1)});
    Command({Bool(150, 0)});
    Command({Bool(150, 0)});
    Command({Bool(150, 2)}); // out of range: nothing
    Command({Bool(150, 1)});
    Command({Enum(151, 0)}); // event recording
    Command({Bool(150, 0)});
    Command({Bool(150, 1)});
    EXPECT_EQ(Recorder().SdWriteModes(), (std::vector<int>{2, 0, 2, 1, 0, 1}));
    EXPECT_EQ(Setting("ravu_sd_record_on_off"), "1\n");
    const int bt = PROP_BOOL;
    EXPECT_EQ(Recorder().Reports(), (std::vector<DpReport>{{151, PROP_ENUM, "1", {}},
                                                           {150, bt, "1", {}},
                                                           {150, bt, "1", {}},
                                                           {150, bt, "0", {}},
                                                           {150, bt, "0", {}},
                                                           {150, bt, "0", {}},
                                                           {150, bt, "1", {}},
                                                           {151, PROP_ENUM, "0", {}},
                                                           {150, bt, "0", {}},
                                                           {150, bt, "1", {}}}));
}

// The card's state and figures as asked for are the card's own: absent, the
// state reads 5 and no figures; mounted read-write, 1 and its file system's
// total, used and free KB as statvfs gives them to Python (the host's file
// system moves meanwhile: the total is exact, used and free within a
// hundredth of it); mounted read-only, 2 and no figures.
TEST_F(DpTable, CardStateAndCapacityAreTheCardsOwn)
{
    const std::string card = root_.Path("/mnt/sdcard");
    std::filesystem::create_directories(card);
    std::filesystem::create_directories(root_.Path("/proc"));
    std::filesystem::create_directories(root_.Path("/dev"));
    auto parse = [](const std::string& text) {
        std::array<unsigned long long, 3> v{};
        EXPECT_EQ(std::sscanf(text.c_str(), "%llu|%llu|%llu", &v[0], &v[1], &v[2]), 3) << text;
        return v;
    };
    const struct {
        const char* what;
        bool node;
        const char* mounts;
        const char* state;
        bool figures;
    } rows[] = {
        {"no card", false, "", "5", false},
        {"card mounted", true, "/dev/mmcblk0 /mnt/sdcard vfat rw,relatime 0 0\n", "1", true},
        {"card read-only", true, "/dev/mmcblk0 /mnt/sdcard vfat ro,relatime 0 0\n", "2", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::filesystem::remove(root_.Path("/dev/mmcblk0"));
        if (r.node) {
            root_.Write("/dev/mmcblk0", "");
        }
        root_.Write("/proc/mounts", r.mounts);
        Recorder().Install();
        Query({110, 109});
        const std::vector<DpReport> got = Recorder().Reports();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], (DpReport{110, PROP_VALUE, r.state, {}}));
        EXPECT_EQ(got[1].id, 109);
        if (!r.figures) {
            EXPECT_EQ(got[1].value, "0|0|0");
            continue;
        }
        const auto want = parse(ravu_test::run_command(
            std::string(RAVU_PYTHON) +
            " -c 'import os,sys;s=os.statvfs(sys.argv[1]);k=s.f_frsize//1024;"
            "print(\"%d|%d|%d\" % (s.f_blocks*k, (s.f_blocks-s.f_bfree)*k, s.f_bavail*k))' " +
            card));
        const auto v = parse(got[1].value);
        EXPECT_EQ(v[0], want[0]) << got[1].value;
        for (int i = 1; i < 3; ++i) {
            EXPECT_LE(v[i] > want[i] ? v[i] - want[i] : want[i] - v[i], want[0] / 100) << got[1].value;
        }
    }
}

TEST_F(DpTable, FixedRowsEchoesAndThePtzMap)
{
    struct Case {
        QZ_OBJ_DP_S dp;
        std::vector<DpReport> reports;
    };
    const int B = PROP_BOOL, V = PROP_VALUE, E = PROP_ENUM, S = PROP_STR;
    std::vector<Case> cases = {
        // No card in this root: not there (5), and no figures.
        {Bool(110, 1), {{110, V, "5", {}}}},
        {Bool(109, 1), {{109, S, "0|0|0", {}}}},
        {Bool(112, 1), {{112, B, "1", {}}}},
        {Value(117, 0), {{117, V, "0", {}}}},
        {Bool(116, 1), {{116, B, "1", {}}}},
        {Bool(132, 1), {{132, B, "1", {}}}},
        {Enum(179, 3), {{179, E, "0", {}}}},
        {Value(145, 3), {{145, V, "80", {}}}},
        {Enum(146, 0), {{146, E, "1", {}}}},
        {Value(147, 15), {{147, V, "15", {}}}},
        {Bool(147, 1), {}},
        {Enum(119, 0), {{119, E, "1", {}}}},
        {Enum(119, 6), {{119, E, "7", {}}}},
        {Enum(119, 7), {{119, E, "0", {}}}},
        {Enum(119, 8), {}},
        {Value(119, 2), {}},
        {Bool(161, 1), {{161, B, "1", {}}}},
        {Bool(170, 0), {{170, B, "0", {}}}},
        {Bool(174, 3), {}},
        {Enum(175, 2), {{175, E, "2", {}}}},
        {Enum(176, 1), {{176, E, "1", {}}}},
        {Bool(176, 1), {}},
        {Value(178, 1), {}},
        {Bool(139, 1), {}},
        {Bool(143, 1), {}},
        {Bool(111, 1), {{111, B, "1", {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.dp.dpid));
        Recorder().Install();
        Command({c.dp});
        EXPECT_EQ(Recorder().Reports(), c.reports);
    }
    Recorder().Install();
    Command(Str(169, "zone"));
    Command(Str(177, "10:00"));
    EXPECT_EQ(Recorder().Reports(), (std::vector<DpReport>{{169, S, "", {}}}));
    // The format progress a read of 117 gives follows the format job.
    IPC_APP_report_sd_format_status(30);
    Command({Value(117, 0)});
    EXPECT_EQ(Recorder().Reports().back(), (DpReport{117, V, "30", {}}));
    IPC_APP_report_sd_format_status(0);
}

TEST_F(DpTable, QueriesOfEveryRowNeverAct)
{
    Command({Bool(103, 1), Enum(108, 4), Enum(106, 1), Enum(151, 1)});
    Recorder().Install();
    RAVU_APP_State()->gCurrentDoor = 1;
    const std::string conf = root_.Read(CHANNEL_CONF_PATH);
    const std::string ls =
        "ls -lR --time-style=full-iso " + root_.Path("/DeviceInfo") + " " + root_.Path(CAM_SETTINGS_DIR);
    const std::string listing = ravu_test::run_command(ls);

    std::vector<int> ids;
    for (UINT_T i = 0; i < DP_TABLE_ROWS; ++i) {
        ids.push_back(DpTableRow(i)->dp_id);
    }
    ASSERT_EQ(DpTableRow(DP_TABLE_ROWS), nullptr);
    Query(ids);

    EXPECT_EQ(TakeOrders(), std::vector<Order>{});
    EXPECT_EQ(Recorder().SdWriteModes(), std::vector<int>{});
    EXPECT_EQ(Recorder().sd_formats, 0);
    for (int slot = 0; slot < OSD_SLOT_NUM; ++slot) {
        EXPECT_FALSE(Shown(slot)) << slot;
    }
    EXPECT_EQ(RAVU_APP_State()->DoorOpenWaitTimer.load(), APP_TIMER_IDLE);
    EXPECT_EQ(ravu_test::run_command(ls), listing);
    EXPECT_EQ(root_.Read(CHANNEL_CONF_PATH), conf);

    // Stored and fixed values are reported; acting rows report nothing.
    std::map<int, std::string> got;
    for (const DpReport& r : Recorder().Reports()) {
        EXPECT_EQ(got.count(r.id), 0u) << r.id;
        got[r.id] = r.value;
    }
    const std::map<int, std::string> want = {
        {105, "0"},
        {101, "0"},
        {103, "1"},
        {104, "0"},
        {107, "0"},
        {108, "4"},
        {134, "0"},
        {106, "1"},
        {168, "0"},
        {110, "5"},
        {109, "0|0|0"},
        {150, "0"},
        {151, "1"},
        {112, "1"},
        {117, "0"},
        {116, "1"},
        {132, "1"},
        {179, "0"},
        {136, "-1"},
        {138, "0"},
        {145, "80"},
        {146, "1"},
        {231, Status(2, kDefaultNames)},
    };
    EXPECT_EQ(got, want);
}

} // namespace

namespace
{

using DpTablePeer = ControllerBench;

// End to end: the phone's data points reach the door-station simulator as
// the controller's orders.
TEST_F(DpTablePeer, DataPointsReachTheControllerAsOrders)
{
    ASSERT_NO_FATAL_FAILURE(StartLoop());
    ASSERT_NE(sim_->Next("RX").find(" cmd=14 "), std::string::npos);
    ASSERT_EQ(ChannelInfoInit(), OPRT_OK);
    Command({Bool(241, 1)});
    EXPECT_NE(sim_->Next("RX").find(" cmd=6 v=6,0,"), std::string::npos);
    Command(Str(231, R"({"cmd":1,"cc":2})"));
    EXPECT_NE(sim_->Next("RX").find(" cmd=16 v=16,0,"), std::string::npos);
    EXPECT_NE(sim_->Next("RX").find(" cmd=18 v=18,1,"), std::string::npos);
    EXPECT_EQ(sim_->Next("BAD", 0), "");
}

// The simulator's data-point scenario: every order arrives, in order, with
// the doors it names.
TEST_F(DpTablePeer, DataPointScenarioPasses)
{
    ASSERT_NO_FATAL_FAILURE(
        StartLoop({"--scenario", std::string(RAVU_SOURCE_DIR) + "/tools/doorsim/scenarios/data_points.txt"}));
    ASSERT_EQ(ChannelInfoInit(), OPRT_OK);
    Command({Bool(241, 1)});
    Command({Bool(242, 1)});
    Command({Bool(232, 1)});
    Command(Str(231, R"({"cmd":1,"cc":2})"));
    C2C_TRANS_CTRL_VIDEO_START viewer{0, TRANSFER_SOURCE_TYPE_P2P};
    EXPECT_EQ(__RAVU_APP_p2p_event_cb(TRANS_LIVE_VIDEO_START, &viewer), 0);
    EXPECT_EQ(__RAVU_APP_p2p_event_cb(TRANS_LIVE_VIDEO_STOP, &viewer), 0);
    EXPECT_EQ(sim_->Wait(80000), 0) << "every step of the scenario passed";
}

} // namespace

} // namespace dp_table_test
