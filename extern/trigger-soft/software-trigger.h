#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "trigger-interface.h"

#define TRIGGER_SOFT_API __attribute__((visibility("default")))

class Platform;

// A trigger without hardware: it fires only when a client sends "trigger".
class TRIGGER_SOFT_API SoftwareTrigger : public TriggerInterface {
public:
    SoftwareTrigger(const std::string& name, Platform& platform);
    ~SoftwareTrigger() override;

    // Adds the appliance's software trigger, enabled, under "software".
    static void FillDevices(std::map<std::string, TriggerInterface*>& triggers, Platform& platform);

    std::string Enable() override;
    std::string Disable() override;
    // Sleeps until a disable wakes it: there is nothing to watch.
    void CheckForTrigger() override;

private:
    // Held through a whole enable or disable, so that a disable's wake-up
    // cannot be taken back by an enable before its watch thread has seen it.
    std::mutex switch_mutex;
    std::mutex wake_mutex;
    std::condition_variable wake;
    bool stopping = false;
};
