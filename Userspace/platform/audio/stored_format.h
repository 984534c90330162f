// The formats an audio endpoint keeps stored for the audio engine: reading and rewriting them,
// and checking what the engine makes of them (its mix format, and whether a shared-mode stream
// at that format can be opened). Results are HRESULT-style codes: negative on failure.
//
// The system's own sound servers keep no stored formats and say so (a graph-based server changes
// rates through graph_rate.h instead); tests install the scriptable fake of fake_stored_format.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/wave_format.h"

namespace platform::audio {

using HResult = int32_t;

inline constexpr HResult kOk = 0;
inline constexpr HResult kFalse = 1;
inline constexpr HResult kNotImpl = static_cast<HResult>(0x80004001);
inline constexpr HResult kFail = static_cast<HResult>(0x80004005);
inline constexpr HResult kNotFound = static_cast<HResult>(0x80070490);
inline constexpr HResult kUnsupportedFormat = static_cast<HResult>(0x88890008);
inline constexpr HResult kEndpointCreateFailed = static_cast<HResult>(0x8889000F);

inline bool failed(HResult hr) { return hr < 0; }

enum class Flow : uint8_t { kRender = 0, kCapture = 1 };

// The stored values the format service reads and writes.
enum class StoredKey : uint8_t {
    kDeviceFormat,   // the device's own format
    kEngineFormat,   // the shared-mode engine format
    kEnginePeriod,   // the engine period, 64-bit count of 100-ns units
    kExtraFormat1,   // further engine format keys
    kExtraFormat2,
    kExtraFormat3,
};
inline constexpr size_t kStoredKeyCount = 6;

struct StoredValue {
    enum class Kind : uint8_t { kEmpty, kBlob, kOther };
    Kind kind = Kind::kEmpty;
    std::vector<uint8_t> blob;

    static StoredValue of_blob(std::vector<uint8_t> bytes) { return {Kind::kBlob, std::move(bytes)}; }
    bool operator==(const StoredValue&) const = default;
};

// One endpoint, as found as a default endpoint.
class StoredEndpoint {
public:
    virtual ~StoredEndpoint() = default;
    // Stable identity of the endpoint (the same device gives the same id every time).
    virtual std::string id() const = 0;
    // Opens its stored values for reading and writing; kFalse when the endpoint has no store.
    virtual HResult open_store() = 0;
    // kOk with the name; kFalse when it has none.
    virtual HResult friendly_name(std::string& name) = 0;
    // kOk with the value; kFalse (value kEmpty) when the key is not there.
    virtual HResult get_value(StoredKey key, StoredValue& value) = 0;
    virtual HResult set_value(StoredKey key, const StoredValue& value) = 0;
    virtual HResult commit() = 0;
    // Makes the audio client that reads the mix format and probes streams.
    virtual HResult activate_client() = 0;
    virtual HResult mix_format(WaveFormat& format) = 0;
    // Whether a shared-mode, event-driven, non-persisting stream of this format and buffer length
    // (100-ns units) can be opened; the stream is not started and is released at once.
    virtual HResult probe_shared(const WaveFormat& format, int64_t buffer_100ns) = 0;
};

class StoredFormatSystem {
public:
    virtual ~StoredFormatSystem() = default;
    // The default endpoint of a direction (console role).
    virtual HResult default_endpoint(Flow flow, std::unique_ptr<StoredEndpoint>& endpoint) = 0;
};

// The system the calls work on: the one installed (tests), else the machine's own. A negative
// result when the machine has none to give.
HResult open_stored_format_system(StoredFormatSystem*& system);

// Installs a system (nullptr goes back to the machine's own); returns the previous one.
// The caller keeps ownership and keeps it alive while installed.
StoredFormatSystem* install_stored_format_system(StoredFormatSystem* system);
// The installed system; nullptr when none is.
StoredFormatSystem* installed_stored_format_system();

// The machine's own system; kNotImpl with the reason when there is none.
HResult machine_stored_format_system(StoredFormatSystem*& system, std::string& reason);

}  // namespace platform::audio
