/*
 * Walks a pcapng file one block at a time and returns the IPv4 UDP and TCP packets it holds.
 * ReadPcapngPackets keeps the byte order of the current section and the link type of each
 * interface described so far. It hands each enhanced packet block's frame to DecodeFrame, which
 * strips the link, IPv4 and transport headers. Each block's own length moves the cursor forward. A
 * block that is too short or runs past the end of the file stops the walk, and the packets found
 * up to that point are returned.
 */
#include "pcapng-reader.h"

#include <arpa/inet.h>

#include <cstring>
#include <map>

#include "test-support.h"

namespace kelvora::test {
namespace {

constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 1;
constexpr uint32_t kEnhancedPacket = 6;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint16_t kLinkEthernet = 1;
constexpr uint16_t kLinkLinuxCooked = 113;

// Reads a 32-bit field in the file's byte order: the raw bytes are taken in host order and swapped
// when the section's byte-order field did not match. memcpy avoids an unaligned read.
uint32_t Host32(const std::string& data, size_t at, bool swapped) {
    uint32_t value;
    std::memcpy(&value, data.data() + at, 4);
    return swapped ? __builtin_bswap32(value) : value;
}

uint16_t Host16(const std::string& data, size_t at, bool swapped) {
    uint16_t value;
    std::memcpy(&value, data.data() + at, 2);
    return swapped ? __builtin_bswap16(value) : value;
}

// Network-order reads for the IP and TCP headers, which ignore the section's byte order; for
// example, bytes 08 00 give 0x0800, the IPv4 EtherType tested below.
uint16_t Net16(const std::string& data, size_t at) {
    return static_cast<uint16_t>((static_cast<unsigned char>(data[at]) << 8) |
                                 static_cast<unsigned char>(data[at + 1]));
}

uint32_t Net32(const std::string& data, size_t at) { return (uint32_t{Net16(data, at)} << 16) | Net16(data, at + 2); }

std::string Dotted(const std::string& data, size_t at) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, data.data() + at, text, sizeof text);
    return text;
}

// Decodes one frame; false when it is no IPv4 UDP or TCP packet.
bool DecodeFrame(const std::string& frame, uint16_t link, IpPacket& packet) {
    size_t ip = 0;
    if (link == kLinkEthernet) {
        if (frame.size() < 14 || Net16(frame, 12) != 0x0800) return false;
        ip = 14;
    } else if (link == kLinkLinuxCooked) {
        if (frame.size() < 16 || Net16(frame, 14) != 0x0800) return false;
        ip = 16;
    } else {
        return false;
    }
    if (frame.size() < ip + 20 || (frame[ip] >> 4) != 4) return false;
    // The low nibble counts 32-bit words, so a first byte of 0x45 gives 5 * 4 = 20 header bytes.
    // The header's total length, not the captured size, bounds the packet, so link padding after
    // it stays out of the payload.
    const size_t header = (frame[ip] & 0x0F) * 4u;
    const size_t total = Net16(frame, ip + 2);
    if (frame.size() < ip + total || total < header) return false;
    packet.protocol = static_cast<unsigned char>(frame[ip + 9]);
    packet.source = Dotted(frame, ip + 12);
    packet.destination = Dotted(frame, ip + 16);
    const size_t transport = ip + header;
    const size_t end = ip + total;
    size_t data = 0;
    if (packet.protocol == 17 && end >= transport + 8) {
        data = transport + 8;
    } else if (packet.protocol == 6 && end >= transport + 20) {
        packet.tcp_sequence = Net32(frame, transport + 4);
        // The TCP data offset is the high nibble of byte 12, counted in words: 0x50 gives 20
        // bytes, so any options are skipped before the payload.
        data = transport + ((static_cast<unsigned char>(frame[transport + 12]) >> 4) * 4u);
        if (data > end) return false;
    } else {
        return false;
    }
    packet.source_port = Net16(frame, transport);
    packet.destination_port = Net16(frame, transport + 2);
    packet.payload = frame.substr(data, end - data);
    return true;
}

}  // namespace

std::vector<IpPacket> ReadPcapngPackets(const std::string& path) {
    const std::string file = ReadFile(path);
    std::vector<IpPacket> packets;
    std::vector<uint16_t> links;
    bool swapped = false;
    for (size_t at = 0; at + 12 <= file.size();) {
        uint32_t type = Host32(file, at, swapped);
        // A section header's type reads the same in either byte order, so it is recognised before
        // the order is known. The byte-order magic at offset 8 then sets `swapped` for the rest of
        // the section, and interface numbering starts again.
        if (type == kSectionHeader || type == __builtin_bswap32(kSectionHeader)) {
            swapped = Host32(file, at + 8, false) != kByteOrderMagic;
            type = kSectionHeader;
            links.clear();
        }
        const uint32_t length = Host32(file, at + 4, swapped);
        if (length < 12 || at + length > file.size()) break;
        if (type == kInterfaceDescription) {
            links.push_back(Host16(file, at + 8, swapped));
        } else if (type == kEnhancedPacket && length >= 32) {
            // Captured data begins at offset 28, after the interface id, two timestamp words and
            // the captured and original lengths. A packet on an undeclared interface, or one whose
            // captured length overruns its block, is dropped.
            const uint32_t interface = Host32(file, at + 8, swapped);
            const uint32_t captured = Host32(file, at + 20, swapped);
            IpPacket packet;
            if (interface < links.size() && 28 + captured <= length &&
                DecodeFrame(file.substr(at + 28, captured), links[interface], packet))
                packets.push_back(std::move(packet));
        }
        at += length;
    }
    return packets;
}

}  // namespace kelvora::test
