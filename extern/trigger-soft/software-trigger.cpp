#include "software-trigger.h"

namespace {

constexpr char kName[] = "software";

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

std::string SoftwareTrigger::Enable() {
    std::lock_guard<std::mutex> serial(switch_mutex);
    {
        std::lock_guard<std::mutex> lock(wake_mutex);
        stopping = false;
    }
    return TriggerInterface::Enable();
}

std::string SoftwareTrigger::Disable() {
    std::lock_guard<std::mutex> serial(switch_mutex);
    {
        std::lock_guard<std::mutex> lock(wake_mutex);
        stopping = true;
    }
    wake.notify_all();
    // Joins the watch thread, which has been woken above.
    return TriggerInterface::Disable();
}

void SoftwareTrigger::CheckForTrigger() {
    // The thread only spans the enabled spell, as every trigger's watch
    // thread does, and sleeps through it without a single wake-up.
    std::unique_lock<std::mutex> lock(wake_mutex);
    wake.wait(lock, [this] { return stopping; });
}
