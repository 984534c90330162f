#include "usbdev/stream_state.h"

device_streams g_device_streams;
device_run g_device_run;

void reset_device_streams()
{
    g_device_streams.pb_rate.store(STREAM_START_RATE_HZ);
    g_device_streams.cp_rate.store(STREAM_START_RATE_HZ);
    g_device_streams.suppress_pb_ack.store(0);
    g_device_streams.first_req_seen.store(0);
}

void reset_device_run()
{
    g_device_run.signal_exit.store(0);
    g_device_run.last_seqnum.store(0);
    g_device_run.first_render_pk.store(0);
    g_device_run.mic_starts.store(0);
}
