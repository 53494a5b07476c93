#pragma once

#include <mutex>
#include <string>
#include <thread>

#include "trigger-interface.h"

// Trigger device with a display: a keep-alive thread that runs for the life
// of the process, and the address of a chosen interface on its display.
class KELVORA_API TriggerLCDInterface : public TriggerInterface {
public:
    TriggerLCDInterface(const std::string& name, Platform& platform);
    // Detaches a keep-alive thread that still runs; a derived class that is
    // destroyed must first end its KeepAlive itself.
    ~TriggerLCDInterface() override;

    std::string Enable() override;
    // Body of the keep-alive thread, started by the first enable.
    virtual void KeepAlive() = 0;
    // Sends text to the device's display.
    virtual void Print(const std::string& text) = 0;

    // Shows the IPv4 address of the configured interface. Never throws on a
    // settings document that cannot be read: it runs on the watch thread.
    void PrintIPAddress();
    // Stores the interface whose address displays show ("trigger-interface").
    static std::string SetInterface(const std::string& interface);

private:
    std::mutex keepalive_mutex;
    std::thread keepalive_thread;
};
