#include "service/service_shell.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>

#include "common/format_service_record.h"
#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/service/dispatcher.h"
#include "platform/shm/instance_lock.h"
#include "platform/shm/names.h"
#include "platform/sync/thread.h"
#include "platform/sync/wait.h"
#include "service/format_service.h"
#include "service/service_stop.h"

namespace {

using platform::service::ServiceState;
using platform::service::ServiceStatus;

// The status last reported; written by ServiceMain and the control handler.
std::mutex g_status_lock;
ServiceStatus g_ServiceStatus;

// What the process ends with.
std::atomic<uint32_t> g_service_exit_code{0};

// Service-specific code of a worker whose set-up failed.
constexpr uint32_t kWorkerSetupFailed = 1;

bool report_locked(ServiceState state, bool accepts_stop, uint32_t exit_code, uint32_t checkpoint,
                   uint32_t service_exit_code = 0)
{
    g_ServiceStatus.state = state;
    g_ServiceStatus.accepts_stop = accepts_stop;
    g_ServiceStatus.exit_code = exit_code;
    g_ServiceStatus.service_exit_code = service_exit_code;
    g_ServiceStatus.checkpoint = checkpoint;
    return platform::service::report_service_status(g_ServiceStatus);
}

void report(ServiceState state, bool accepts_stop, uint32_t exit_code, uint32_t checkpoint, uint32_t service_exit_code = 0)
{
    std::lock_guard lock(g_status_lock);
    if (!report_locked(state, accepts_stop, exit_code, checkpoint, service_exit_code))
        DUVO_ERR("Kalvex Virtual USB Service: ServiceMain: SetServiceStatus returned error");
}

}  // namespace

void ServiceCtrlHandler(uint32_t control)
{
    DUVO_LOG(DUVO_DBG_WRN, "Kalvex Virtual USB Service: ServiceCtrlHandler: Entry");
    if (control == platform::service::kControlStop) {
        DUVO_LOG(DUVO_DBG_WRN, "Kalvex Virtual USB Service: ServiceCtrlHandler: SERVICE_CONTROL_STOP Request");
        std::lock_guard lock(g_status_lock);
        if (g_ServiceStatus.state == ServiceState::kRunning) {
            if (!report_locked(ServiceState::kStopPending, false, 0, 4))
                DUVO_LOG(DUVO_DBG_WRN, "Kalvex Virtual USB Service: ServiceCtrlHandler: SetServiceStatus returned error");
            g_ServiceStopEvent.set();
            wake_service_worker();
        }
    }
    DUVO_LOG(DUVO_DBG_WRN, "Kalvex Virtual USB Service: ServiceCtrlHandler: Exit");
}

void ServiceMain()
{
    DUVO_LOG(DUVO_DBG_WRN, "Kalvex Virtual USB Service: ServiceMain: Entry");
    if (!platform::service::register_control_handler(kFormatServiceName, ServiceCtrlHandler)) {
        DUVO_ERR("Kalvex Virtual USB Service: ServiceMain: RegisterServiceCtrlHandler returned error");
        g_service_exit_code = platform::last_error();
        DUVO_LOG(DUVO_DBG_WRN, "Kalvex Virtual USB Service: ServiceMain: Exit");
        return;
    }
    report(ServiceState::kStartPending, false, 0, 0);

    DUVO_LOG(DUVO_DBG_WRN, "Kalvex Virtual USB Service: ServiceMain: Performing Service Start Operations");
    g_ServiceStopEvent = platform::create_event(platform::EventReset::kManual, false);
    if (!g_ServiceStopEvent.valid()) {
        const uint32_t err = platform::last_error();
        DUVO_ERR("Kalvex Virtual USB Service: ServiceMain: CreateEvent(g_ServiceStopEvent) returned error");
        report(ServiceState::kStopped, false, err, 1);
        g_service_exit_code = err != 0 ? err : platform::service::kErrServiceSpecificError;
        DUVO_LOG(DUVO_DBG_WRN, "Kalvex Virtual USB Service: ServiceMain: Exit");
        return;
    }

    // Running (and ready, to the service manager) only once the worker's objects exist: a tray
    // program started at that moment finds the service.
    const platform::Event worker_ready = platform::create_event(platform::EventReset::kManual, false);
    std::atomic<uint32_t> worker_result{kWorkerSetupFailed};  // a worker that never started did not set up
    platform::Thread worker;
    if (worker_ready.valid()) {
        worker = platform::start_thread(
            [&worker_result, &worker_ready] { worker_result = ServiceWorkerThread(&worker_ready); }, "format-worker");
    }
    if (worker && platform::wait_any({worker_ready, worker}, platform::kInfinite) == platform::kWaitObject0)
        report(ServiceState::kRunning, true, 0, 0);
    DUVO_LOG(DUVO_DBG_WRN, "Kalvex Virtual USB Service: ServiceMain: Waiting for Worker Thread to complete");
    if (worker) worker.wait(platform::kInfinite);

    DUVO_LOG(DUVO_DBG_WRN, "Kalvex Virtual USB Service: ServiceMain: Worker Thread Stop Event signaled");
    DUVO_LOG(DUVO_DBG_WRN, "Kalvex Virtual USB Service: ServiceMain: Performing Cleanup Operations");
    worker.close();
    g_ServiceStopEvent.close();

    // A worker that could not set up is a failed service, not a clean stop.
    if (worker_result == 0) {
        report(ServiceState::kStopped, false, 0, 3);
    } else {
        report(ServiceState::kStopped, false, platform::service::kErrServiceSpecificError, 3, kWorkerSetupFailed);
        g_service_exit_code = platform::service::kErrServiceSpecificError;
    }
    DUVO_LOG(DUVO_DBG_WRN, "Kalvex Virtual USB Service: ServiceMain: Exit");
}

namespace {

// A person's mistake: on standard error and in the log (standard output).
void tell(const std::string& text)
{
    std::fprintf(stderr, "vorndel: %s\n", text.c_str());
    DUVO_ERR("%s", text.c_str());
}

}  // namespace

void set_service_log_level()
{
    LOG_LEVEL = kServiceDefaultLogLevel;
    const char* text = std::getenv(std::string(kServiceLogLevelVariable).c_str());
    if (text == nullptr || *text == '\0')
        return;
    unsigned level = 0;
    const std::string_view v(text);
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), level);
    if (ec != std::errc() || end != v.data() + v.size() || level > DUVO_DBG_DUMP) {
        tell(std::string(kServiceLogLevelVariable) + "=\"" + std::string(v.substr(0, 32)) +
             "\" is no log level (0 to 6): the service logs at level " + std::to_string(kServiceDefaultLogLevel));
        return;
    }
    LOG_LEVEL = level;
}

uint32_t wmain()
{
    set_service_log_level();
    // One service per user, decided before anything is made: a second one must not touch the
    // first one's objects.
    platform::shm::InstanceLock instance;
    pid_t holder = 0;
    if (!platform::shm::take_instance_lock(kFormatServiceLockName, instance, &holder)) {
        const uint32_t err = platform::last_error();
        // Its objects live in the user's runtime folder: without one it cannot serve anybody.
        std::string problem;
        if (platform::shm::object_folder(&problem).empty()) {
            tell(problem);
            return platform::kErrPathNotFound;
        }
        const std::string where = platform::shm::object_path(kFormatServiceLockName);
        std::string text;
        if (err == platform::kErrAlreadyExists) {
            text = "another vorndel already serves this user";
            if (holder > 0) {
                text += " (process ";
                text += std::to_string(holder);
                text += ')';
            }
            text += "; its lock is ";
            text += where;
            text += ". Stop it first (systemctl --user stop vorndel.service)";
            tell(text);
            return platform::service::kErrServiceAlreadyRunning;
        }
        text = "the single-instance lock ";
        text += where;
        text += " cannot be taken";
        if (err == platform::kErrAccessDenied) text += ": it belongs to another user or is open to others";
        tell(text);
        return err != 0 ? err : platform::service::kErrServiceSpecificError;
    }
    if (!platform::service::run_service_dispatcher(kFormatServiceName, ServiceMain)) {
        const uint32_t err = platform::last_error();
        DUVO_ERR("Kalvex Virtual USB Service: Main: StartServiceCtrlDispatcher returned error");
        if (err == platform::service::kErrFailedServiceControllerConnect) {
            tell("vorndel runs as a systemd user service, not by hand (NOTIFY_SOCKET is not set): "
                 "start it with \"systemctl --user start vorndel.service\", and have it start at every login with "
                 "\"systemctl --user enable vorndel.service\"");
        }
        return err != 0 ? err : platform::service::kErrFailedServiceControllerConnect;
    }
    DUVO_LOG(DUVO_DBG_WRN, "Kalvex Virtual USB Service: Main: Exit");
    return g_service_exit_code.load();
}
