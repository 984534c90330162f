// Masks the secrets of control-link text (SRTP keys, pair codes) before it is written to a log.
#pragma once

#include <span>

// Overwrites with '*', in place and within the span only:
//  - the contents of <IppSrtpKey> and <PcAppSrtpKey> up to the next '<' (or the end of the text);
//  - the value="..." attribute of a <Passcode ...> element;
//  - any text before the first '<' except line feeds: it may continue a secret element that an
//    earlier read cut off.
void mask_link_secrets(std::span<char> text);
