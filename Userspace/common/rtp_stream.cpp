#include "common/rtp_stream.h"

uint16_t g_rtp_seq = RTP_SEQ_INITIAL;
uint32_t g_rtp_timestamp = 0;
uint32_t g_rtp_ssrc = RTP_SSRC_INITIAL;
