// The recorder's event slots: capacity, notify kinds, the device-link
// source id, stop due with the unsigned compare, and forced stops.
#include "media/cloud_storage/cloud_storage_events.h"

#include <gtest/gtest.h>

#include <cJSON.h>

#include <string>
#include <vector>

namespace
{

// Stands in for the report sender: each JSON string passed to send is kept in arrival order in
// sent, and every send returns 0, so the tests can count reports and compare their text.
struct Reports {
    std::vector<std::string> sent;
    static OPERATE_RET send(VOID_T* ctx, const CHAR_T* json)
    {
        static_cast<Reports*>(ctx)->sent.emplace_back(json);
        return 0;
    }
};

class CloudEventsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        list_.send_report = Reports::send;
        list_.ctx = &reports_;
        cloud_events_init(&list_);
    }
    Reports reports_;
    CLOUD_EVENT_LIST_S list_{};
};

TEST_F(CloudEventsTest, SixSlotsThenRefusedAndIdsNeverReused)
{
    std::vector<EVENT_ID> ids;
    for (int i = 0; i < CLOUD_EVENT_SLOTS; ++i) {
        ids.push_back(cloud_events_add(&list_, EVENT_TYPE_MOTION_DETECT, 100, 200, nullptr));
    }
    // Ids start at 1 and go up by one for each accepted slot; once all slots are full, the next
    // add returns -1.
    EXPECT_EQ(ids, (std::vector<EVENT_ID>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(cloud_events_add(&list_, EVENT_TYPE_MOTION_DETECT, 100, 200, nullptr), -1);
    EXPECT_TRUE(cloud_events_pre_record_needed(&list_));
    cloud_events_start_one(&list_);
    EXPECT_FALSE(cloud_events_pre_record_needed(&list_));
    EXPECT_TRUE(cloud_events_ongoing(&list_, EVENT_TYPE_MOTION_DETECT));
    // With the time and the end both 200, all six motion slots are due at once, and each sends
    // exactly one stop report.
    cloud_events_stop_due(&list_, 200, 200, FALSE);
    EXPECT_TRUE(cloud_events_empty(&list_));
    EXPECT_EQ(reports_.sent.size(), 6u); // one stop report each, none at start
    // After the list empties, the next id is 7, not 1: ids carry on from the last one handed out.
    EXPECT_EQ(cloud_events_add(&list_, EVENT_TYPE_DOOR_BELL, 300, 400, nullptr), 7);
}

TEST_F(CloudEventsTest, StopDueReportsAndKindsTable)
{
    cloud_events_add(&list_, EVENT_TYPE_MOTION_DETECT, 100, 160, nullptr);
    cloud_events_add(&list_, EVENT_TYPE_RECORD_ONLY, 100, 160, nullptr);
    cloud_events_add(&list_, EVENT_TYPE_DOOR_BELL, 100, 500, nullptr);
    cloud_events_stop_due(&list_, 159, 159, FALSE);
    EXPECT_TRUE(reports_.sent.empty());
    // The second argument becomes the report's endTime, 158 here though the slots end at 160, as
    // the expected JSON shows.
    cloud_events_stop_due(&list_, 160, 158, FALSE);
    ASSERT_EQ(reports_.sent.size(), 1u); // record-only sends nothing
    EXPECT_EQ(reports_.sent[0], "{\"v\":2,\"startTime\":100,\"endTime\":158,\"eventType\":0}");
    // mark_stop brings the door bell's end from 500 down to 170, so stop_due at 170 stops it; its
    // report carries eventType 1, where motion's carries 0.
    cloud_events_mark_stop(&list_, EVENT_TYPE_DOOR_BELL, 170);
    cloud_events_stop_due(&list_, 170, 170, FALSE);
    EXPECT_TRUE(cloud_events_empty(&list_));
    EXPECT_EQ(reports_.sent.back(), "{\"v\":2,\"startTime\":100,\"endTime\":170,\"eventType\":1}");

    // Forced: every slot, whatever its end.
    cloud_events_add(&list_, EVENT_TYPE_MOTION_DETECT, 1000, 4000000000u, nullptr);
    // An end of 4000000000 needs an unsigned type; compared unsigned it is still ahead of 1001, so
    // only the forced call removes it.
    cloud_events_stop_due(&list_, 1001, 1001, FALSE);
    EXPECT_FALSE(cloud_events_empty(&list_)); // unsigned compare: far end stays
    cloud_events_stop_due(&list_, 1001, 1001, TRUE);
    EXPECT_TRUE(cloud_events_empty(&list_));
}

TEST_F(CloudEventsTest, DeviceLinkNeedsOneJsonSourceId)
{
    // A device-link slot is refused without source text or with text cJSON cannot parse, and
    // nothing is stored.
    EXPECT_EQ(cloud_events_add(&list_, EVENT_TYPE_DEV_LINK, 10, 20, nullptr), -1);
    EXPECT_EQ(cloud_events_add(&list_, EVENT_TYPE_DEV_LINK, 10, 20, "oops {"), -1);
    EXPECT_TRUE(cloud_events_empty(&list_));
    ASSERT_GT(cloud_events_add(&list_, EVENT_TYPE_DEV_LINK, 10, 20, "{\"devId\": \"ab\"}"), 0);
    // A device-link slot reports once, at its start, with the parsed source id nested under
    // sourceId.
    cloud_events_start_one(&list_);
    ASSERT_EQ(reports_.sent.size(), 1u); // at its start, with the source id
    cJSON* j = cJSON_Parse(reports_.sent[0].c_str());
    ASSERT_NE(j, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(j, "sourceId"), "devId")->valuestring, "ab");
    cJSON_Delete(j);
    cloud_events_stop_due(&list_, 20, 20, FALSE);
    EXPECT_EQ(reports_.sent.size(), 1u); // none at its end
}

} // namespace
