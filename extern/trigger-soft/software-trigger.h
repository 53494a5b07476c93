#pragma once

#include <map>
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

    void CheckForTrigger() override;
};
