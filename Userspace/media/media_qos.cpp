#include "media/media_qos.h"

#include <mutex>

#include "media/media_link.h"
#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/net/qos.h"

namespace {

// The session and the debug shell may mark the socket from different threads.
std::mutex s_flow_lock;
platform::net::QosFlow s_flow;

void release_locked()
{
    if (!s_flow.close())
        DUVO_ERR("the media socket's earlier marking could not be restored: %d",
                 static_cast<int>(platform::last_error()));
}

}  // namespace

int setPlaybackQoS(int32_t traffic_type)
{
    std::lock_guard lock(s_flow_lock);
    // The old flow gives the socket its own marking back first, so the new one records that.
    release_locked();
    const int fd = g_media_link.socket.load();
    if (fd < 0) {
        platform::set_last_error(platform::kErrInvalidHandle);
        DUVO_ERR("QOSCreateHandle failed. Error: %d", static_cast<int>(platform::last_error()));
        return -1;
    }
    platform::net::QosFlow flow = platform::net::open_qos_flow(fd, static_cast<uint32_t>(traffic_type));
    if (!flow) {
        DUVO_ERR("QOSAddSocketToFlow failed. Error: %d", static_cast<int>(platform::last_error()));
        return -1;
    }
    s_flow = std::move(flow);
    DUVO_LOG(DUVO_DBG_WRN, "Set to traffic type %d", traffic_type);
    return 1;
}

void media_qos_release()
{
    std::lock_guard lock(s_flow_lock);
    release_locked();
}
