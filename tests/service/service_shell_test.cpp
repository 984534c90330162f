#include "service/service_shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/shm/names.h"
#include "platform/shm/shared_event.h"
#include "platform/shm/shared_memory.h"
#include "service/format_service_record.h"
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
    ServiceProcess service(env(manager));
    ASSERT_TRUE(service.started());
    EXPECT_EQ(manager.next(), "STATUS=Start pending");
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=Running");

    // A request from another process, through the objects the service made.
    platform::shm::SharedEvent write_event, read_event;
    platform::shm::SharedMemory block;
    for (int i = 0; i < 5000 && !block.valid(); ++i) {
        write_event = platform::shm::open_shared_event(kFormatWriteEventName);
        read_event = platform::shm::open_shared_event(kFormatReadEventName);
        if (write_event.valid() && read_event.valid())
            block = platform::shm::open_shared_memory(kFormatBlockName, kFormatBlockSize);
        if (!block.valid()) usleep(1000);
    }
    ASSERT_TRUE(block.valid());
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

TEST_F(ServiceShell, FailedSetupIsNoCleanStop) {
    NotifySocket manager;
    ASSERT_TRUE(manager.ok());
    std::vector<std::string> e = env(manager);
    e.push_back("KALVEX_SHM_GROUP=kx-no-such-group");
    ServiceProcess service(e);
    ASSERT_TRUE(service.started());
    EXPECT_EQ(manager.next(), "STATUS=Start pending");
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=Running");
    EXPECT_EQ(manager.next(), "STATUS=Stopped, error 1066 (service error 1)");
    const int status = service.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_NE(service.output().find("Initialization of the process was not successful"), std::string::npos);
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
}

}  // namespace
