// The network-change watch: a session whose adapter loses its network ends at once instead of
// waiting for the keepalive to notice.
//
// The association records the adapter that carries the control link (setConnectedInterface);
// the sink hears every network notification of the platform's watch, logs it and, on a loss of
// connectivity or any property change, checks that adapter and drops the link when it is no
// longer on a connected network. The session's read then fails and the session restarts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

inline constexpr size_t ADAP_ID_SIZE = 260;

// The id of the adapter that carries the control link (at most 259 characters); empty when no
// link is up. Read and written only under adap_id_lock.
extern char adap_id[ADAP_ID_SIZE];
extern std::mutex adap_id_lock;

// Records the link's adapter (nullptr: none). An id too long is cut to 259 characters.
void setConnectedInterface(const char* id);
// A copy of adap_id taken under its lock.
std::string connected_interface();

// Results of checkNetworkStatus.
enum : int {
    NW_STATUS_CONNECTED = 0,       // the adapter is on a connected network
    NW_STATUS_NOT_CONNECTED = 1,   // the adapter is there, but not connected
    NW_STATUS_NOT_FOUND = 2,       // no such adapter (also when the adapters cannot be read)
    NW_STATUS_NO_ADAPTER_ID = 3,   // no link adapter recorded
};

// Looks the link's adapter up among the PC's adapters.
int checkNetworkStatus();

// Texts of notifications for the log.
std::string guid_to_bstr(std::string_view network);
std::string connectivity_to_bstr(uint32_t connectivity);
std::string property_change_to_bstr(uint32_t change);

// The receiver of the platform's network notifications. One per process, registered by the main
// routine at start-up and unregistered at shutdown; the notifications arrive on the watch's
// thread.
class CEventSink {
public:
    CEventSink() = default;
    ~CEventSink();
    CEventSink(const CEventSink&) = delete;
    CEventSink& operator=(const CEventSink&) = delete;

    // A failure is logged; the program then runs on without the watch.
    void RegisterNetworkEventsHandler();
    // Stops the notifications; none arrives after it returns.
    void UnRegisterNetworkEventsHandler();

    void NetworkAdded(std::string_view network);
    void NetworkDeleted(std::string_view network);
    void NetworkConnectivityChanged(std::string_view network, uint32_t connectivity);
    void NetworkPropertyChanged(std::string_view network, uint32_t change);

private:
    bool registered_ = false;
};
