#include "link/gruu.h"

#include <gtest/gtest.h>

#include <string>

#include "common/link_state.h"

namespace {

struct GruuCase {
    const char* name;
    std::string text;
    GruuField field;
    std::string stored;  // the link state's GRUU afterwards
};

TEST(Gruu, TheFieldIsTheRestOfItsLine)
{
    const std::string before = "sip:before@example";
    const GruuCase cases[] = {
        {"line feed after the tag", "<Gruu>\nsip:a@b;gr=x\n</Gruu>\n", GruuField::stored, "sip:a@b;gr=x"},
        {"no line feed after the tag", "<Gruu>sip:a@b\n</Gruu>", GruuField::stored, "sip:a@b"},
        {"the tag closes at once", "<Gruu></Gruu>", GruuField::not_signed_in, before},
        {"the tag closes on the next line", "<Gruu>\n</Gruu>", GruuField::not_signed_in, before},
        {"no line end: the rest of the text", "<Gruu>sip:cut", GruuField::stored, "sip:cut"},
        {"one byte too long", "<Gruu>" + std::string(kGruuSize, 'g') + "\n", GruuField::too_long, before},
        {"the longest that fits", "<Gruu>" + std::string(kGruuSize - 1, 'g') + "\n", GruuField::stored,
         std::string(kGruuSize - 1, 'g')},
    };
    for (const GruuCase& c : cases) {
        SCOPED_TRACE(c.name);
        link_state_reset();
        before.copy(g_link_state.gruu, before.size());
        const std::string text = "<Other/>\n" + c.text;
        EXPECT_EQ(take_gruu(text, text.find("<Gruu>")), c.field);
        EXPECT_EQ(std::string(g_link_state.gruu), c.stored);
        EXPECT_EQ(g_link_state.gruu_valid.load(), c.field == GruuField::stored ? 1 : 0);
    }
    link_state_reset();
}

}  // namespace
