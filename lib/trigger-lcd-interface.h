#pragma once

#include <string>
#include <thread>

#include "trigger-interface.h"

// Trigger device with a display: a keep-alive thread that runs for the life
// of the process, and the address of a chosen interface on its display.
class KELVORA_API TriggerLCDInterface : public TriggerInterface {
public:
    TriggerLCDInterface(const std::string& name, Platform& platform);
    ~TriggerLCDInterface() override;

    std::string Enable() override;
    virtual void KeepAlive() = 0;
    virtual void Print(const std::string& text) = 0;

    void PrintIPAddress();
    // Stores the interface whose address displays show ("trigger-interface").
    static std::string SetInterface(const std::string& interface);

private:
    std::thread keepalive_thread;
};
