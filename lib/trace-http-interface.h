/*
 * Declares the abstract HTTP trace device: derived classes supply the raw and pcapng starts and
 * keep the peer's address and port, whose setters answer with a reply that Handler checks with
 * ReplySucceeded before it starts.
 */
#pragma once

#include "trace-interface.h"

// Trace kind "http": a TCP peer recorded raw or as pcapng.
class KELVORA_API TraceHTTPInterface : public TraceInterface {
public:
    explicit TraceHTTPInterface(const std::string& name);

    std::string Handler(std::unordered_map<std::string, std::string> request) override;
    std::shared_ptr<DataInterface> Serialize() const override;
    std::string Deserialize(const std::string& description) override;
    std::string Start() override;

    virtual std::string StartRaw() = 0;
    virtual std::string StartPcapng() = 0;
    virtual std::string SetAddress(const std::string& address) = 0;
    virtual std::string GetAddress() const = 0;
    virtual std::string SetPort(const std::string& port) = 0;
    virtual std::string GetPort() const = 0;
};
