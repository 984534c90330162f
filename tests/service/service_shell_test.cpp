#include "service/service_shell.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "common/format_service_record.h"
#include "platform/shm/names.h"
#include "platform/shm/shared_event.h"
#include "platform/shm/shared_memory.h"
#include "service_process.h"

namespace {

class ServiceShell : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct stat st {};
        ASSERT_EQ(::stat(vorndel_path().c_str(), &st), 0) << "build the vorndel program first: " << vorndel_path();
        prefix_ = "kxs" + std::to_string(::getpid()) + "_" + std::to_string(++serial_) + "_";
        platform::shm::set_name_prefix(prefix_);
    }
    // The lock object outlives its holders by design; the test's own goes with the test.
    void TearDown() override { ::unlink(platform::shm::object_path(kFormatServiceLockName).c_str()); }
    std::vector<std::string> env(const NotifySocket& manager) const
    {
        return {"NOTIFY_SOCKET=" + manager.path(), "KALVEX_SHM_PREFIX=" + prefix_};
    }

    std::string prefix_;
    static inline int serial_ = 0;
};

TEST_F(ServiceShell, RunsReportsServesAndStopsOnSigterm) {
    NotifySocket manager;
    ASSERT_TRUE(manager.ok());
    std::vector<std::string> vars = env(manager);
    vars.push_back("VORNDEL_LOG_LEVEL=4");
    ServiceProcess service(vars);
    ASSERT_TRUE(service.started());
    EXPECT_EQ(manager.next(), "STATUS=Start pending");
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=Running");

    // A request from another process, through the objects the service made: every one of them
    // exists as soon as the service is reported ready.
    platform::shm::SharedEvent write_event = platform::shm::open_shared_event(kFormatWriteEventName);
    platform::shm::SharedEvent read_event = platform::shm::open_shared_event(kFormatReadEventName);
    platform::shm::SharedMemory block = platform::shm::open_shared_memory(kFormatBlockName, kFormatBlockSize);
    ASSERT_TRUE(write_event.valid() && read_event.valid() && block.valid()) << "ready before its objects exist";
    // The user's own objects, for nobody else.
    for (std::string_view name : {kFormatWriteEventName, kFormatReadEventName, kFormatBlockName}) {
        struct stat st {};
        ASSERT_EQ(::stat((platform::shm::object_path(name)).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        EXPECT_EQ(st.st_uid, ::geteuid()) << name;
    }
    write_format_record(block.bytes(), {0, 7, 0, 0, 0});
    block.bytes()[0] = 0x55;  // a direction the service carries but never acts on
    ASSERT_TRUE(write_event.set());
    ASSERT_EQ(read_event.wait(10000), platform::kWaitObject0);
    for (size_t i = 0; i < kFormatRecordSize; ++i) EXPECT_EQ(block.bytes()[i], 0) << i;

    // Two stop controls: only the first is acted on.
    service.signal(SIGTERM);
    service.signal(SIGINT);
    EXPECT_EQ(manager.next(), "STOPPING=1\nSTATUS=Stop pending");
    EXPECT_EQ(manager.next(), "STATUS=Stopped");
    const int status = service.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(manager.next(50), "");

    const std::string log = service.output();
    EXPECT_NE(log.find("Kalvex Virtual USB: Kalvex Virtual USB Service: ServiceMain: Entry"), std::string::npos);
    EXPECT_NE(log.find("Recv: device= 7  Dir= 85  Freq= 0"), std::string::npos);
    EXPECT_NE(log.find("Kalvex Virtual USB Service: Main: Exit"), std::string::npos);
    EXPECT_EQ(platform::shm::open_shared_event(kFormatWriteEventName).valid(), false);
    EXPECT_EQ(platform::shm::open_shared_memory(kFormatBlockName, kFormatBlockSize).valid(), false);
}

// The objects a request travels through, opened as the tray program opens them.
struct Objects {
    platform::shm::SharedEvent write_event, read_event;
    platform::shm::SharedMemory block;
    bool open()
    {
        for (int i = 0; i < 5000 && !block.valid(); ++i) {
            write_event = platform::shm::open_shared_event(kFormatWriteEventName);
            read_event = platform::shm::open_shared_event(kFormatReadEventName);
            if (write_event.valid() && read_event.valid())
                block = platform::shm::open_shared_memory(kFormatBlockName, kFormatBlockSize);
            if (!block.valid()) usleep(1000);
        }
        return block.valid();
    }
    bool served()
    {
        write_format_record(block.bytes(), {0, 7, 0, 0, 0});
        return write_event.set() && read_event.wait(10000) == platform::kWaitObject0;
    }
};

TEST_F(ServiceShell, ASecondServiceFailsAndLeavesTheFirstServing) {
    NotifySocket first_manager, second_manager;
    ASSERT_TRUE(first_manager.ok() && second_manager.ok());
    ServiceProcess first(env(first_manager));
    ASSERT_EQ(first_manager.next(), "STATUS=Start pending");
    ASSERT_EQ(first_manager.next(), "READY=1\nSTATUS=Running");
    Objects objects;
    ASSERT_TRUE(objects.open());

    ServiceProcess second(env(second_manager));
    ASSERT_TRUE(second.started());
    const int status = second.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_EQ(second_manager.next(50), "");  // never said it was running
    const std::string why = "another vorndel already serves this user (process " + std::to_string(first.pid()) + ")";
    EXPECT_NE(second.errors().find(why), std::string::npos) << second.errors();
    EXPECT_NE(second.output().find(why), std::string::npos);

    // The first one's objects are still there, and it still serves them.
    EXPECT_TRUE(objects.served());
    Objects again;
    EXPECT_TRUE(again.open());
    EXPECT_TRUE(again.served());

    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);
}

// The journal of every logged-in user gets the service's log: by default neither the echo of each
// request (level 4) nor a line for every idle half second.
TEST_F(ServiceShell, LogsAtLevelThreeUnlessTheVariableSaysOtherwise) {
    struct Case {
        const char* setting;  // nullptr: unset
        bool echoes;          // the level-4 "Recv:" line is written
        const char* complaint;
    };
    const Case cases[] = {
        {nullptr, false, nullptr},
        {"4", true, nullptr},
        {"2", false, nullptr},
        {"7", false, "VORNDEL_LOG_LEVEL=\"7\" is no log level (0 to 6): the service logs at level 3"},
        {"4x", false, "VORNDEL_LOG_LEVEL=\"4x\" is no log level"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "unset");
        NotifySocket manager;
        ASSERT_TRUE(manager.ok());
        std::vector<std::string> vars = env(manager);
        if (c.setting) vars.push_back(std::string("VORNDEL_LOG_LEVEL=") + c.setting);
        ServiceProcess service(vars);
        ASSERT_TRUE(service.started());
        ASSERT_EQ(manager.next(), "STATUS=Start pending");
        ASSERT_EQ(manager.next(), "READY=1\nSTATUS=Running");
        Objects objects;
        ASSERT_TRUE(objects.open());
        // Idle through a few of the worker's half-second waits, then one request, then idle again.
        usleep(1600 * 1000);
        ASSERT_TRUE(objects.served());
        usleep(600 * 1000);
        service.signal(SIGTERM);
        EXPECT_EQ(service.wait_exit(), 0);

        const std::string log = service.output();
        EXPECT_EQ(log.find("Recv: device= 7") != std::string::npos, c.echoes) << log;
        if (c.setting == nullptr || c.setting[0] >= '2') {
            // Once on going idle and once after the request, however long the waits were.
            size_t waits = 0;
            for (size_t at = log.find("Waiting for Write Event ..."); at != std::string::npos;
                 at = log.find("Waiting for Write Event ...", at + 1))
                ++waits;
            EXPECT_EQ(waits, 2u) << log;
        }
        if (c.complaint) {
            EXPECT_NE(service.errors().find(c.complaint), std::string::npos) << service.errors();
            EXPECT_NE(log.find(c.complaint), std::string::npos);
        } else {
            EXPECT_EQ(service.errors(), "");
        }
    }
}

TEST_F(ServiceShell, HelpPrintsUsageAndStartsNothing) {
    NotifySocket manager;
    ASSERT_TRUE(manager.ok());
    ServiceProcess service(env(manager), {"--help"});
    ASSERT_TRUE(service.started());
    EXPECT_EQ(service.wait_exit(), 0);
    const std::string usage = service.output();
    for (const char* part : {"Usage: vorndel", "systemctl --user enable --now vorndel.service", "NOTIFY_SOCKET",
                             "KALVEX_SHM_PREFIX", "PIPEWIRE_RUNTIME_DIR", "$XDG_RUNTIME_DIR/VUSBSharedMemory.UID"})
        EXPECT_NE(usage.find(part), std::string::npos) << part;
    EXPECT_EQ(manager.next(50), "");
    EXPECT_FALSE(platform::shm::open_shared_memory(kFormatBlockName, kFormatBlockSize).valid());

    ServiceProcess wrong(env(manager), {"--frobnicate"});
    EXPECT_EQ(wrong.wait_exit() >> 8, 2);
    EXPECT_NE(wrong.errors().find("unknown argument \"--frobnicate\""), std::string::npos);
}

TEST_F(ServiceShell, FailedSetupIsNoCleanStop) {
    NotifySocket manager;
    ASSERT_TRUE(manager.ok());
    // Something that is no object stands where the write event would be made.
    const std::string squatter = platform::shm::object_path(kFormatWriteEventName);
    ASSERT_EQ(::mkdir(squatter.c_str(), 0700), 0);
    ServiceProcess service(env(manager));
    ASSERT_TRUE(service.started());
    // Never ready: the objects a tray program would look for were never there.
    EXPECT_EQ(manager.next(), "STATUS=Start pending");
    EXPECT_EQ(manager.next(), "STATUS=Stopped, error 1066 (service error 1)");
    const int status = service.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_NE(service.output().find("Initialization of the process was not successful"), std::string::npos);
    ::rmdir(squatter.c_str());
}

// Its objects live in the user's runtime folder: without one it says so and starts nothing.
TEST_F(ServiceShell, WithoutARuntimeFolderItSaysWhy) {
    NotifySocket manager;
    ASSERT_TRUE(manager.ok());
    std::vector<std::string> e = env(manager);
    e.push_back("XDG_RUNTIME_DIR=");
    ServiceProcess service(e);
    ASSERT_TRUE(service.started());
    const int status = service.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_NE(service.errors().find("vorndel: XDG_RUNTIME_DIR is not set: the shared objects of vorndel and the tray "
                                    "program live in the user's runtime folder"),
              std::string::npos)
        << service.errors();
    EXPECT_EQ(manager.next(50), "");
}

TEST_F(ServiceShell, OutsideAServiceManagerItEndsWithTheDispatchersError) {
    ServiceProcess service({"KALVEX_SHM_PREFIX=" + prefix_});
    ASSERT_TRUE(service.started());
    const int status = service.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    const std::string log = service.output();
    EXPECT_NE(log.find("Kalvex Virtual USB ERR: (        wmain:"), std::string::npos) << log;
    EXPECT_NE(log.find("Kalvex Virtual USB Service: Main: StartServiceCtrlDispatcher returned error"), std::string::npos);
    EXPECT_EQ(log.find("ServiceMain: Entry"), std::string::npos);
    // And says how it is meant to run.
    const std::string how = "vorndel runs as a systemd user service, not by hand (NOTIFY_SOCKET is not set): start it "
                            "with \"systemctl --user start vorndel.service\"";
    EXPECT_NE(service.errors().find(how), std::string::npos) << service.errors();
    EXPECT_NE(log.find(how), std::string::npos);
}

}  // namespace
