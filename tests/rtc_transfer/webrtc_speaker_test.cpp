// The talkback speaker among browser sessions: it plays the session that
// talks. A talk that begins (a first frame, or one after a pause) takes it,
// from another session too; the end of a session that no longer holds it
// never stops it.
#include "rtc/transfer/browser/webrtc_speaker.h"

#include "../media/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace webrtc_speaker_test
{

namespace
{

std::vector<std::string>* g_events = nullptr;

INT_T on_event(TRANSFER_EVENT_E event, VOID_T*)
{
    g_events->push_back(event == TRANS_SPEAKER_START  ? "start"
                        : event == TRANS_SPEAKER_STOP ? "stop"
                                                      : "other");
    return 0;
}

// One step: a talk frame of a channel at a time, or a session's end.
struct Step {
    const char* what; // "heard" or "end"
    INT_T channel;
    UINT64_T at_ms;
    bool plays; // heard: the frame is played
};

struct Row {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> events; // what the application was told, in order
    INT_T owner;                     // the channel the last frame of which plays, -1 none
};

class SpeakerRule : public ::testing::TestWithParam<Row>
{
};

TEST_P(SpeakerRule, PlaysTheSessionThatTalks)
{
    const Row& row = GetParam();
    std::vector<std::string> events;
    g_events = &events;
    WEBRTC_SPEAKER_S speaker;
    for (INT_T ch = 0; ch < 4; ++ch) {
        webrtc_speaker_open(&speaker, ch);
    }
    INT_T owner = -1;
    for (size_t i = 0; i < row.steps.size(); ++i) {
        const Step& st = row.steps[i];
        if (std::string(st.what) == "end") {
            webrtc_speaker_release(&speaker, st.channel, on_event);
            continue;
        }
        const BOOL_T plays = webrtc_speaker_heard(&speaker, st.channel, st.at_ms, on_event);
        EXPECT_EQ(plays != FALSE, st.plays) << "step " << i;
        if (plays != FALSE) {
            owner = st.channel;
        }
    }
    EXPECT_EQ(events, row.events);
    EXPECT_EQ(owner, row.owner);
    g_events = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SpeakerRule,
    ::testing::Values(
        Row{"FirstTalkStartsTheSpeaker", {{"heard", 0, 5000, true}, {"heard", 0, 5020, true}}, {"start"}, 0},
        // A second viewer's talk takes the speaker; the first one's frames
        // in the same talk no longer play, and its end stops nothing.
        Row{"NewTalkTakesItAndTheOldEndStopsNothing",
            {{"heard", 0, 5000, true},
             {"heard", 1, 5010, true},
             {"heard", 0, 5020, false},
             {"end", 0, 0, false},
             {"heard", 1, 9000, true}},
            {"start"},
            1},
        // A session whose browser died sends nothing: another's talk takes
        // the speaker at once, before the dead one is found gone.
        Row{"TalkTakesItFromASilentSession",
            {{"heard", 2, 1000, true},
             {"heard", 3, 60000, true},
             {"end", 2, 0, false},
             {"heard", 3, 60020, true}},
            {"start"},
            3},
        // Talk off and on: the talk after the pause takes it back.
        Row{"TalkAgainAfterAPauseTakesItBack",
            {{"heard", 0, 5000, true},
             {"heard", 1, 5010, true},
             {"heard", 0, 5900, false},
             {"heard", 1, 6990, true},
             {"heard", 0, 7000, true},
             {"heard", 1, 7010, false}},
            {"start"},
            0},
        // The owner's end stops the speaker; the next talk starts it again.
        Row{"OwnersEndStopsItTheNextTalkStartsIt",
            {{"heard", 0, 5000, true}, {"end", 0, 0, false}, {"heard", 1, 5010, true}},
            {"start", "stop", "start"},
            1},
        // An ended session's late frame takes nothing.
        Row{"EndedSessionTakesNothing",
            {{"heard", 0, 5000, true}, {"end", 1, 0, false}, {"heard", 1, 9000, false}},
            {"start"},
            0}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// A second session's start asks for a speaker another session holds: the
// designed hand-over, so no error line; its talk then takes the speaker.
TEST(SpeakerRequest, ASecondSessionsStartIsNoFaultAndItsTalkTakesTheSpeaker)
{
    media_test::LogCapture log;
    std::vector<std::string> events;
    g_events = &events;
    WEBRTC_SPEAKER_S speaker;
    webrtc_speaker_open(&speaker, 0);
    webrtc_speaker_open(&speaker, 1);
    ASSERT_EQ(0, webrtc_speaker_set(&speaker, 0, 1, on_event));
    EXPECT_EQ(-1, webrtc_speaker_set(&speaker, 1, 1, on_event));
    EXPECT_EQ(events, std::vector<std::string>{"start"});
    const std::string text = media_test::LogCapture::text();
    EXPECT_EQ(std::string::npos, text.find(" Err]")) << text;
    EXPECT_NE(FALSE, webrtc_speaker_heard(&speaker, 1, 5000, on_event));
    webrtc_speaker_release(&speaker, 0, on_event);
    EXPECT_EQ(events, std::vector<std::string>{"start"})
        << "the old session's end stopped the new one's talk";
    g_events = nullptr;
}

} // namespace

} // namespace webrtc_speaker_test
