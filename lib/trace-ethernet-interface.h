#pragma once

#include "trace-interface.h"

// Trace kind "ethernet": a port without an address, recorded as pcapng only.
class KELVORA_API TraceEthernetInterface : public TraceInterface {
public:
    explicit TraceEthernetInterface(const std::string& name);

    std::string Handler(std::unordered_map<std::string, std::string> request) override;
    std::shared_ptr<DataInterface> Serialize() const override;
    std::string Deserialize(const std::string& description) override;
    std::string Start() override;

    virtual std::string StartPcapng() = 0;
};
