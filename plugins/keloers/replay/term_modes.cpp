#include "plugins/keloers/replay/term_modes.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{
/* The DEC private modes followed, and whether each is on when a terminal starts. */
struct private_mode {
    int mode;
    bool on;
};
constexpr private_mode followed[] = {
    {1, false},    /* application cursor keys */
    {5, false},    /* reverse video */
    {6, false},    /* origin mode */
    {7, true},     /* autowrap */
    {9, false},    /* X10 mouse */
    {25, true},    /* cursor shown */
    {47, false},   /* alternate screen */
    {66, false},   /* application keypad (DECNKM) */
    {69, false},   /* left and right margins */
    {1000, false}, /* mouse: buttons */
    {1001, false}, /* mouse: highlight */
    {1002, false}, /* mouse: motion with a button */
    {1003, false}, /* mouse: all motion */
    {1004, false}, /* focus events */
    {1005, false}, /* mouse: UTF-8 encoding */
    {1006, false}, /* mouse: SGR encoding */
    {1007, false}, /* alternate scroll */
    {1015, false}, /* mouse: urxvt encoding */
    {1016, false}, /* mouse: SGR pixels */
    {1047, false}, /* alternate screen */
    {1049, false}, /* alternate screen, cursor saved */
    {2004, false}, /* bracketed paste */
    {2026, false}, /* synchronized output: the terminal shows nothing new */
};
/* Left first: leaving the alternate screen must come before what applies to the main one. */
constexpr int screens[] = {1049, 1047, 47};

const private_mode *find_mode(int mode)
{
    for (const private_mode &m : followed)
        if (m.mode == mode) return &m;
    return nullptr;
}

/* Numeric parameters of a CSI (sub-parameters after ":" are dropped); missing ones are 0. */
std::vector<int> params_of(const std::string &s, std::size_t from)
{
    std::vector<int> out(1, 0);
    bool sub = false;
    for (std::size_t i = from; i < s.size(); i++) {
        char c = s[i];
        if (c == ';') {
            out.push_back(0);
            sub = false;
        } else if (c == ':') {
            sub = true;
        } else if (c >= '0' && c <= '9' && !sub && out.back() < 100000) {
            out.back() = out.back() * 10 + (c - '0');
        }
    }
    return out;
}
} // namespace

void term_modes::reset_all()
{
    private_.clear();
    keypad_ = insert_ = newline_ = region_ = attrs_ = charset_ = shifted_ = false;
    cursor_style_ = modify_keys_ = false;
    no_local_echo_ = true;
    pushed_keys_ = 0;
}

void term_modes::soft_reset()
{
    set_private(1, false);
    set_private(6, false);
    set_private(25, true);
    keypad_ = insert_ = region_ = attrs_ = charset_ = shifted_ = false;
}

void term_modes::set_private(int mode, bool on)
{
    if (const private_mode *m = find_mode(mode)) {
        if (on == m->on)
            private_.erase(mode);
        else
            private_[mode] = on;
    }
}

void term_modes::dispatch_esc(unsigned char c)
{
    switch (c) {
    case '=':
        keypad_ = true;
        break;
    case '>':
        keypad_ = false;
        break;
    case 'c':
        reset_all();
        break;
    case 'H':
        tabs_ = true;
        break;
    default:
        break;
    }
}

void term_modes::dispatch_csi(unsigned char final)
{
    char prefix = !seq_.empty() && seq_[0] >= '<' && seq_[0] <= '?' ? seq_[0] : 0;
    std::size_t inter = seq_.find_first_of(" !\"#$%&'()*+,-./");
    char intermediate = inter != std::string::npos ? seq_[inter] : 0;
    std::vector<int> p = params_of(seq_.substr(0, inter), prefix != 0 ? 1 : 0);

    /* Counted high rather than low: a request too long to read may still be one. */
    /* (a status request of an 8-bit CSI is counted as it comes, wherever it stands) */
    if (final == 'n' && !c1_csi_ && (seq_overflow_ || (prefix == 0 && p[0] == 5)))
        status_requests_++;
    if (seq_overflow_) return;
    if ((final == 'g' && prefix == 0) || (final == 'W' && (prefix == 0 || prefix == '?')))
        tabs_ = true;

    /* Reports and requests: the terminal answers these. */
    if ((final == 'n' || final == 'c' || final == 'x' || final == 't') ||
        (final == 'p' && intermediate == '$') || (final == 'q' && prefix == '>') ||
        (final == 'u' && prefix == '?') || (final == 'S' && prefix == '?') ||
        (final == 'm' && prefix == '?'))
        asked_ = true;

    if (intermediate == 0 && (final == 'h' || final == 'l')) {
        bool on = final == 'h';
        for (int mode : p) {
            if (prefix == '?') {
                set_private(mode, on);
            } else if (prefix == 0) {
                if (mode == 4) insert_ = on;
                if (mode == 12) no_local_echo_ = on;
                if (mode == 20) newline_ = on;
            }
        }
    } else if (final == 'r' && prefix == 0 && intermediate == 0) {
        region_ = seq_.find_first_not_of(";0") != std::string::npos;
    } else if (final == 'm' && prefix == 0 && intermediate == 0) {
        attrs_ = seq_.find_first_not_of(";0") != std::string::npos;
    } else if (final == 'm' && prefix == '>') {
        if (p[0] == 4) modify_keys_ = p.size() > 1 && p[1] != 0;
    } else if (final == 'q' && intermediate == ' ') {
        cursor_style_ = p[0] != 0;
    } else if (final == 'p' && intermediate == '!') {
        soft_reset();
    } else if (final == 't' && prefix == 0 && intermediate == 0 && (p[0] == 22 || p[0] == 23)) {
        title_pushes_ += p[0] == 22 ? 1 : -1;
        title_ = title_pushes_ != 0 || title_;
    } else if (final == 'u' && prefix == '>') {
        pushed_keys_++;
    } else if (final == 'u' && prefix == '<') {
        pushed_keys_ -= p[0] > 0 ? p[0] : 1;
        if (pushed_keys_ < 0) pushed_keys_ = 0;
    }
}

void term_modes::note_osc()
{
    /* The command number, before the first ";": what the string sets. */
    int command = std::atoi(seq_.c_str());
    if (command >= 0 && command <= 2) title_ = true;
    if (command == 4 || command == 5 || (command >= 10 && command <= 19)) colours_ = true;
}

void term_modes::count_c1_request(unsigned char c)
{
    /*
     * A terminal that reads 8-bit controls takes these for DCS, CSI, OSC,
     * PM and APC, which may ask; taken as asking wherever they stand (a
     * wait for an answer that costs a round trip is the safe side).
     */
    if (c == 0x90 || c == 0x9b || c == 0x9d || c == 0x9e || c == 0x9f) asked_ = true;
    if (c == 0x9b)
        dsr_c1_ = 1;
    else if (dsr_c1_ == 1 && c == '5')
        dsr_c1_ = 2;
    else if (dsr_c1_ == 2 && c == 'n') {
        status_requests_++;
        dsr_c1_ = 0;
    } else if (dsr_c1_ != 1 || c != '0') {
        dsr_c1_ = 0;
    }
}

void term_modes::end_osc()
{
    /* A parameter that is just "?" asks for a value: "OSC 11 ; ?" (a colour), "52 ; c ; ?" */
    if (!osc_) return;
    /* "OSC 8 ; params ; URI": a URI opens a link, none closes it. */
    if (seq_.compare(0, 2, "8;") == 0) {
        std::size_t uri = seq_.find(';', 2);
        hyperlink_ = uri != std::string::npos && uri + 1 < seq_.size();
    }
    for (std::size_t at = seq_.find('?'); at != std::string::npos; at = seq_.find('?', at + 1))
        if (at > 0 && seq_[at - 1] == ';' && (at + 1 == seq_.size() || seq_[at + 1] == ';'))
            asked_ = true;
    osc_ = false;
}

void term_modes::feed(const char *buf, std::size_t len)
{
    for (std::size_t i = 0; i < len; i++) {
        auto c = static_cast<unsigned char>(buf[i]);
        count_c1_request(c);
        /* CAN and SUB end any sequence; ESC starts a new one. */
        if ((c == 0x18 || c == 0x1a) && state_ != state::str) {
            state_ = state::ground;
            continue;
        }
        switch (state_) {
        case state::ground:
            if (c == 0x1b) {
                state_ = state::esc;
            } else if (c == 0x9b) {
                state_ = state::csi;
                seq_.clear();
                seq_overflow_ = false;
                c1_csi_ = true;
            } else if (c == 0x05)
                asked_ = true; /* ENQ: the answerback */
            else if (c == 0x0e)
                shifted_ = true;
            else if (c == 0x0f)
                shifted_ = false;
            break;
        case state::esc:
            if (c == '[') {
                state_ = state::csi;
                seq_.clear();
                seq_overflow_ = false;
                c1_csi_ = false;
            } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
                state_ = state::str;
                osc_ = c == ']';
                seq_.clear();
                /* DCS (requests) and APC (graphics queries) may be answered */
                if (c == 'P' || c == '_') asked_ = true;
                if (c == '_') title_ = true;
            } else if (c == '(' || c == ')' || c == '*' || c == '+') {
                state_ = state::charset;
                g_ = static_cast<char>(c);
            } else if (c == 0x1b) {
                state_ = state::esc;
            } else {
                dispatch_esc(c);
                state_ = state::ground;
            }
            break;
        case state::csi:
            if (c >= 0x40 && c <= 0x7e) {
                dispatch_csi(c);
                state_ = state::ground;
            } else if (c == 0x1b) {
                state_ = state::esc;
            } else if (c >= 0x20 && c <= 0x3f) {
                if (seq_.size() < 64)
                    seq_ += static_cast<char>(c);
                else
                    seq_overflow_ = true;
            }
            /* other controls inside a CSI are executed by the terminal, ignored here */
            break;
        case state::str:
            if (c == 0x07 && osc_) {
                end_osc();
                state_ = state::ground;
            } else if (c == 0x1b) {
                state_ = state::str_esc;
            } else if (osc_ && seq_.size() < 256) {
                /* noted at once: a string the output leaves open may still take effect */
                if (c == ';' && seq_.find(';') == std::string::npos) note_osc();
                seq_ += static_cast<char>(c);
            }
            break;
        case state::str_esc:
            /* ST ends the string; any other ESC sequence cancels it and starts anew */
            end_osc();
            if (c == '\\') {
                state_ = state::ground;
            } else {
                state_ = state::esc;
                i--;
            }
            break;
        case state::charset:
            if (g_ == '(') charset_ = c != 'B';
            state_ = state::ground;
            break;
        }
    }
}

std::string term_modes::resets() const
{
    std::string out;
    char buf[32];
    for (int mode : screens) {
        if (private_.count(mode) != 0) {
            snprintf(buf, sizeof buf, "\033[?%dl", mode);
            out += buf;
        }
    }
    for (const auto &[mode, on] : private_) {
        if (mode == 1049 || mode == 1047 || mode == 47) continue;
        snprintf(buf, sizeof buf, "\033[?%d%c", mode, find_mode(mode)->on ? 'h' : 'l');
        out += buf;
    }
    if (keypad_) out += "\033>";
    if (insert_) out += "\033[4l";
    if (newline_) out += "\033[20l";
    if (!no_local_echo_) out += "\033[12h";
    /* Full margins, the cursor where it was (DECSTBM moves it home). */
    if (region_) out += "\0337\033[r\0338";
    if (attrs_) out += "\033[m";
    if (charset_) out += "\033(B";
    if (shifted_) out += "\017";
    if (cursor_style_) out += "\033[0 q";
    if (modify_keys_) out += "\033[>4m";
    if (hyperlink_) out += "\033]8;;\033\\";
    if (pushed_keys_ > 0) {
        snprintf(buf, sizeof buf, "\033[<%du", pushed_keys_);
        out += buf;
    }
    return out;
}
