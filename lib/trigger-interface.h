#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "data-interface.h"
#include "export.h"

class Platform;

// Abstract trigger device: when it fires, the appliance starts recording
// (if it is not yet) and a trigger line names the device.
class KELVORA_API TriggerInterface {
public:
    TriggerInterface(const std::string& name, Platform& platform);
    virtual ~TriggerInterface();
    TriggerInterface(const TriggerInterface&) = delete;
    TriggerInterface& operator=(const TriggerInterface&) = delete;

    virtual std::string Handler(std::unordered_map<std::string, std::string> request);
    virtual std::shared_ptr<DataInterface> Serialize() const;
    virtual std::string Deserialize(const std::string& json);
    virtual std::string Enable();
    virtual std::string Disable();
    // Body of the watch thread: watches the device while enabled.
    virtual void CheckForTrigger() = 0;

    bool IsEnabled() const;
    std::string SetName(const std::string& name);
    std::string TriggerAction();
    std::string GetDeviceName() const;
    std::string GetInterfaceName() const;

protected:
    Platform* platform;

private:
    std::atomic<bool> enabled{false};
    mutable std::mutex name_mutex;
    std::string device_name;
    const std::string interface_name;
    std::thread watch_thread;
};
