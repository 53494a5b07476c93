#pragma once

// Reads the IPv4 UDP and TCP packets of a pcapng capture file, so tests can
// check what a capture recorded.

#include <cstdint>
#include <string>
#include <vector>

namespace kelvora::test {

struct IpPacket {
    std::string source;       // dotted IPv4 address
    std::string destination;  // dotted IPv4 address
    int protocol = 0;         // 6 TCP, 17 UDP
    unsigned short source_port = 0;
    unsigned short destination_port = 0;
    uint32_t tcp_sequence = 0;
    std::string payload;
};

// The UDP and TCP packets over IPv4 on Ethernet or Linux cooked links, in file
// order; other packets are left out. Empty when the file is no pcapng file.
std::vector<IpPacket> ReadPcapngPackets(const std::string& path);

}  // namespace kelvora::test
