// The names the programs show: the product (message-box captions, log lines) and the phone's
// audio device as the sound system names it.
#pragma once

inline constexpr char kProductName[] = "Pellucor";
inline constexpr char kPhoneDeviceName[] = "Dravona MRQ Phone";
