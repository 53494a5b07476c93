#include "trigger-interface.h"

#include <ctime>

#include "client-words.h"
#include "platform.h"

TriggerInterface::TriggerInterface(const std::string& name, Platform& controller)
    : platform(&controller), device_name(name), interface_name(name) {}

TriggerInterface::~TriggerInterface() {
    // A joinable thread at destruction would end the process.
    enabled = false;
    std::lock_guard<std::mutex> lock(watch_mutex);
    if (watch_thread.joinable()) watch_thread.join();
}

std::string TriggerInterface::Handler(std::unordered_map<std::string, std::string> request) {
    const std::string command = request["trigger_device_command"];
    if (command == "trigger") return TriggerAction();
    if (command == "info") return Serialize()->Dump();
    if (command == "enable") return Enable();
    if (command == "disable") return Disable();
    if (command == "set_name") return SetName(request["trigger_value"]);
    return DataInterface::WrongCommand();
}

std::shared_ptr<DataInterface> TriggerInterface::Serialize() const {
    auto document = DataInterface::GetInstance();
    document->Set("enabled", IsEnabled());
    document->Set("interface", interface_name);
    document->Set("device_name", GetDeviceName());
    return document;
}

std::string TriggerInterface::Deserialize(const std::string& json) {
    auto document = DataInterface::GetInstance();
    document->Parse(json);
    SetName(document->GetString("device_name"));
    return OkReply();
}

std::string TriggerInterface::Enable() {
    std::lock_guard<std::mutex> lock(watch_mutex);
    if (!enabled) {
        enabled = true;
        try {
            watch_thread = std::thread(&TriggerInterface::CheckForTrigger, this);
        } catch (...) {
            // No thread watches: the device must not claim to be enabled.
            enabled = false;
            throw;
        }
    }
    return OkReply();
}

std::string TriggerInterface::Disable() {
    std::lock_guard<std::mutex> lock(watch_mutex);
    // The watch thread polls the flag and ends once it sees it cleared.
    if (enabled.exchange(false) && watch_thread.joinable()) watch_thread.join();
    return OkReply();
}

bool TriggerInterface::IsEnabled() const { return enabled; }

std::string TriggerInterface::SetName(const std::string& name) {
    // The name goes into replies, trigger lines and saved documents, and
    // must come back from them as it was given.
    if (!ClientWords::IsName(name)) return Reply("1", "Invalid device name!");
    std::lock_guard<std::mutex> lock(name_mutex);
    device_name = name;
    return OkReply();
}

std::string TriggerInterface::TriggerAction() { return Fire(false); }

std::string TriggerInterface::TriggerFromWatch() { return Fire(true); }

std::string TriggerInterface::Fire(bool start_aside) {
    if (!IsEnabled()) return Reply("1", "DEVICE_DISABLED");
    // The line carries the moment of the trigger, not the end of the start
    // that it causes (every device takes its time to start), nor the end of
    // a discovery during which it was held.
    const std::time_t when = std::time(nullptr);
    const std::string failure =
        start_aside ? platform->TriggerAside(GetDeviceName(), when) : platform->Trigger(GetDeviceName(), when);
    if (!failure.empty()) return Reply("1", "Trigger not logged - " + failure);
    return OkReply();
}

std::string TriggerInterface::GetDeviceName() const {
    std::lock_guard<std::mutex> lock(name_mutex);
    return device_name;
}

std::string TriggerInterface::GetInterfaceName() const { return interface_name; }
