#include "media/reference/g722_reference.h"

#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace g722ref {

struct MediaDecoder::State {
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
};

MediaDecoder::MediaDecoder(int bits_per_code) : state_(std::make_unique<State>())
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ADPCM_G722);
    if (codec == nullptr)
        throw std::runtime_error("no G.722 decoder");
    state_->ctx = avcodec_alloc_context3(codec);
    state_->pkt = av_packet_alloc();
    state_->frame = av_frame_alloc();
    if (state_->ctx == nullptr || state_->pkt == nullptr || state_->frame == nullptr)
        throw std::runtime_error("out of memory");
    state_->ctx->sample_rate = 16000;
    AVDictionary* opts = nullptr;
    av_dict_set_int(&opts, "bits_per_codeword", bits_per_code, 0);
    const int rc = avcodec_open2(state_->ctx, codec, &opts);
    av_dict_free(&opts);
    if (rc < 0)
        throw std::runtime_error("avcodec_open2 failed");
}

MediaDecoder::~MediaDecoder()
{
    av_frame_free(&state_->frame);
    av_packet_free(&state_->pkt);
    avcodec_free_context(&state_->ctx);
}

void MediaDecoder::decode(std::span<const uint8_t> codes, std::span<int16_t> out)
{
    if (out.size() < codes.size() * 2)
        throw std::length_error("output too small");
    if (av_new_packet(state_->pkt, static_cast<int>(codes.size())) < 0)
        throw std::runtime_error("av_new_packet failed");
    std::memcpy(state_->pkt->data, codes.data(), codes.size());
    const int sent = avcodec_send_packet(state_->ctx, state_->pkt);
    av_packet_unref(state_->pkt);
    if (sent < 0)
        throw std::runtime_error("avcodec_send_packet failed");
    size_t filled = 0;
    while (avcodec_receive_frame(state_->ctx, state_->frame) == 0) {
        const size_t n = static_cast<size_t>(state_->frame->nb_samples);
        if (filled + n > out.size())
            throw std::length_error("decoder gave more samples than expected");
        std::memcpy(out.data() + filled, state_->frame->data[0], n * sizeof(int16_t));
        filled += n;
        av_frame_unref(state_->frame);
    }
    if (filled != codes.size() * 2)
        throw std::runtime_error("decoder gave fewer samples than expected");
}

}  // namespace g722ref
