#pragma once

#include <list>
#include <map>
#include <mutex>
#include <string>

#include "export.h"
#include "trace-http-interface.h"

// A TCP peer: recorded raw from nc's output, or as pcapng by dumpcap on
// "http-1" while a background nc holds the connection open.
class KELVORA_API Netcat : public TraceHTTPInterface {
public:
    explicit Netcat(const std::string& name);
    ~Netcat() override;

    // The ten peer slots "dev0" to "dev9"; nothing is discovered.
    static std::list<std::string> GetDevices();
    // Adds one device per slot to `devices`, under its name.
    static void FillDevices(std::map<std::string, TraceInterface*>& devices);

    std::string StartRaw() override;
    std::string StartPcapng() override;
    std::string SetAddress(const std::string& value) override;
    std::string GetAddress() const override;
    std::string SetPort(const std::string& value) override;
    std::string GetPort() const override;
    bool IsSetUp() const override;

private:
    // The REST thread sets the peer while a trigger's start may read it.
    mutable std::mutex peer_mutex;
    std::string ip_address;
    std::string port;
};
