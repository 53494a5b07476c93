#pragma once

#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "export.h"
#include "port-claims.h"
#include "trace-interface.h"

// Appliance-wide recording controller over the daemon's trace map: starts
// and stops every device together, keeps the trigger log, saves and loads
// platforms and packs the logs for download.
class KELVORA_API Platform {
public:
    explicit Platform(std::map<std::string, TraceInterface*>& traces);
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;

    bool IsTracing() const;
    std::string IsActive() const;
    std::string Start();
    std::string Stop();
    bool WriteTrigger(const std::string& source);
    std::string Handler(std::unordered_map<std::string, std::string>& request);

    // Saved platforms.
    std::string Save(const std::string& name);
    std::string Load(const std::string& name);
    static std::string Get(const std::string& name);
    static std::string Remove(const std::string& name);
    static std::string List();

    // Download archives.
    std::string PrepareDownload(const std::string& extension);

    // Serial ports held by trigger boards; serial trace devices keep off them.
    PortClaims& Ports() { return ports; }

private:
    int packerPid = 0;
    int packerFd = -1;
    int packerStatus = 0;
    std::string currentPlatform;
    std::map<std::string, TraceInterface*>& traces;
    std::ofstream triggerFile;
    std::mutex triggerMutex;
    // Serialises appliance-wide start and stop against each other and
    // against triggers.
    std::mutex controlMutex;
    PortClaims ports;
};
