#include "media/capture_pacing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "media_test_support.h"
#include "platform/sync/event.h"
#include "platform/sync/thread.h"
#include "support/log_capture.h"
#include "usbdev/audio_class_requests.h"
#include "usbdev/device_loop.h"
#include "usbdev/request_lists.h"
#include "usbdev/hid_report_queue.h"
#include "usbdev/stream_state.h"

namespace {

using platform::EventReset;

class CaptureThread : public testing::Test {
protected:
    void SetUp() override
    {
        reset_request_lists();
        reset_device_run();
    }
    void TearDown() override
    {
        stop();
        reset_request_lists();
    }

    void start()
    {
        thread_ = platform::start_thread([] { duvo_audio_capture_playback(); }, "capture");
        ASSERT_TRUE(thread_);
    }
    void stop()
    {
        if (!thread_)
            return;
        shutdown_.set();
        start_stop_.set();
        EXPECT_EQ(thread_.wait(2000), platform::kWaitObject0);
        thread_.close();
    }
    // Real-time wait (bounded) for a line of the log.
    static bool wait_for_line(const test_support::LogCapture& log, const char* line)
    {
        for (int i = 0; i < 2000; ++i) {
            if (log.count(line) > 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    platform::Event complete_ = platform::create_event(EventReset::kAuto, false, CP_COMPLETE_EVENT_NAME);
    platform::Event shutdown_ = platform::create_event(EventReset::kManual, false, CP_SHUTDOWN_EVENT_NAME);
    platform::Event start_stop_ = platform::create_event(EventReset::kManual, false, CP_START_STOP_EVENT_NAME);
    platform::Thread thread_;
};

TEST_F(CaptureThread, SignalsEachTickWhileARequestIsPending)
{
    ASSERT_TRUE(isoch_in_append(usbip_header{}));
    start();
    start_stop_.set();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(platform::wait_any({complete_, thread_}, 2000), platform::kWaitObject0) << i;
}

TEST_F(CaptureThread, WithoutRequestsItSignalsNothing)
{
    test_support::LogCapture log(DUVO_DBG_INFO);
    start();
    start_stop_.set();
    ASSERT_TRUE(wait_for_line(log, "Capture thread isoch_in_req_head empty"));
    EXPECT_FALSE(complete_.is_set());
    stop();
    // Every empty tick would write a line, 100 a second: only the first of each 200 is written.
    EXPECT_EQ(log.count("Capture thread isoch_in_req_head empty"), 1u);
}

TEST_F(CaptureThread, StopsIdleOrPacingAndPausesWithTheHost)
{
    start();
    EXPECT_TRUE(platform::stop_and_reap(thread_, 2000));  // idle, asked to stop

    test_support::LogCapture log(DUVO_DBG_INFO);
    ASSERT_TRUE(isoch_in_append(usbip_header{}));
    start();
    start_stop_.set();
    ASSERT_EQ(platform::wait_any({complete_, thread_}, 2000), platform::kWaitObject0);
    start_stop_.reset();  // the host stops: at most one more tick
    // That tick may come late on a busy machine; a thread that went on pacing would signal every
    // 10 ms of the window after it.
    complete_.wait(1000);
    complete_.reset();
    EXPECT_EQ(complete_.wait(200), platform::kWaitTimeout);
    stop();
    EXPECT_EQ(log.count("Capture thread received shutdown event"), 1u);
}

}  // namespace
