#include "trigger-lcd-interface.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <filesystem>

#include "atomic-file.h"
#include "destinations.h"
#include "filesystem.h"

TriggerLCDInterface::TriggerLCDInterface(const std::string& name, Platform& platform)
    : TriggerInterface(name, platform) {}

TriggerLCDInterface::~TriggerLCDInterface() {
    // The keep-alive thread has no end of its own; a joinable thread here
    // would end the process.
    std::lock_guard<std::mutex> lock(keepalive_mutex);
    if (keepalive_thread.joinable()) keepalive_thread.detach();
}

std::string TriggerLCDInterface::Enable() {
    if (!IsEnabled()) {
        TriggerInterface::Enable();
        // One keep-alive thread for the life of the device, whatever the
        // disables and enables in between.
        std::lock_guard<std::mutex> lock(keepalive_mutex);
        if (!keepalive_thread.joinable()) keepalive_thread = std::thread(&TriggerLCDInterface::KeepAlive, this);
    }
    return OkReply();
}

void TriggerLCDInterface::PrintIPAddress() {
    std::string address = "IP NOT DETECTED";
    const std::string path = SETTINGS_DESTINATION;
    // Runs on the watch thread: a settings document that cannot be read is
    // reported and shown as no address, and the thread goes on.
    try {
        auto settings = DataInterface::GetInstance();
        if (std::filesystem::exists(path)) settings->LoadFile(path);
        address = Filesystem::GetIPAddress(settings->GetString("trigger-interface"));
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(spdlog::default_logger(), "Trigger {}: cannot read the interface to show from {}: {}",
                            GetInterfaceName(), path, error.what());
    }
    Print(address + "\n");
}

std::string TriggerLCDInterface::SetInterface(const std::string& interface) {
    auto settings = DataInterface::GetInstance();
    if (std::filesystem::exists(SETTINGS_DESTINATION)) settings->LoadFile(SETTINGS_DESTINATION);
    settings->Set("trigger-interface", interface);
    if (const std::error_code error = AtomicFile::Write(SETTINGS_DESTINATION, settings->Dump()))
        return Reply("1", "Cannot write " + SETTINGS_DESTINATION + ": " + error.message());
    return OkReply();
}
