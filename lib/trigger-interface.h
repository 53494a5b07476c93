#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "data-interface.h"
#include "export.h"

class Platform;

// Abstract trigger device: when it fires, the appliance starts recording
// (if it is not yet) and a trigger line names the device.
//
// Threads: the request thread (handler, enable, disable), the watch thread
// (CheckForTrigger, TriggerAction) and, for displays, a keep-alive thread
// meet here. `enabled` is atomic; `device_name` sits behind `name_mutex`;
// starting and joining the watch thread happen under `watch_mutex`.
class KELVORA_API TriggerInterface {
public:
    TriggerInterface(const std::string& name, Platform& platform);
    // A derived class whose watch thread may run must Disable() in its own
    // destructor: the thread runs the derived CheckForTrigger.
    virtual ~TriggerInterface();
    TriggerInterface(const TriggerInterface&) = delete;
    TriggerInterface& operator=(const TriggerInterface&) = delete;

    virtual std::string Handler(std::unordered_map<std::string, std::string> request);
    virtual std::shared_ptr<DataInterface> Serialize() const;
    virtual std::string Deserialize(const std::string& json);
    virtual std::string Enable();
    virtual std::string Disable();
    // Body of the watch thread: watches the device while enabled and calls
    // TriggerAction each time it fires; returns soon after a disable.
    virtual void CheckForTrigger() = 0;

    bool IsEnabled() const;
    std::string SetName(const std::string& name);
    std::string TriggerAction();
    std::string GetDeviceName() const;
    std::string GetInterfaceName() const;

protected:
    // TriggerAction for a watch thread: a start that the trigger causes runs
    // aside, so that the watch goes on reading the device meanwhile.
    std::string TriggerFromWatch();

    Platform* platform;

private:
    std::string Fire(bool start_aside);

    std::atomic<bool> enabled{false};
    mutable std::mutex name_mutex;
    std::string device_name;
    const std::string interface_name;
    std::mutex watch_mutex;
    std::thread watch_thread;
};
