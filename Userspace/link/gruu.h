// The phone's GRUU, as its answer to the GRUU request and its later <Gruu> messages carry it.
#pragma once

#include <cstddef>
#include <string_view>

enum class GruuField {
    not_signed_in,  // the tag closes at once: the phone has no GRUU yet
    too_long,       // does not fit the link state's buffer: ignored
    stored,         // now in g_link_state.gruu, and marked valid
};

// Reads the field after the <Gruu> tag that starts at tag_pos in text: the rest of its line (one
// line feed right after the tag skipped), whatever it holds.
GruuField take_gruu(std::string_view text, size_t tag_pos);
