#include "link/network_watch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/session_state.h"
#include "link/control_link.h"
#include "platform/log/log.h"
#include "platform/net/network.h"

char adap_id[ADAP_ID_SIZE] = {};
std::mutex adap_id_lock;

namespace {

void drop_link(const char* operation, int line)
{
    if (close_control_link() == SOCKET_ERROR)
        DUVO_ERR("%s:%d Error %d", operation, line, errno);
}

// What the two checked notifications do with the adapter's status.
void act_on_status(const char* operation, int status)
{
    switch (status) {
    case NW_STATUS_CONNECTED:
        DUVO_LOG(DUVO_DBG_WRN, "Found Adapter: Connected to Network");
        break;
    case NW_STATUS_NOT_CONNECTED:
        DUVO_LOG(DUVO_DBG_WRN, "Found Adapter: Not Connected to Network");
        drop_link(operation, __LINE__);
        break;
    case NW_STATUS_NOT_FOUND:
        DUVO_LOG(DUVO_DBG_WRN, "Adapter Not Found");
        drop_link(operation, __LINE__);
        break;
    case NW_STATUS_NO_ADAPTER_ID:
        DUVO_LOG(DUVO_DBG_WRN, "Waiting for connection: adap_id is null");
        break;
    default:
        break;
    }
}

}  // namespace

void setConnectedInterface(const char* id)
{
    std::lock_guard lock(adap_id_lock);
    std::memset(adap_id, 0, sizeof adap_id);
    if (id == nullptr) {
        DUVO_LOG(DUVO_DBG_WRN, "setConnectedInterface NULL");
        return;
    }
    std::strncpy(adap_id, id, sizeof adap_id - 1);
    DUVO_LOG(DUVO_DBG_WRN, "setConnectedInterface %s", adap_id);
}

std::string connected_interface()
{
    std::lock_guard lock(adap_id_lock);
    return std::string(adap_id, strnlen(adap_id, sizeof adap_id));
}

int checkNetworkStatus()
{
    const std::string wanted = connected_interface();
    std::vector<platform::net::Adapter> adapters;
    if (!platform::net::list_adapters(adapters)) {
        DUVO_ERR("GetNetworks failed");
    } else if (adapters.empty()) {
        DUVO_LOG(DUVO_DBG_WRN, "No networks found\n");
    } else {
        for (const platform::net::Adapter& a : adapters) {
            DUVO_LOG(DUVO_DBG_WRN, "Adapter Id\t: %s \n", a.name.c_str());
            if (wanted.empty() || a.name != wanted)
                continue;
            DUVO_LOG(DUVO_DBG_WRN, "Found the Adapter\n");
            if (platform::net::is_connected(a)) {
                DUVO_LOG(DUVO_DBG_WRN, "Connected to Network\n");
                return NW_STATUS_CONNECTED;
            }
            DUVO_LOG(DUVO_DBG_WRN, " %d Not Connected to Network, Terminate the connection (soft_device_state %d)\n", __LINE__,
                     static_cast<int>(soft_device_state.load()));
            return NW_STATUS_NOT_CONNECTED;
        }
    }
    DUVO_LOG(DUVO_DBG_WRN, "%d Not Connected to Network, Terminate the connection (soft_device_state %d)\n", __LINE__,
             static_cast<int>(soft_device_state.load()));
    if (wanted.empty()) {
        DUVO_LOG(DUVO_DBG_WRN, "adap_id is Null");
        return NW_STATUS_NO_ADAPTER_ID;
    }
    return NW_STATUS_NOT_FOUND;
}

std::string guid_to_bstr(std::string_view network) { return network.empty() ? std::string("{failed}") : std::string(network); }

std::string connectivity_to_bstr(uint32_t connectivity)
{
    if (connectivity == platform::net::kConnDisconnected)
        return "network disconnected";
    struct Name {
        uint32_t bit;
        const char* text;
    };
    static constexpr Name kNames[] = {
        {platform::net::kConnIpv4NoTraffic, "network no traffic"},
        {platform::net::kConnIpv4Local, "IPv4 local connectivity"},
        {platform::net::kConnIpv4Internet, "IPv4 internet connectivity"},
        {platform::net::kConnIpv6Local, "IPv6 local connectivity"},
        {platform::net::kConnIpv6Internet, "IPv6 internet connectivity"},
    };
    std::string text;
    for (const Name& n : kNames) {
        if ((connectivity & n.bit) == 0)
            continue;
        if (!text.empty())
            text += " | ";
        text += n.text;
    }
    return text;
}

std::string property_change_to_bstr(uint32_t change)
{
    switch (change) {
    case platform::net::kPropConnection:
        return "NLM_NETWORK_PROPERTY_CHANGE_CONNECTION";
    case platform::net::kPropDescription:
        return "NLM_NETWORK_PROPERTY_CHANGE_DESCRIPTION";
    case platform::net::kPropName:
        return "NLM_NETWORK_PROPERTY_CHANGE_NAME";
    case platform::net::kPropCategoryValue:
        return "NLM_NETWORK_PROPERTY_CHANGE_CATEGORY_VALUE";
    default:
        return "";
    }
}

CEventSink::~CEventSink() { UnRegisterNetworkEventsHandler(); }

void CEventSink::RegisterNetworkEventsHandler()
{
    if (registered_)
        return;
    const bool started = platform::net::start_network_watch([this](const platform::net::NetworkEvent& e) {
        switch (e.kind) {
        case platform::net::NetworkEvent::Kind::added:
            NetworkAdded(e.network);
            break;
        case platform::net::NetworkEvent::Kind::deleted:
            NetworkDeleted(e.network);
            break;
        case platform::net::NetworkEvent::Kind::connectivity:
            NetworkConnectivityChanged(e.network, e.value);
            break;
        case platform::net::NetworkEvent::Kind::property:
            NetworkPropertyChanged(e.network, e.value);
            break;
        }
    });
    if (started) {
        registered_ = true;
        DUVO_LOG(DUVO_DBG_DBG, "Registered network events handler successfully");
    } else {
        DUVO_ERR("(NW)Failed to Register for NW events");
    }
    DUVO_LOG(DUVO_DBG_DUMP, "%s:%d Done", "CEventSink::RegisterNetworkEventsHandler", __LINE__);
}

void CEventSink::UnRegisterNetworkEventsHandler()
{
    if (!registered_)
        return;
    platform::net::stop_network_watch();
    registered_ = false;
    DUVO_LOG(DUVO_DBG_WRN, "%s:%d Done", "CEventSink::UnRegisterNetworkEventsHandler", __LINE__);
}

void CEventSink::NetworkAdded(std::string_view network)
{
    DUVO_LOG(DUVO_DBG_WRN, "EVENT: (INetworkEvents) Network added : %s\r\n", guid_to_bstr(network).c_str());
}

void CEventSink::NetworkDeleted(std::string_view network)
{
    DUVO_LOG(DUVO_DBG_WRN, "EVENT: (INetworkEvents) Network deleted : %s\r\n", guid_to_bstr(network).c_str());
}

void CEventSink::NetworkConnectivityChanged(std::string_view network, uint32_t connectivity)
{
    DUVO_LOG(DUVO_DBG_WRN, "EVENT: (INetworkEvents) Network connectivity changed : %s to %08x (%s)\r\n", guid_to_bstr(network).c_str(),
             connectivity, connectivity_to_bstr(connectivity).c_str());
    if (connected_interface().empty()) {
        DUVO_LOG(DUVO_DBG_WRN, "adap_id is Null : Not yet paired..");
        return;
    }
    // Only a network that lost its connectivity is worth a look.
    if (connectivity != platform::net::kConnDisconnected)
        return;
    act_on_status("CEventSink::NetworkConnectivityChanged", checkNetworkStatus());
}

void CEventSink::NetworkPropertyChanged(std::string_view network, uint32_t change)
{
    DUVO_LOG(DUVO_DBG_WRN, "EVENT: (INetworkEvents) Network property changed : %s - %s\r\n", guid_to_bstr(network).c_str(),
             property_change_to_bstr(change).c_str());
    if (connected_interface().empty()) {
        DUVO_LOG(DUVO_DBG_WRN, "adap_id is Null : Not yet paired...");
        return;
    }
    act_on_status("CEventSink::NetworkPropertyChanged", checkNetworkStatus());
}
