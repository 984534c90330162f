#include "media/format_client.h"

#include <chrono>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "common/format_service_record.h"
#include "platform/service/service_query.h"
#include "platform/shm/names.h"
#include "platform/shm/shared_event.h"
#include "platform/shm/shared_memory.h"
#include "platform/sync/thread.h"
#include "service/service_process.h"
#include "support/log_capture.h"

namespace {

constexpr int32_t kUnsupported = static_cast<int32_t>(0x88890008);

std::string unique_prefix()
{
    static int serial = 0;
    return "kxc" + std::to_string(::getpid()) + "_" + std::to_string(++serial) + "_";
}

// A stand-in for the service manager's program: prints a fixed answer and keeps its arguments.
class FakeServiceManager {
public:
    explicit FakeServiceManager(const std::string& answer)
    {
        path_ = "/tmp/kxc-systemctl-" + std::to_string(::getpid());
        std::ofstream(path_) << "#!/bin/sh\necho \"$*\" >" << path_ << ".args\nprintf '" << answer << "'\n";
        ::chmod(path_.c_str(), 0700);
        platform::service::set_service_manager_program(path_);
    }
    ~FakeServiceManager()
    {
        platform::service::set_service_manager_program("systemctl");
        ::unlink(path_.c_str());
        ::unlink((path_ + ".args").c_str());
    }
    std::string args() const
    {
        std::ifstream in(path_ + ".args");
        std::string line;
        std::getline(in, line);
        return line;
    }

private:
    std::string path_;
};

// Plays the service in this process on the real shared objects; each request gets the answer
// the test's script gives (nullopt: no answer until released).
class Responder {
public:
    explicit Responder(std::function<format_service_record(const format_service_record&)> answer)
        : answer_(std::move(answer))
    {
        write_event_ = platform::shm::create_shared_event(kFormatWriteEventName, {});
        read_event_ = platform::shm::create_shared_event(kFormatReadEventName, {});
        block_ = platform::shm::create_shared_memory(kFormatBlockName, kFormatBlockSize, {});
        thread_ = std::thread([this] { run(); });
    }
    ~Responder()
    {
        stop_ = true;
        write_event_.wake_waiters();
        thread_.join();
    }
    const platform::shm::SharedEvent& read_event() const { return read_event_; }
    int served() const { return served_; }
    void hold_next(bool hold) { hold_ = hold; }
    void release() { released_ = true; }

private:
    void run()
    {
        while (write_event_.wait(platform::kInfinite, [this] { return stop_.load(); }) == platform::kWaitObject0) {
            const format_service_record request = read_format_record(block_.bytes());
            if (hold_.exchange(false)) {
                while (!released_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                released_ = false;
            }
            write_format_record(block_.bytes(), answer_(request));
            ++served_;
            read_event_.set();
        }
    }

    std::function<format_service_record(const format_service_record&)> answer_;
    platform::shm::SharedEvent write_event_, read_event_;
    platform::shm::SharedMemory block_;
    std::atomic<bool> stop_{false}, hold_{false}, released_{false};
    std::atomic<int> served_{0};
    std::thread thread_;
};

class FormatClient : public ::testing::Test {
protected:
    void SetUp() override { platform::shm::set_name_prefix(unique_prefix()); }
    void TearDown() override
    {
        g_format_answer_timeout_ms = kFormatAnswerTimeoutMs;
        // What a service that was killed leaves behind.
        for (std::string_view name : {kFormatWriteEventName, kFormatReadEventName, kFormatBlockName, kFormatServiceLockName})
            ::unlink(platform::shm::object_path(name).c_str());
    }
    // The service program under a stand-in for the service manager, with no sound server that
    // could change a rate; returns once its objects can be opened.
    std::unique_ptr<ServiceProcess> start_service(NotifySocket& manager)
    {
        auto service = std::make_unique<ServiceProcess>(std::vector<std::string>{
            "NOTIFY_SOCKET=" + manager.path(), "KALVEX_SHM_PREFIX=" + platform::shm::name_prefix(),
            "PIPEWIRE_RUNTIME_DIR=/nonexistent/kx-no-pipewire"});
        EXPECT_TRUE(service->started());
        EXPECT_EQ(manager.next(), "STATUS=Start pending");
        EXPECT_EQ(manager.next(), "READY=1\nSTATUS=Running");
        for (int i = 0; i < 5000 && !platform::shm::open_shared_memory(kFormatBlockName, kFormatBlockSize).valid(); ++i)
            usleep(1000);
        return service;
    }
    test_support::LogCapture log_{DUVO_DBG_DBG};
};

TEST_F(FormatClient, AnswersBecomeResults) {
    struct Case {
        uint16_t device;
        format_service_record answer;
        int32_t want;
        uint32_t want_rate;
        const char* line;
    };
    const Case cases[] = {
        {1, {0, 1, 16000, 1, 0}, 0, 16000, "Recv: ACK= 1  Device= 1  Freq= 16000"},
        {0, {0, 0, 48000, 1, 0}, 0, 48000, "Recv: ACK= 1  Device= 0  Freq= 48000"},
        {0, {0, 0, 0, 0, 0}, kUnsupported, 1234, "UNSUPPORTED FORMAT::Render"},
        {1, {0, 1, 0, 0, 0}, kUnsupported, 1234, "UNSUPPORTED FORMAT::Capture"},
        {0, {0, 1, 48000, 1, 0}, 1, 1234, "does not match the request"},  // another device's answer
        {0, {0, 0, 44100, 1, 0}, 1, 1234, "Answer of no known form"},
        {0, {0, 0, 48000, 0, 0}, 1, 1234, "Answer of no known form"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        log_.clear();
        format_service_record seen{};
        Responder service([&](const format_service_record& r) {
            seen = r;
            return c.answer;
        });
        uint32_t rate = 1234;
        EXPECT_EQ(post_request_to_service(c.device, rate), c.want);
        EXPECT_EQ(rate, c.want_rate);
        EXPECT_EQ(seen.device, c.device);
        EXPECT_EQ(seen.direction, 0);
        EXPECT_EQ(seen.frequency, 0u);
        EXPECT_TRUE(log_.has(c.line));
        EXPECT_TRUE(log_.has("Setting the Write Event..."));
    }
}

TEST_F(FormatClient, AStaleSignalIsDrainedBeforeTheRequest) {
    Responder service([](const format_service_record& r) { return format_service_record{0, r.device, 48000, 1, 0}; });
    service.hold_next(true);
    service.read_event().set();  // a signal nobody took
    uint32_t rate = 0;
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        service.release();
    });
    EXPECT_EQ(post_request_to_service(1, rate), 0);
    release.join();
    EXPECT_EQ(rate, 48000u);
}

TEST_F(FormatClient, ALateAnswerNeverAnswersTheNextRequest) {
    std::atomic<int> n{0};
    Responder service([&](const format_service_record& r) {
        // The first answer is one the second request must not get.
        return n++ == 0 ? format_service_record{0, r.device, 16000, 1, 0} : format_service_record{0, r.device, 48000, 1, 0};
    });
    service.hold_next(true);
    g_format_answer_timeout_ms = 50;
    uint32_t rate = 0;
    EXPECT_EQ(post_request_to_service(0, rate), 1);
    EXPECT_TRUE(log_.has("No answer from the format service within 50 ms"));
    EXPECT_EQ(rate, 0u);

    g_format_answer_timeout_ms = 10000;
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        service.release();
    });
    EXPECT_EQ(post_request_to_service(0, rate), 0);
    late.join();
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(service.served(), 2);
}

// The tray program stops while a request waits for the service, for its answer or for the late
// answer to an earlier one: the asking thread stops within its owner's bound (the session's audio
// threads get 2 s) instead of waiting out the answer's, and the late answer never answers the next
// request.
TEST_F(FormatClient, AStopEndsTheWaitForTheServicesAnswer) {
    std::atomic<int> n{0};
    Responder service([&](const format_service_record& r) {
        return n++ < 2 ? format_service_record{0, r.device, 16000, 1, 0} : format_service_record{0, r.device, 48000, 1, 0};
    });
    struct Case {
        const char* what;
        bool earlier_unanswered;
        const char* waiting_line;
    };
    const Case cases[] = {
        {"waiting for its answer", false, "Waiting for Read Event..."},
        {"waiting for an earlier request's answer", true, "Send request to Service..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        service.hold_next(true);
        uint32_t rate = 0;
        if (c.earlier_unanswered) {
            g_format_answer_timeout_ms = 50;
            EXPECT_EQ(post_request_to_service(0, rate), 1);
        }
        // Longer than the stop's bound: only the stop ends the wait in time.
        g_format_answer_timeout_ms = 4000;
        const size_t before = log_.count(c.waiting_line);
        auto result = std::make_shared<std::atomic<int32_t>>(-5);
        platform::Thread asking = platform::start_thread(
            [result] {
                uint32_t r = 0;
                *result = post_request_to_service(0, r);
            },
            "audio-capture");
        for (int i = 0; i < 5000 && log_.count(c.waiting_line) == before; ++i) usleep(1000);
        EXPECT_TRUE(platform::stop_and_reap(asking, 2000)) << "left running detached";
        EXPECT_EQ(result->load(), 1);
        const int served = service.served();
        service.release();  // the late answer
        for (int i = 0; i < 5000 && service.served() == served; ++i) usleep(1000);
        ASSERT_EQ(service.served(), served + 1);
    }
    g_format_answer_timeout_ms = 10000;
    uint32_t rate = 0;
    EXPECT_EQ(post_request_to_service(1, rate), 0);
    EXPECT_EQ(rate, 48000u) << "a late answer answered the next request";
}

TEST_F(FormatClient, WithoutTheServiceTheStateIsAskedAndTheResultIsOne) {
    FakeServiceManager manager("LoadState=not-found\\nActiveState=inactive\\n");
    uint32_t rate = 5;
    EXPECT_EQ(post_request_to_service(0, rate), 1);
    EXPECT_EQ(rate, 5u);
    EXPECT_TRUE(log_.has("Unable to create write event: 2."));
    EXPECT_TRUE(log_.has("LumbrikService is not existed.. please reinstall Kalvex Virtual USB SW"));
    EXPECT_TRUE(log_.has("Initialization of the process was not successful"));
}

TEST_F(FormatClient, ServiceStateLines) {
    struct Case {
        const char* answer;
        const char* line;
    };
    for (const Case& c : {Case{"LoadState=loaded\\nActiveState=active\\n", "Kalvex Virtual USB Service is running."},
                          Case{"LoadState=loaded\\nActiveState=failed\\n", "Kalvex Virtual USB Service is stopped."},
                          Case{"LoadState=loaded\\nActiveState=activating\\n", ""},
                          Case{"garbage", "QueryServiceStatusEx failed (13)"},
                          Case{"LoadState=masked\\nActiveState=inactive\\n", "OpenService failed (5)"},
                          Case{"LoadState=bad-setting\\nActiveState=inactive\\n", "OpenService failed (13)"}}) {
        SCOPED_TRACE(c.answer);
        log_.clear();
        FakeServiceManager manager(c.answer);
        getDuvoServiceStatus();
        // The user's own service manager is asked.
        EXPECT_EQ(manager.args(), "--user show --property=LoadState --property=ActiveState -- vorndel.service");
        if (*c.line == '\0') {
            EXPECT_EQ(log_.text(), "");
        } else {
            EXPECT_TRUE(log_.has(c.line)) << log_.text();
        }
    }
    // A system without the service manager runs no service.
    log_.clear();
    platform::service::set_service_manager_program("/nonexistent/kx-systemctl");
    getDuvoServiceStatus();
    platform::service::set_service_manager_program("systemctl");
    EXPECT_TRUE(log_.has("Kalvex Virtual USB Service is stopped."));
}

TEST_F(FormatClient, ExchangeWithTheServiceProgram) {
    struct stat st {};
    ASSERT_EQ(::stat(vorndel_path().c_str(), &st), 0) << "build the vorndel program first";
    NotifySocket manager;
    ASSERT_TRUE(manager.ok());
    std::unique_ptr<ServiceProcess> service = start_service(manager);

    // Without a sound server that can change a rate the service says no at once, and why.
    uint32_t rate = 0;
    EXPECT_EQ(post_request_to_service(1, rate), kUnsupported);
    EXPECT_EQ(rate, 0u);
    EXPECT_TRUE(log_.has("UNSUPPORTED FORMAT::Capture"));

    service->signal(SIGTERM);
    const int status = service->wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(service->output().find("The sound server cannot change a device's rate"), std::string::npos);
    EXPECT_EQ(service->output().find("retry_count"), std::string::npos);
}

TEST_F(FormatClient, AServiceThatEndsWhileTheClientWaitsEndsTheWait) {
    struct stat st {};
    ASSERT_EQ(::stat(vorndel_path().c_str(), &st), 0) << "build the vorndel program first";
    NotifySocket manager;
    ASSERT_TRUE(manager.ok());
    std::unique_ptr<ServiceProcess> service = start_service(manager);
    FakeServiceManager state("LoadState=loaded\\nActiveState=failed\\n");

    // Frozen, it takes the request and never answers; then it dies.
    service->signal(SIGSTOP);
    auto result = std::async(std::launch::async, [] {
        uint32_t rate = 7;
        return post_request_to_service(0, rate);
    });
    for (int i = 0; i < 2000 && !log_.has("Waiting for Read Event..."); ++i) usleep(1000);
    service->signal(SIGKILL);
    service->wait_exit();

    // Well inside the 30 s bound (the wait looks at the service every 100 ms).
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get(), 1);
    EXPECT_TRUE(log_.has("The format service ended before it answered"));
    EXPECT_TRUE(log_.has("Kalvex Virtual USB Service is stopped."));
}

}  // namespace
