// The emulated device against the simulated host, over the Unix-socket bus: plug-in through the bus
// client, the device loop serving a whole enumeration and both streams, unplugging mid-stream, and the
// simulator's own descriptor checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/config_block.h"
#include "common/link_state.h"
#include "common/session_state.h"
#include "descriptor_check.h"
#include "host_sim.h"
#include "link/control_link.h"
#include "platform/bus/unix_bus.h"
#include "platform/bus/unix_bus_protocol.h"
#include "platform/last_error.h"
#include "platform/sync/thread.h"
#include "tone.h"
#include "usbdev/audio_class_requests.h"
#include "usbdev/bus_client.h"
#include "usbdev/descriptors.h"
#include "usbdev/device_identity.h"
#include "usbdev/device_loop.h"
#include "usbdev/hid_class_requests.h"
#include "usbdev/interrupt_endpoint.h"
#include "usbdev/reply_capture.h"
#include "usbdev/request_lists.h"
#include "usbdev/rings.h"
#include "usbdev/routing.h"
#include "usbdev/stream_state.h"

namespace {

using namespace std::chrono_literals;

constexpr double kMicToneHz = 1000;

// The render and capture sides as the media threads pace them, faster than real time: each tick
// takes one speaker unit and signals its acknowledgement, gives an open microphone request a unit
// of a 1 kHz tone, and pairs a queued HID event with an open interrupt request.
class AudioPacer {
public:
    AudioPacer()
        : pb_complete_(platform::create_event(platform::EventReset::kAuto, false, PB_COMPLETE_EVENT_NAME)),
          cp_complete_(platform::create_event(platform::EventReset::kAuto, false, CP_COMPLETE_EVENT_NAME)),
          int_complete_(platform::create_event(platform::EventReset::kAuto, false, INT_COMPLETE_EVENT_NAME))
    {
        thread_ = std::thread([this] { run(); });
    }
    ~AudioPacer()
    {
        stop_ = true;
        thread_.join();
    }
    // Stops taking speaker units after n more (the host's requests then stay open).
    void hold_speaker_after(uint32_t n) { speaker_budget_ = n; }
    void release_speaker() { speaker_budget_ = UINT32_MAX; }
    uint32_t speaker_units() const { return speaker_units_; }
    bool wait_speaker_units(uint32_t n) const
    {
        for (int i = 0; i < 5000 && speaker_units_ < n; ++i)
            std::this_thread::sleep_for(1ms);
        return speaker_units_ >= n;
    }
    uint32_t speaker_tone_hz()
    {
        std::lock_guard lock(lock_);
        return usbsim::dominant_frequency(speaker_tail_, 48000);
    }

private:
    void run()
    {
        double phase = 0;
        std::vector<uint8_t> unit(960);
        while (!stop_) {
            if (speaker_budget_ > 0) {
                int slot;
                {
                    slot = g_pb_ring.take(unit, 1);
                }
                if (slot >= 0) {
                    --speaker_budget_;
                    ++speaker_units_;
                    keep_speaker(unit);
                }
                pb_complete_.set();
            }
            if (!isoch_in_list_empty()) {
                usbsim::tone_fill(unit, kMicToneHz, 48000, 6000, &phase);
                g_cp_ring.put(unit, CP_FORMAT_MONO);
                cp_complete_.set();
            }
            interrupt_ep_pair_once(int_complete_);
            std::this_thread::sleep_for(1ms);
        }
    }
    void keep_speaker(const std::vector<uint8_t>& unit)
    {
        std::lock_guard lock(lock_);
        for (size_t i = 0; i + 1 < unit.size(); i += 2)
            speaker_tail_.push_back(static_cast<int16_t>(unit[i] | unit[i + 1] << 8));
        if (speaker_tail_.size() > 4800)
            speaker_tail_.erase(speaker_tail_.begin(), speaker_tail_.end() - 4800);
    }

    platform::Event pb_complete_, cp_complete_, int_complete_;
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> speaker_budget_{UINT32_MAX};
    std::atomic<uint32_t> speaker_units_{0};
    std::mutex lock_;
    std::vector<int16_t> speaker_tail_;
    std::thread thread_;
};

// One plug-in as the session makes it: the device loop runs until the teardown.
class DeviceSession {
public:
    DeviceSession()
    {
        usbip_usb_device udev;
        udev.busnum = 1;
        udev.devnum = 1;
        udev.speed = 2;
        udev.idVendor = VUSB_VENDOR_ID;
        udev.idProduct = VUSB_PRODUCT_ID;
        udev.bcdDevice = VUSB_BCD_DEVICE;
        udev.bNumInterfaces = 4;
        port = duvo_import_device(udev, {}, &dev);
        if (port > 0)
            loop = platform::start_thread([this] { attach_soft_device(*dev); }, "softdev");
    }
    // The session's teardown: unplug, end the loop, close the handle.
    int teardown()
    {
        const int detached = dev ? duvo_detach_device(*dev, port) : -1;
        platform::create_event(platform::EventReset::kAuto, false, SOFTDEV_SHUTDOWN_EVENT_NAME).set();
        if (loop)
            loop.wait(10000);
        dev.reset();
        return detached;
    }
    ~DeviceSession()
    {
        if (dev)
            teardown();
    }

    int port = -1;
    bus_device_handle dev;
    platform::Thread loop;
};

class DeviceAgainstHost : public testing::Test {
protected:
    void SetUp() override
    {
        path_ = testing::TempDir() + "kx_host_sim_" + std::to_string(::getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name();
        platform::bus::set_bus_backend(platform::bus::make_unix_bus_backend({path_}));
        install_audio_class_requests();
        install_hid_class_requests();
        g_intr_req_event = platform::create_event(platform::EventReset::kAuto, false);
        g_device_streams.first_req_seen = 1;
        reset_device_run();
        saved_state_ = soft_device_state.exchange(ENUMERATING);
        // No phone here: what the handlers send to it must go nowhere.
        saved_conn_mode_ = g_conn_mode.exchange(0);
    }
    void TearDown() override
    {
        platform::bus::set_bus_backend(nullptr);
        g_class_request_handlers = {};
        link_state_reset();
        soft_device_state = saved_state_;
        g_conn_mode = saved_conn_mode_;
    }

    void start_host(usbsim::sim_options options)
    {
        options.socket_path = path_;
        sim_ = std::make_unique<usbsim::host_sim>(options);
        sim_->on_event = [this](const std::string& line) {
            std::lock_guard lock(events_lock_);
            events_.push_back(line);
            events_cv_.notify_all();
        };
        ASSERT_TRUE(sim_->listen());
        host_ = std::thread([this] { sim_->run(); });
    }
    const usbsim::sim_report& stop_host()
    {
        sim_->stop();
        host_.join();
        return sim_->report();
    }
    bool wait_event(const std::string& text)
    {
        std::unique_lock lock(events_lock_);
        return events_cv_.wait_for(lock, 10s, [&] {
            return std::any_of(events_.begin(), events_.end(),
                               [&](const std::string& e) { return e.find(text) != std::string::npos; });
        });
    }
    std::string events()
    {
        std::lock_guard lock(events_lock_);
        std::string all;
        for (const auto& e : events_)
            all += e + "\n";
        return all;
    }
    static void expect_clean(const usbsim::sim_report& r, const std::string& events)
    {
        EXPECT_TRUE(r.descriptor_errors.empty()) << testing::PrintToString(r.descriptor_errors);
        EXPECT_TRUE(r.protocol_errors.empty()) << testing::PrintToString(r.protocol_errors) << events;
        EXPECT_EQ(r.unanswered, 0u) << events;
    }

    usbtest::LogCapture log_{DUVO_DBG_ERR};
    uint32_t saved_state_ = 0;
    uint32_t saved_conn_mode_ = 0;
    std::string path_;
    std::unique_ptr<usbsim::host_sim> sim_;
    std::thread host_;
    std::mutex events_lock_;
    std::condition_variable events_cv_;
    std::vector<std::string> events_;
};

TEST_F(DeviceAgainstHost, EnumeratesStreamsBothWaysAndDeliversHidReports)
{
    usbsim::sim_options options;
    options.out_requests = 40;
    options.in_requests = 40;
    options.in_gaps = {{10, 30}};  // the host late with its microphone requests once
    options.await_hid_reports = 1;
    start_host(options);
    AudioPacer pacer;
    hid_request raw;
    raw.type = HID_REQ_RAW;
    raw.value = 2;
    raw.flag = 1;
    raw.data[0] = 0x02;
    raw.data[1] = 0x01;
    ASSERT_TRUE(queue_hid_request(raw));

    DeviceSession session;
    ASSERT_EQ(session.port, 1);
    ASSERT_TRUE(sim_->wait_sessions(1, 20000)) << events();
    EXPECT_EQ(session.teardown(), 0);
    const usbsim::sim_report& r = stop_host();

    expect_clean(r, events());
    EXPECT_TRUE(r.enumerated);
    EXPECT_EQ(r.vendor, VUSB_VENDOR_ID);
    EXPECT_EQ(r.product, VUSB_PRODUCT_ID);
    EXPECT_EQ(r.product_string, "Kalvex V-USB Speakerphone");
    EXPECT_EQ(r.manufacturer_string, "Kalvex");
    EXPECT_EQ(r.interfaces, 4u);
    EXPECT_EQ(r.hid_reports, std::vector<std::string>{"0201"});
    EXPECT_GE(r.iso_out_requests, 40u);
    EXPECT_GE(r.iso_in_bytes, 40u * 960);
    EXPECT_NE(events().find("host: no microphone request for 30 ms"), std::string::npos) << events();
    EXPECT_NEAR(r.mic_tone_hz, kMicToneHz, 10);
    EXPECT_NEAR(pacer.speaker_tone_hz(), 440, 10);
    EXPECT_GT(r.unlinks, 0u);  // the streams' outstanding requests and the pending interrupt requests
    EXPECT_EQ(r.plug_ins, 1u);
    EXPECT_EQ(r.unplugs, 1u);
    EXPECT_EQ(r.dropped_at_unplug, 0u);
    EXPECT_EQ(soft_device_state.load(), ENUMERATING_COMPLETED);
}

TEST_F(DeviceAgainstHost, UnplugMidStreamThenANewSessionStartsClean)
{
    usbsim::sim_options options;
    options.out_requests = 30;
    options.in_requests = 30;
    options.reply_timeout_ms = 20000;  // the held speaker stream must not be given up meanwhile
    start_host(options);
    AudioPacer pacer;
    pacer.hold_speaker_after(10);

    {
        DeviceSession first;
        ASSERT_EQ(first.port, 1);
        ASSERT_TRUE(wait_event("speaker stream started")) << events();
        ASSERT_TRUE(pacer.wait_speaker_units(10));
        // The host's speaker requests now wait in the ring; the device goes away under them.
        EXPECT_EQ(first.teardown(), 0);
        EXPECT_TRUE(first.loop.ended());
    }
    ASSERT_TRUE(wait_event("unplugged (unplug request)"));

    pacer.release_speaker();
    DeviceSession second;
    ASSERT_EQ(second.port, 1);  // the port is free again
    ASSERT_TRUE(sim_->wait_sessions(1, 20000)) << events();
    EXPECT_EQ(second.teardown(), 0);
    const usbsim::sim_report& r = stop_host();

    // Nothing the first device left open reached the second one's host session.
    expect_clean(r, events());
    EXPECT_GT(r.dropped_at_unplug, 0u);
    EXPECT_EQ(r.plug_ins, 2u);
    EXPECT_EQ(r.unplugs, 2u);
    EXPECT_EQ(r.sessions_completed, 1u);
    EXPECT_NEAR(r.mic_tone_hz, kMicToneHz, 10);
}

TEST_F(DeviceAgainstHost, HostEndingMidStreamCancelsWhatIsOutstanding)
{
    usbsim::sim_options options;
    options.out_requests = 1000000;  // still streaming when the host ends
    options.in_requests = 1000000;
    start_host(options);
    AudioPacer pacer;

    DeviceSession session;
    ASSERT_EQ(session.port, 1);
    ASSERT_TRUE(wait_event("microphone stream started")) << events();
    ASSERT_TRUE(pacer.wait_speaker_units(5));
    const usbsim::sim_report& r = stop_host();

    // Every request the host left open was unlinked and the device answered each unlink.
    expect_clean(r, events());
    EXPECT_TRUE(r.enumerated);
    EXPECT_GE(r.unlinks, 2u * options.window);
    EXPECT_EQ(r.sessions_completed, 0u);
    sim_.reset();  // the bus goes away before the device is unplugged
    EXPECT_EQ(session.teardown(), -1);
}

TEST_F(DeviceAgainstHost, BusRefusesASecondOpenAndHostileRecords)
{
    usbsim::sim_options options;
    options.busy_ports = {1, 2};
    options.out_requests = 0;
    options.in_requests = 0;
    options.interrupt_requests = 0;
    start_host(options);

    DeviceSession session;
    EXPECT_EQ(session.port, 3);  // the first port the bus reports free
    EXPECT_EQ(platform::bus::open_bus_device("unix:" + path_), nullptr);
    EXPECT_EQ(platform::last_error(), platform::kErrAccessDenied);

    const std::vector<uint8_t> short_record(15, 0);
    EXPECT_FALSE(session.dev->control(platform::bus::kBusCtlPlugIn, short_record, {}, nullptr));
    EXPECT_EQ(duvo_detach_device(*session.dev, 9), -1);  // not the plugged port
    ASSERT_TRUE(sim_->wait_sessions(1, 20000)) << events();
    EXPECT_EQ(session.teardown(), 0);
    const usbsim::sim_report& r = stop_host();
    EXPECT_EQ(r.protocol_errors.size(), 2u) << testing::PrintToString(r.protocol_errors);
    EXPECT_TRUE(r.enumerated);
}

// The simulator's checks must see real faults, or a clean report proves nothing.
TEST(HostSimChecks, DescriptorFaultsAreReported)
{
    std::array<uint8_t, USB_CONFIG_SET_LEN> good{};
    assemble_config_descriptor_set(good);
    {
        usbsim::device_model m;
        usbsim::error_list errors;
        usbsim::check_configuration(good, USB_CONFIG_SET_LEN, m, errors);
        ASSERT_TRUE(errors.empty()) << testing::PrintToString(errors);
        auto report = hid_report_descriptor();
        usbsim::check_report_descriptor(report, m, errors);
        EXPECT_TRUE(errors.empty()) << testing::PrintToString(errors);
        EXPECT_EQ(m.reports.output_bits.size(), 4u);
    }
    struct Fault {
        const char* name;
        size_t offset;
        uint8_t value;
    };
    const std::vector<Fault> faults = {
        {"wTotalLength", 2, 0xE0},
        {"bNumInterfaces", 4, 3},
        {"audio header wTotalLength", 31, 0x45},
        {"collection names a missing interface", 35, 7},
        {"feature unit source", 52, 9},
        {"interface 0 endpoint count", 21, 1},
        {"speaker alternate numbering", 108, 2},
        {"speaker terminal link", 117, 3},
        {"speaker packet too small for 48 kHz", 136, 48},
        {"HID report length", 216, 0x67},
        {"descriptor length past the end", 218, 9},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        auto bad = good;
        bad[f.offset] = f.value;
        usbsim::device_model m;
        usbsim::error_list errors;
        usbsim::check_configuration(bad, USB_CONFIG_SET_LEN, m, errors);
        if (f.offset == 216) {
            auto report = hid_report_descriptor();
            usbsim::check_report_descriptor(report, m, errors);
        }
        EXPECT_FALSE(errors.empty());
    }

    std::vector<uint8_t> unbalanced(hid_report_descriptor().begin(), hid_report_descriptor().end());
    unbalanced.pop_back();  // the last End Collection
    usbsim::device_model m;
    usbsim::error_list errors;
    usbsim::check_report_descriptor(unbalanced, m, errors);
    EXPECT_FALSE(errors.empty());
}

}  // namespace
