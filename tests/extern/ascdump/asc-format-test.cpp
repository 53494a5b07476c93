/*
 * Checks the text asc::Frame writes for classic and CAN FD frames, and the lines of asc::Header
 * and asc::Footer, against fixed expected lines. Two helpers build frames from a byte list, and
 * the table rows pair each frame with its exact expected line. The third argument of Frame selects
 * the FD layout, and the tests show how the flags, the length code and the data are laid out in
 * each layout.
 */
#include "asc-format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <vector>

namespace {

// len is set to the number of given bytes, so a remote frame, which carries none, must set len by
// hand afterwards.
canfd_frame MakeFrame(canid_t id, std::vector<unsigned char> data, unsigned char flags = 0) {
    canfd_frame frame{};
    frame.can_id = id;
    frame.len = static_cast<unsigned char>(data.size());
    frame.flags = flags;
    std::copy(data.begin(), data.end(), frame.data);
    return frame;
}

// Each byte equals its index, so the data column shows positions: Count(8) prints 00 through 07,
// and Count(12) ends in 0A 0B.
std::vector<unsigned char> Count(unsigned length) {
    std::vector<unsigned char> bytes(length);
    for (unsigned i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(i);
    return bytes;
}

}  // namespace

TEST(AscFormat, ClassicFrames) {
    // The flag bits are not printed: the id column shows 7FF, and the r marker with length 4 marks
    // the remote frame.
    canfd_frame remote = MakeFrame(0x7FF | CAN_RTR_FLAG, {});
    remote.len = 4;  // a remote frame asks for four bytes and carries none
    const struct {
        const char* what;
        double seconds;
        canfd_frame frame;
        const char* line;
    } cases[] = {
        {"standard id", 0.0015, MakeFrame(0x123, {0x01, 0xAB}), "   0.001500 1  123             Rx   d 2 01 AB\n"},
        {"extended id", 12.5, MakeFrame(0x18FEF100 | CAN_EFF_FLAG, Count(8)),
         "  12.500000 1  18FEF100x       Rx   d 8 00 01 02 03 04 05 06 07\n"},
        {"no data", 1, MakeFrame(0x0, {}), "   1.000000 1  0               Rx   d 0\n"},
        {"remote", 2, remote, "   2.000000 1  7FF             Rx   r 4\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        // false selects the classic layout: six-decimal seconds, channel 1, hex id with an x
        // suffix for extended ids, then Rx, d or r, the length and the bytes.
        EXPECT_EQ(asc::Frame(row.seconds, row.frame, false), row.line);
    }
}

TEST(AscFormat, FdFramesCarryBitRateSwitchErrorStateAndTheirDlc) {
    const std::string zeros = "        0    0 ";
    const std::string timing = "        0        0        0        0        0\n";
    const struct {
        const char* what;
        canfd_frame frame;
        std::string line;
    } cases[] = {
        {"eight bytes, no flags", MakeFrame(0x123, Count(8)),
         "   0.250000 CANFD   1 Rx      123 0 0 8  8 00 01 02 03 04 05 06 07" + zeros + "    1000" + timing},
        {"twelve bytes, bit rate switch", MakeFrame(0x1ABCDEF0 | CAN_EFF_FLAG, Count(12), CANFD_BRS),
         "   0.250000 CANFD   1 Rx 1ABCDEF0x 1 0 9 12 00 01 02 03 04 05 06 07 08 09 0A 0B" + zeros + "    3000" +
             timing},
        {"sixty-four bytes, error state", MakeFrame(0x7FF, Count(64), CANFD_BRS | CANFD_ESI), ""},
    };
    // The expected lines show the bit rate switch and error state flags as two 0/1 columns after
    // the id, followed by the length code and the byte count: 12 bytes give code 9, and 64 bytes
    // give code F.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        const std::string line = asc::Frame(0.25, row.frame, true);
        // The 64-byte line is too long to spell out, so the last case matches only its start and
        // its end.
        if (!row.line.empty()) {
            EXPECT_EQ(line, row.line);
        } else {
            EXPECT_NE(line.find(" Rx      7FF 1 1 F 64 00 01 "), std::string::npos) << line;
            EXPECT_NE(line.find(" 3E 3F" + zeros + "    7000" + timing), std::string::npos) << line;
        }
    }
}

TEST(AscFormat, HeaderAndFooterFrameTheTriggerBlock) {
    const std::string header = asc::Header(0);
    // The backreference \1 requires the same date text on the date line and on the Begin
    // Triggerblock line.
    EXPECT_TRUE(
        std::regex_match(header, std::regex("date (\\w{3} \\w{3} \\d\\d \\d\\d:\\d\\d:\\d\\d\\.000 [ap]m \\d{4})\n"
                                            "base hex  timestamps absolute\n"
                                            "no internal events logged\n"
                                            "Begin Triggerblock \\1\n"
                                            "   0\\.000000 Start of measurement\n")))
        << header;
    EXPECT_EQ(asc::Footer(), "End TriggerBlock\n");
}
