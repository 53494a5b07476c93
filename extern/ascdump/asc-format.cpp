/*
 * Turns SocketCAN frames into lines of the ASC text log. The header carries the start date, each
 * frame gets one line in either the classic or the CAN FD layout, and a closing line ends the
 * block. Helpers format the id, the data bytes and the date that the header needs.
 */
#include "asc-format.h"

#include <cstdio>

namespace asc {
namespace {

// CAN FD lengths above 8 have their own DLC codes.
unsigned LengthToDlc(unsigned length) {
    // A length above 8 maps to the first table entry that holds it, and the code is 9 plus that
    // entry's index: 20 bytes gives index 2 and DLC 11, while 64 bytes gives DLC 15.
    static const unsigned kLengths[] = {12, 16, 20, 24, 32, 48, 64};
    if (length <= 8) return length;
    for (unsigned code = 0; code < 7; ++code) {
        if (length <= kLengths[code]) return 9 + code;
    }
    return 15;
}

std::string Id(canid_t id) {
    char text[16];
    // An extended id is printed with an x after it, so extended 0x1ABCDEF0 reads "1ABCDEF0x"; a
    // standard id keeps only its low 11 bits.
    if (id & CAN_EFF_FLAG) {
        std::snprintf(text, sizeof text, "%Xx", id & CAN_EFF_MASK);
    } else {
        std::snprintf(text, sizeof text, "%X", id & CAN_SFF_MASK);
    }
    return text;
}

std::string Bytes(const canfd_frame& frame, unsigned length) {
    std::string text;
    char byte[4];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, " %02X", frame.data[i]);
        text += byte;
    }
    return text;
}

std::string Date(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char clock[64];
    // The date uses a 12-hour clock with am or pm after it, and the milliseconds are always zero
    // because the time holds whole seconds only.
    std::strftime(clock, sizeof clock, "%a %b %d %I:%M:%S.000", &local);
    char year[8];
    std::strftime(year, sizeof year, "%Y", &local);
    return std::string(clock) + (local.tm_hour < 12 ? " am " : " pm ") + year;
}

}  // namespace

std::string Header(std::time_t start) {
    const std::string date = Date(start);
    return "date " + date + "\nbase hex  timestamps absolute\nno internal events logged\nBegin Triggerblock " + date +
           "\n   0.000000 Start of measurement\n";
}

std::string Frame(double seconds, const canfd_frame& frame, bool fd) {
    char head[128];
    if (!fd) {
        // A classic frame shows at most 8 bytes, and a remote frame shows 'r' and its length but
        // no data.
        const unsigned length = frame.len > 8 ? 8 : frame.len;
        const bool remote = frame.can_id & CAN_RTR_FLAG;
        std::snprintf(head, sizeof head, "%11.6f 1  %-15s Rx   %c %u", seconds, Id(frame.can_id).c_str(),
                      remote ? 'r' : 'd', length);
        return head + (remote ? std::string() : Bytes(frame, length)) + "\n";
    }
    const unsigned length = frame.len > CANFD_MAX_DLEN ? CANFD_MAX_DLEN : frame.len;
    const unsigned brs = (frame.flags & CANFD_BRS) ? 1 : 0;
    const unsigned esi = (frame.flags & CANFD_ESI) ? 1 : 0;
    // Flags: 0x1000 FD frame, 0x2000 bit rate switch, 0x4000 error state.
    const unsigned flags = 0x1000 | (brs << 13) | (esi << 14);
    std::snprintf(head, sizeof head, "%11.6f CANFD %3u Rx %8s %u %u %X %2u", seconds, 1U, Id(frame.can_id).c_str(), brs,
                  esi, LengthToDlc(length), length);
    char tail[96];
    std::snprintf(tail, sizeof tail, " %8u %4u %8X %8X %8X %8X %8X %8X\n", 0U, 0U, flags, 0U, 0U, 0U, 0U, 0U);
    return head + Bytes(frame, length) + tail;
}

std::string Footer() { return "End TriggerBlock\n"; }

}  // namespace asc
