#include "link/gruu.h"

#include <algorithm>
#include <cstring>

#include "common/link_state.h"

namespace {
constexpr std::string_view kTag = "<Gruu>";
constexpr std::string_view kEnd = "</Gruu>";
}  // namespace

GruuField take_gruu(std::string_view text, size_t tag_pos)
{
    std::string_view rest = text.substr(std::min(tag_pos + kTag.size(), text.size()));
    if (!rest.empty() && rest.front() == '\n')
        rest.remove_prefix(1);
    if (rest.starts_with(kEnd))
        return GruuField::not_signed_in;
    const std::string_view gruu = rest.substr(0, rest.find('\n'));
    if (gruu.size() >= kGruuSize)
        return GruuField::too_long;
    std::memcpy(g_link_state.gruu, gruu.data(), gruu.size());
    g_link_state.gruu[gruu.size()] = '\0';
    g_link_state.gruu_valid = 1;
    return GruuField::stored;
}
