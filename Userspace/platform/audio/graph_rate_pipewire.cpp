// The graph rate settings of the user's PipeWire daemon, through libpipewire: the "settings"
// metadata holds the rate settings, the "default" metadata names the default devices, and the
// rate a device runs at is its negotiated format's, or for a device that follows the graph the
// rate of the clock that drives it, as the daemon's profiler reports it (such a device keeps the
// format it was made with: 1.4 shows 48000 there while the graph runs at 44100). Every call makes
// its own short connection and is bounded in time; nothing is kept between calls.
#include <pipewire/extensions/metadata.h>
#include <pipewire/extensions/profiler.h>
#include <pipewire/impl-module.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/profiler.h>
#include <spa/pod/parser.h>
#include <spa/utils/json.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio/graph_rate.h"

namespace platform::audio {

namespace {

constexpr int kRoundtripMs = 2000;
constexpr size_t kMaxNameSize = 512;
constexpr const char* kForceRateKey = "clock.force-rate";
constexpr const char* kAllowedRatesKey = "clock.allowed-rates";
constexpr int kRunningPollMs = 50;

std::once_flag g_pw_init;

int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string prop(const spa_dict* props, const char* key)
{
    const char* v = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
    return v != nullptr ? std::string(v) : std::string();
}

struct Global {
    uint32_t id = 0;
    std::string type;
    std::string name;         // node.name or metadata.name
    std::string description;  // node.description
};

// One connection to the daemon, its registry read.
class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection()
    {
        if (registry_ != nullptr) {
            spa_hook_remove(&registry_listener_);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        }
        if (core_ != nullptr) {
            spa_hook_remove(&core_listener_);
            pw_core_disconnect(core_);
        }
        if (context_ != nullptr) pw_context_destroy(context_);
        if (loop_ != nullptr) {
            pw_loop_leave(pw_main_loop_get_loop(loop_));
            pw_main_loop_destroy(loop_);
        }
    }

    // False with the reason when the daemon cannot be reached or does not answer in time.
    bool open(std::string& reason)
    {
        std::call_once(g_pw_init, [] { pw_init(nullptr, nullptr); });
        loop_ = pw_main_loop_new(nullptr);
        if (loop_ == nullptr) {
            reason = "no PipeWire main loop could be made";
            return false;
        }
        pw_loop_enter(pw_main_loop_get_loop(loop_));
        context_ = pw_context_new(pw_main_loop_get_loop(loop_), nullptr, 0);
        if (context_ == nullptr) {
            reason = "no PipeWire context could be made";
            return false;
        }
        core_ = pw_context_connect(context_, nullptr, 0);
        if (core_ == nullptr) {
            const int err = errno;
            reason = "no PipeWire daemon could be reached (";
            reason += std::strerror(err);
            reason += ')';
            return false;
        }
        static const pw_core_events core_events = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.done = [](void* data, uint32_t id, int seq) {
                auto* self = static_cast<Connection*>(data);
                if (id == PW_ID_CORE && seq == self->sync_seq_) self->synced_ = true;
            };
            e.error = [](void* data, uint32_t id, int, int res, const char*) {
                auto* self = static_cast<Connection*>(data);
                if (id == PW_ID_CORE) self->error_ = res != 0 ? res : -EIO;
            };
            return e;
        }();
        pw_core_add_listener(core_, &core_listener_, &core_events, this);
        registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        if (registry_ == nullptr) {
            reason = "the PipeWire daemon gave no registry";
            return false;
        }
        static const pw_registry_events registry_events = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = [](void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
                auto* self = static_cast<Connection*>(data);
                Global g;
                g.id = id;
                g.type = type != nullptr ? type : "";
                if (g.type == PW_TYPE_INTERFACE_Node) {
                    g.name = prop(props, PW_KEY_NODE_NAME);
                    g.description = prop(props, PW_KEY_NODE_DESCRIPTION);
                } else if (g.type == PW_TYPE_INTERFACE_Metadata) {
                    g.name = prop(props, "metadata.name");
                } else if (g.type != PW_TYPE_INTERFACE_Profiler) {
                    return;
                }
                self->globals_.push_back(std::move(g));
            };
            return e;
        }();
        pw_registry_add_listener(registry_, &registry_listener_, &registry_events, this);
        if (!roundtrip()) {
            reason = "the PipeWire daemon did not answer in time";
            return false;
        }
        return true;
    }

    // Waits until the daemon has handled everything sent so far.
    bool roundtrip()
    {
        synced_ = false;
        sync_seq_ = pw_core_sync(core_, PW_ID_CORE, sync_seq_);
        const int64_t deadline = now_ms() + kRoundtripMs;
        while (!synced_ && error_ == 0) {
            const int64_t left = deadline - now_ms();
            if (left <= 0) return false;
            const int r = pw_loop_iterate(pw_main_loop_get_loop(loop_), static_cast<int>(left));
            if (r < 0 && r != -EINTR) return false;
        }
        return synced_ && error_ == 0;
    }

    std::optional<Global> find(const char* type, const std::string& name) const
    {
        for (const Global& g : globals_) {
            if (g.type == type && g.name == name) return g;
        }
        return std::nullopt;
    }

    pw_registry* registry() const { return registry_; }
    pw_core* core() const { return core_; }

    // The profiler's messages are understood only with its module loaded on this side too.
    bool load_profiler()
    {
        if (!profiler_loaded_)
            profiler_loaded_ = pw_context_load_module(context_, PW_EXTENSION_MODULE_PROFILER, nullptr, nullptr) != nullptr;
        return profiler_loaded_;
    }

    // Serves the connection's events (and its streams) for about ms.
    void serve_for(int ms)
    {
        const int64_t deadline = now_ms() + ms;
        for (int64_t left = ms; left > 0 && error_ == 0; left = deadline - now_ms()) {
            const int r = pw_loop_iterate(pw_main_loop_get_loop(loop_), static_cast<int>(left));
            if (r < 0 && r != -EINTR) return;
        }
    }

private:
    pw_main_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    spa_hook core_listener_{};
    spa_hook registry_listener_{};
    std::vector<Global> globals_;
    int sync_seq_ = 0;
    bool synced_ = false;
    int error_ = 0;
    bool profiler_loaded_ = false;
};

class MetadataProxy {
public:
    MetadataProxy(Connection& c, uint32_t id) : c_(c)
    {
        md_ = static_cast<pw_metadata*>(pw_registry_bind(c.registry(), id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (md_ == nullptr) return;
        static const pw_metadata_events events = [] {
            pw_metadata_events e{};
            e.version = PW_VERSION_METADATA_EVENTS;
            e.property = [](void* data, uint32_t subject, const char* key, const char* type, const char* value) -> int {
                auto* self = static_cast<MetadataProxy*>(data);
                if (subject != 0 || key == nullptr) return 0;
                if (value == nullptr) {
                    self->values_.erase(key);
                } else {
                    self->values_[key] = GraphSetting{value, type != nullptr ? type : ""};
                }
                return 0;
            };
            return e;
        }();
        pw_metadata_add_listener(md_, &listener_, &events, this);
    }
    ~MetadataProxy()
    {
        if (md_ == nullptr) return;
        spa_hook_remove(&listener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(md_));
    }
    MetadataProxy(const MetadataProxy&) = delete;
    MetadataProxy& operator=(const MetadataProxy&) = delete;

    bool read() { return md_ != nullptr && c_.roundtrip(); }
    std::optional<GraphSetting> value(const std::string& key) const
    {
        auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    void set(const char* key, const GraphSetting& s)
    {
        pw_metadata_set_property(md_, 0, key, s.type.empty() ? nullptr : s.type.c_str(), s.value.c_str());
    }

private:
    Connection& c_;
    pw_metadata* md_ = nullptr;
    spa_hook listener_{};
    std::map<std::string, GraphSetting> values_;
};

constexpr size_t kMaxOfferedRates = 32;

// Adds the rates one enumerated raw audio format offers: a fixed rate, a range or a list.
void add_offered_rates(const spa_pod* param, OfferedRates& offered)
{
    uint32_t media_type = 0;
    uint32_t media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_audio ||
        media_subtype != SPA_MEDIA_SUBTYPE_raw || !spa_pod_is_object(param))
        return;
    const spa_pod_prop* prop =
        spa_pod_find_prop(param, nullptr, SPA_FORMAT_AUDIO_rate);
    if (prop == nullptr) return;
    uint32_t n = 0;
    uint32_t choice = SPA_CHOICE_None;
    const spa_pod* values = spa_pod_get_values(&prop->value, &n, &choice);
    if (values == nullptr || values->type != SPA_TYPE_Int || n == 0) return;
    const auto* v = static_cast<const int32_t*>(SPA_POD_BODY_CONST(values));
    auto add = [&offered](int32_t r) {
        if (r > 0 && offered.list.size() < kMaxOfferedRates &&
            std::find(offered.list.begin(), offered.list.end(), static_cast<uint32_t>(r)) == offered.list.end())
            offered.list.push_back(static_cast<uint32_t>(r));
    };
    switch (choice) {
    case SPA_CHOICE_None:
        add(v[0]);
        break;
    case SPA_CHOICE_Range:
    case SPA_CHOICE_Step:
        if (n >= 3 && v[1] > 0 && v[2] >= v[1]) {
            const auto lo = static_cast<uint32_t>(v[1]);
            const auto hi = static_cast<uint32_t>(v[2]);
            offered.min = offered.max == 0 ? lo : std::min(offered.min, lo);
            offered.max = std::max(offered.max, hi);
        }
        break;
    case SPA_CHOICE_Enum:
        for (uint32_t i = 1; i < n; ++i) add(v[i]);  // v[0] is the default, listed again
        break;
    default:
        add(v[0]);
        break;
    }
}

// The raw audio format a node has negotiated, if any.
class NodeProxy {
public:
    NodeProxy(Connection& c, uint32_t id) : c_(c)
    {
        node_ = static_cast<pw_node*>(pw_registry_bind(c.registry(), id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        if (node_ == nullptr) return;
        static const pw_node_events events = [] {
            pw_node_events e{};
            e.version = PW_VERSION_NODE_EVENTS;
            e.param = [](void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
                auto* self = static_cast<NodeProxy*>(data);
                if (id == SPA_PARAM_EnumFormat && param != nullptr) {
                    add_offered_rates(param, self->offered_);
                    return;
                }
                if (id != SPA_PARAM_Format || param == nullptr) return;
                uint32_t media_type = 0;
                uint32_t media_subtype = 0;
                if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_audio ||
                    media_subtype != SPA_MEDIA_SUBTYPE_raw)
                    return;
                spa_audio_info_raw info{};
                if (spa_format_audio_raw_parse(param, &info) < 0) return;
                self->rate_ = info.rate;
                self->channels_ = static_cast<uint16_t>(info.channels);
            };
            return e;
        }();
        pw_node_add_listener(node_, &listener_, &events, this);
    }
    ~NodeProxy()
    {
        if (node_ == nullptr) return;
        spa_hook_remove(&listener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(node_));
    }
    NodeProxy(const NodeProxy&) = delete;
    NodeProxy& operator=(const NodeProxy&) = delete;

    // The format's rate and channels (0 when the node has none: it does not run).
    bool read(uint32_t& rate, uint16_t& channels)
    {
        if (node_ == nullptr) return false;
        rate_ = 0;
        channels_ = 0;
        pw_node_enum_params(node_, 0, SPA_PARAM_Format, 0, 1, nullptr);
        // A node served by another client answers through the daemon: one more round for it.
        if (!c_.roundtrip() || (rate_ == 0 && !c_.roundtrip())) return false;
        rate = rate_;
        channels = channels_;
        return true;
    }

    // The rates its enumerated formats offer (none known when it lists no raw audio format).
    bool read_offers(OfferedRates& offered)
    {
        if (node_ == nullptr) return false;
        offered_ = {};
        pw_node_enum_params(node_, 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
        if (!c_.roundtrip() || (!offered_.known() && !c_.roundtrip())) return false;
        offered = offered_;
        return true;
    }

private:
    Connection& c_;
    pw_node* node_ = nullptr;
    spa_hook listener_{};
    uint32_t rate_ = 0;
    uint16_t channels_ = 0;
    OfferedRates offered_;
};

// The rate of the clock that drives a node, from the daemon's profiler: it reports each graph
// cycle with the driver's clock and the ids of the driver and its followers.
class ClockWatch {
public:
    ClockWatch(Connection& c, uint32_t node) : c_(c), node_(node)
    {
        const auto found = c.find(PW_TYPE_INTERFACE_Profiler, "");
        if (!found || !c.load_profiler()) return;
        profiler_ = static_cast<pw_profiler*>(
            pw_registry_bind(c.registry(), found->id, PW_TYPE_INTERFACE_Profiler, PW_VERSION_PROFILER, 0));
        if (profiler_ == nullptr) return;
        static const pw_profiler_events events = [] {
            pw_profiler_events e{};
            e.version = PW_VERSION_PROFILER_EVENTS;
            e.profile = [](void* data, const spa_pod* pod) { static_cast<ClockWatch*>(data)->take(pod); };
            return e;
        }();
        pw_profiler_add_listener(profiler_, &listener_, &events, this);
    }
    ~ClockWatch()
    {
        if (profiler_ == nullptr) return;
        spa_hook_remove(&listener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(profiler_));
    }
    ClockWatch(const ClockWatch&) = delete;
    ClockWatch& operator=(const ClockWatch&) = delete;

    // The rate in the first report that names the node within ms; 0 when none came (the node does
    // not run, or the daemon has no profiler).
    uint32_t rate(int ms)
    {
        rate_ = 0;
        if (profiler_ == nullptr) return 0;
        const int64_t deadline = now_ms() + ms;
        for (int64_t left = ms; rate_ == 0 && left > 0; left = deadline - now_ms()) c_.serve_for(static_cast<int>(left));
        return rate_;
    }

private:
    // One report: a struct of profiler objects, one per driver that ran a cycle.
    void take(const spa_pod* pod)
    {
        if (pod == nullptr || !spa_pod_is_struct(pod)) return;
        const void* body = SPA_POD_BODY_CONST(pod);
        const uint32_t size = SPA_POD_BODY_SIZE(pod);
        for (auto* o = static_cast<const spa_pod*>(body); spa_pod_is_inside(body, size, o);
             o = static_cast<const spa_pod*>(spa_pod_next(o))) {
            if (!spa_pod_is_object_type(o, SPA_TYPE_OBJECT_Profiler)) continue;
            const auto* object = reinterpret_cast<const spa_pod_object*>(o);
            spa_fraction clock{0, 0};
            bool named = false;
            for (const spa_pod_prop* p = spa_pod_prop_first(&object->body);
                 spa_pod_prop_is_inside(&object->body, SPA_POD_BODY_SIZE(object), p); p = spa_pod_prop_next(p)) {
                spa_pod_parser parser;
                spa_pod_parser_pod(&parser, &p->value);
                if (p->key == SPA_PROFILER_clock) {
                    int32_t flags = 0, id = 0;
                    const char* name = nullptr;
                    int64_t nsec = 0;
                    if (spa_pod_parser_get_struct(&parser, SPA_POD_Int(&flags), SPA_POD_Int(&id), SPA_POD_String(&name),
                                                  SPA_POD_Long(&nsec), SPA_POD_Fraction(&clock)) < 0)
                        clock = {0, 0};
                } else if (p->key == SPA_PROFILER_driverBlock || p->key == SPA_PROFILER_followerBlock) {
                    int32_t id = -1;
                    if (spa_pod_parser_get_struct(&parser, SPA_POD_Int(&id)) >= 0 && id == static_cast<int32_t>(node_))
                        named = true;
                }
            }
            if (named && clock.num == 1 && clock.denom != 0) rate_ = clock.denom;
        }
    }

    Connection& c_;
    uint32_t node_;
    pw_profiler* profiler_ = nullptr;
    spa_hook listener_{};
    uint32_t rate_ = 0;
};

// The rate a running node runs at: its format's, or for one that follows the graph its clock's.
uint32_t running_at(Connection& c, uint32_t node, uint32_t format_rate, const OfferedRates& offered)
{
    if (format_rate == 0 || !offered.follows_graph()) return format_rate;
    ClockWatch clock(c, node);
    const uint32_t rate = clock.rate(kRoundtripMs);
    return rate != 0 ? rate : format_rate;
}

// A stream of silence into a sink (or one that takes what a source gives) that makes the device
// run for as long as it lives. It names no rate, so it runs at whatever the graph runs at.
class SilentStream {
public:
    SilentStream(Connection& c, const std::string& target, Flow flow)
    {
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, flow == Flow::kCapture ? "Capture" : "Playback",
            PW_KEY_APP_NAME, "vorndel", PW_KEY_NODE_NAME, "vorndel-rate-check", PW_KEY_TARGET_OBJECT,
            target.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
        stream_ = pw_stream_new(c.core(), "rate check", props);
        if (stream_ == nullptr) return;
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = [](void* data) {
                auto* self = static_cast<SilentStream*>(data);
                pw_buffer* b = pw_stream_dequeue_buffer(self->stream_);
                if (b == nullptr) return;
                spa_data& d = b->buffer->datas[0];
                if (self->playback_ && d.data != nullptr && d.chunk != nullptr) {
                    std::memset(d.data, 0, d.maxsize);
                    d.chunk->offset = 0;
                    d.chunk->stride = kStride;
                    uint32_t size = d.maxsize - d.maxsize % kStride;
                    if (b->requested != 0) size = std::min<uint32_t>(size, static_cast<uint32_t>(b->requested) * kStride);
                    d.chunk->size = size;
                }
                pw_stream_queue_buffer(self->stream_, b);
            };
            return e;
        }();
        playback_ = flow != Flow::kCapture;
        pw_stream_add_listener(stream_, &listener_, &events, this);
        uint8_t buffer[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.channels = 1;
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
        ok_ = pw_stream_connect(stream_, playback_ ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT, PW_ID_ANY,
                                static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                params, 1) == 0;
    }
    ~SilentStream()
    {
        if (stream_ == nullptr) return;
        spa_hook_remove(&listener_);
        pw_stream_destroy(stream_);
    }
    SilentStream(const SilentStream&) = delete;
    SilentStream& operator=(const SilentStream&) = delete;

    bool ok() const { return ok_; }

private:
    static constexpr uint32_t kStride = sizeof(float);  // one channel of 32-bit float
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    bool playback_ = true;
    bool ok_ = false;
};

// The node named in a default-device value: {"name":"..."}.
std::string name_in(const std::string& json)
{
    spa_json it[2];
    spa_json_init(&it[0], json.data(), json.size());
    if (spa_json_enter_object(&it[0], &it[1]) <= 0) return {};
    char key[64];
    while (spa_json_get_string(&it[1], key, sizeof key) > 0) {
        if (std::strcmp(key, "name") == 0) {
            char name[kMaxNameSize];
            if (spa_json_get_string(&it[1], name, sizeof name) > 0) return name;
            return {};
        }
        const char* skip = nullptr;
        if (spa_json_next(&it[1], &skip) <= 0) break;
    }
    return {};
}

// Connects, finds the object of that type and name and hands the connection and the object to use,
// whose result it returns; kFail when the daemon cannot be reached, kNotFound when it has no such
// object.
template <typename Use>
HResult with_global(const char* type, const std::string& name, Use&& use)
{
    Connection c;
    std::string reason;
    if (!c.open(reason)) return kFail;
    const auto found = c.find(type, name);
    if (!found) return kNotFound;
    return use(c, *found);
}

// As with_global, with the metadata of that name read; kFail when it does not answer.
template <typename Use>
HResult with_metadata(const char* name, Use&& use)
{
    return with_global(PW_TYPE_INTERFACE_Metadata, name, [&](Connection& c, const Global& found) {
        MetadataProxy md(c, found.id);
        if (!md.read()) return kFail;
        return use(c, md);
    });
}

class PipeWireGraph : public GraphRateSystem {
public:
    HResult default_device(Flow flow, GraphDevice& device) override
    {
        return with_metadata("default", [&](Connection& c, MetadataProxy& md) {
            // The default in force, as the session manager chose it: the one every program uses.
            // The configured one (what the desktop's sound settings last asked for) is no more than
            // a wish that the session manager weighs against the others' priorities (WirePlumber
            // 0.5 keeps it out of force where another device's wins); it counts only where no
            // session manager puts any default in force.
            auto v = md.value(flow == Flow::kCapture ? "default.audio.source" : "default.audio.sink");
            if (!v) v = md.value(flow == Flow::kCapture ? "default.configured.audio.source" : "default.configured.audio.sink");
            const std::optional<Global> node = v ? c.find(PW_TYPE_INTERFACE_Node, name_in(v->value)) : std::nullopt;
            if (!node) return kNotFound;
            device.name = node->name;
            device.description = node->description;
            NodeProxy proxy(c, node->id);
            if (!proxy.read(device.rate, device.channels)) return kFail;
            if (!proxy.read_offers(device.offered)) device.offered = {};
            device.rate = running_at(c, node->id, device.rate, device.offered);
            return kOk;
        });
    }

    HResult device_rate(const std::string& name, uint32_t& rate) override
    {
        return with_global(PW_TYPE_INTERFACE_Node, name, [&](Connection& c, const Global& node) {
            NodeProxy proxy(c, node.id);
            uint16_t channels = 0;
            OfferedRates offered;
            if (!proxy.read(rate, channels)) return kFail;
            if (!proxy.read_offers(offered)) offered = {};
            rate = running_at(c, node.id, rate, offered);
            return kOk;
        });
    }

    HResult running_rate(const std::string& name, Flow flow, uint32_t want, uint32_t bound_ms,
                         uint32_t& rate) override
    {
        return with_global(PW_TYPE_INTERFACE_Node, name, [&](Connection& c, const Global& node) {
            NodeProxy proxy(c, node.id);
            OfferedRates offered;
            if (!proxy.read_offers(offered)) offered = {};
            SilentStream stream(c, name, flow);
            if (!stream.ok()) return kFail;
            const int64_t deadline = now_ms() + bound_ms;
            uint16_t channels = 0;
            for (;;) {
                if (!proxy.read(rate, channels)) rate = 0;
                rate = running_at(c, node.id, rate, offered);
                if (rate == want || now_ms() >= deadline) return kOk;
                c.serve_for(kRunningPollMs);
            }
        });
    }

    HResult read_settings(GraphRateSettings& settings) override
    {
        return with_metadata("settings", [&](Connection&, MetadataProxy& md) {
            // A setting the daemon does not show has its default.
            settings.force_rate = md.value(kForceRateKey).value_or(GraphSetting{"0", ""});
            settings.allowed_rates = md.value(kAllowedRatesKey).value_or(GraphSetting{"[ 48000 ]", ""});
            return kOk;
        });
    }

    HResult write_settings(const GraphRateSettings& settings) override
    {
        return with_metadata("settings", [&](Connection&, MetadataProxy& md) {
            md.set(kAllowedRatesKey, settings.allowed_rates);
            md.set(kForceRateKey, settings.force_rate);
            if (!md.read()) return kFail;
            // What the daemon holds now, not what was sent.
            const GraphSetting force = md.value(kForceRateKey).value_or(GraphSetting{});
            const GraphSetting allowed = md.value(kAllowedRatesKey).value_or(GraphSetting{});
            return force.value == settings.force_rate.value && allowed.value == settings.allowed_rates.value ? kOk : kFail;
        });
    }
};

}  // namespace

HResult machine_graph_rate_system(GraphRateSystem*& system, std::string& reason)
{
    static PipeWireGraph graph;
    system = installed_graph_rate_system();
    if (system != nullptr)
        return kOk;
    Connection c;
    if (!c.open(reason)) return kNotImpl;
    if (!c.find(PW_TYPE_INTERFACE_Metadata, "settings")) {
        reason = "the PipeWire daemon has no \"settings\" metadata";
        return kNotImpl;
    }
    system = &graph;
    return kOk;
}

}  // namespace platform::audio
