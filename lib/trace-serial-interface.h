/*
 * Abstract serial trace kind: a subclass supplies both ways to start and the line speed, and the
 * base routes requests and saved documents to them.
 */
#pragma once

#include "trace-interface.h"

// Trace kind "serial": starts in "log" or "pcapng" and carries a speed.
class KELVORA_API TraceSerialInterface : public TraceInterface {
public:
    explicit TraceSerialInterface(const std::string& name);

    std::string Handler(std::unordered_map<std::string, std::string> request) override;
    std::shared_ptr<DataInterface> Serialize() const override;
    std::string Deserialize(const std::string& description) override;
    std::string Start() override;

    virtual std::string StartLog() = 0;
    virtual std::string StartPcapng() = 0;
    // The reply is returned by the handler for set_speed; a start and Deserialize ignore it.
    virtual std::string SetSpeed(const std::string& speed) = 0;
    virtual std::string GetSpeed() const = 0;
};
