#include "software-trigger.h"

#include <chrono>
#include <thread>

namespace {

constexpr char kName[] = "software";
// How soon the idle watch thread sees a disable.
constexpr std::chrono::milliseconds kPollStep(100);

}  // namespace

SoftwareTrigger::SoftwareTrigger(const std::string& name, Platform& platform) : TriggerInterface(name, platform) {}

SoftwareTrigger::~SoftwareTrigger() {
    // The watch thread runs this class's override: end it first.
    Disable();
}

void SoftwareTrigger::FillDevices(std::map<std::string, TriggerInterface*>& triggers, Platform& platform) {
    // Enabled at once, like a board, so "trigger" works without an "enable"
    // first. Lives as long as the process; the map does not own it.
    auto* device = new SoftwareTrigger(kName, platform);
    device->Enable();
    triggers[kName] = device;
}

void SoftwareTrigger::CheckForTrigger() {
    // Nothing to watch: requests fire it. The thread only spans the enabled
    // spell, as every trigger's watch thread does.
    while (IsEnabled()) std::this_thread::sleep_for(kPollStep);
}
