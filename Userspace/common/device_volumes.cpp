#include "common/device_volumes.h"

std::atomic<uint16_t> m_wVolSpeaker{75};
std::atomic<uint16_t> m_wVolMic{99};
std::atomic<uint8_t> m_bMuteSpeaker{0};
std::atomic<uint8_t> m_bMuteMic{0};
