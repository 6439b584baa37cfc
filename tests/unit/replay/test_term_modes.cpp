/*
 * Following the modes a replayed session switches: what must be put back
 * after it, and whether it asked the terminal anything.
 */
#include <string>

#include <gtest/gtest.h>

#include "plugins/keloers/replay/term_modes.h"

namespace
{
struct modes_case {
    const char *name;
    std::string output;
    std::string resets;
    bool asked;
};

class TermModes : public ::testing::TestWithParam<modes_case>
{
};

TEST_P(TermModes, PutsBackWhatWasLeftSet)
{
    const modes_case &c = GetParam();
    term_modes whole;
    whole.feed(c.output.data(), c.output.size());
    EXPECT_EQ(whole.resets(), c.resets);
    EXPECT_EQ(whole.asked(), c.asked);

    /* The same output a byte at a time: sequences cut anywhere between writes. */
    term_modes bytes;
    for (char ch : c.output)
        bytes.feed(&ch, 1);
    EXPECT_EQ(bytes.resets(), c.resets);
    EXPECT_EQ(bytes.asked(), c.asked);
}

const modes_case cases[] = {
    {"PlainText", "hello\r\n", "", false},
    {"AlternateScreenLeftOn", "\033[?1049hfull screen", "\033[?1049l", false},
    {"AlternateScreenLeftProperly", "\033[?1049hfull\033[?1049l", "", false},
    {"SeveralModesInOneSequence", "\033[?1000;1006h\033[?25l", "\033[?25h\033[?1000l\033[?1006l",
     false},
    {"KeypadInsertRegionAttributes", "\033=\033[4h\033[3;10r\033[1;31mx",
     "\033>\033[4l\0337\033[r\0338\033[m", false},
    {"DefaultsSetAgainLeaveNothing", "\033=\033>\033[4h\033[4l\033[5r\033[r\033[1m\033[0m", "",
     false},
    {"AutowrapAndLocalEcho", "\033[?7l\033[12l", "\033[?7h\033[12h", false},
    {"LineDrawingAndShift", "\033(0q\016", "\033(B\017", false},
    {"FullResetForgetsAll", "\033[?1049h\033[?25l\033=\033c", "", false},
    {"SoftReset", "\033[?25l\033[?1h\033[4h\033[!p", "", false},
    {"SynchronizedOutputLeftOn", "\033[?2026h", "\033[?2026l", false},
    {"KeyboardModes", "\033[>1u\033[>3u\033[<u\033[>4;2m", "\033[>4m\033[<1u", false},
    {"CursorPositionQuery", "\033[6n", "", true},
    {"DeviceAttributes", "\033[c\033[>c", "", true},
    {"ColourQuery", "\033]11;?\007", "", true},
    {"TitleIsNotAQuery", "\033]0;my title\033\\\033[?25l", "\033[?25h", false},
    {"RequestInADcs", "\033P$qm\033\\", "", true},
    {"Answerback", "\005", "", true},
    {"ModeReport", "\033[?2004$p", "", true},
    /* an ESC that does not end a string starts a new sequence, as in the DEC parser */
    {"EscapeInsideAStringStartsASequence", "\033]0;\033[?1049h", "\033[?1049l", false},
    {"TextOfAStringIsNotObeyed", "\033]0;[?1049h\007", "", false},
    {"CancelledSequence", "\033[?1049\030h", "", false},
    /* where a terminal reads 8-bit controls: CSI, DCS, OSC raw, and CSI as UTF-8 */
    {"C1ControlSequence", "\2336n", "", true},
    {"C1DeviceControlString", "\220$qm\234", "", true},
    {"C1OperatingSystemCommand", "\23511;?\007", "", true},
    {"C1InUtf8", "\302\233c", "", true},
    /* modes switched by an 8-bit CSI are put back too (extra resets do no harm) */
    {"ModesByC1ControlSequence", "\233?1000h", "\033[?1000l", true},
    {"ModesByC1InUtf8", "\302\233?1049h\302\233?2004h", "\033[?1049l\033[?2004l", true},
    /* a link the output left open would take in whatever follows */
    {"HyperlinkLeftOpen", "\033]8;;http://x\007text", "\033]8;;\033\\", false},
    {"HyperlinkClosed", "\033]8;id=1;http://x\033\\t\033]8;;\007", "", false},
};

INSTANTIATE_TEST_SUITE_P(Outputs, TermModes, ::testing::ValuesIn(cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });
} // namespace

namespace
{
/* What the replay's end must answer for besides the modes: status requests to wait for, and
 * the title, colours and tab stops to put back. */
struct noted_case {
    const char *name;
    std::string output;
    int status_requests;
    bool title, colours, tabs;
};

class TermModesNoted : public ::testing::TestWithParam<noted_case>
{
};

TEST_P(TermModesNoted, NotesWhatTheEndPutsBack)
{
    const noted_case &c = GetParam();
    term_modes whole, bytes;
    whole.feed(c.output.data(), c.output.size());
    for (char ch : c.output)
        bytes.feed(&ch, 1);
    for (const term_modes *m : {&whole, &bytes}) {
        EXPECT_EQ(m->status_requests(), c.status_requests);
        EXPECT_EQ(m->title_changed(), c.title);
        EXPECT_EQ(m->colours_changed(), c.colours);
        EXPECT_EQ(m->tabs_changed(), c.tabs);
    }
}

const noted_case noted[] = {
    {"PlainText", "hello\r\n", 0, false, false, false},
    {"StatusRequests", "\033[5n\033[6n\033[05n", 2, false, false, false},
    /* an answer to each, wherever the terminal reads C1 controls, raw or as UTF-8 */
    {"StatusRequestsAsC1", "\2335n\302\2335n", 2, false, false, false},
    {"StatusRequestTooLongToRead", "\033[" + std::string(100, '5') + "n", 1, false, false, false},
    {"PrivateStatusIsNoStatus", "\033[?5n", 0, false, false, false},
    {"Titles", "\033]0;a\007", 0, true, false, false},
    {"WindowTitleLeftOpen", "\033]2;owned", 0, true, false, false},
    {"TitleByApc", "\033_x\033\\", 0, true, false, false},
    {"IconNameIsNoColour", "\033]1;x\007", 0, true, false, false},
    {"Palette", "\033]4;0;#000000\007", 0, false, true, false},
    {"DynamicColours", "\033]10;black\033\\\033]11;black\007", 0, false, true, false},
    {"HyperlinkIsNeither", "\033]8;;http://x\007", 0, false, false, false},
    {"TabStopsCleared", "\033[3g", 0, false, false, true},
    {"TabStopSet", "\033H", 0, false, false, true},
};

INSTANTIATE_TEST_SUITE_P(Outputs, TermModesNoted, ::testing::ValuesIn(noted),
                         [](const auto &param_info) { return std::string(param_info.param.name); });
} // namespace

namespace
{
/* Titles the output pushed on the terminal's title stack, which the end pops before its own. */
TEST(TermModesTitles, CountsWhatTheOutputPushedAndPopped)
{
    const struct {
        std::string output;
        int pushed;
    } rows[] = {
        {"\033[22;0t", 1},
        {"\033[22;2t\033[22t\033[23;0t", 1},
        {"\233"
         "22;0t",
         1},
        {"\033[23;0t", -1},
        {"\033[18t", 0},
    };
    for (const auto &r : rows) {
        term_modes m;
        m.feed(r.output.data(), r.output.size());
        EXPECT_EQ(m.title_pushes(), r.pushed) << r.output;
        EXPECT_EQ(m.title_changed(), r.pushed != 0) << r.output;
    }
}
} // namespace
