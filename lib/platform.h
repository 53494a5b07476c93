#pragma once

#include <chrono>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "archive-files.h"
#include "export.h"
#include "port-claims.h"
#include "stop-event.h"
#include "trace-interface.h"
#include "trigger-gate.h"

// Appliance-wide recording controller over the daemon's trace map: starts
// and stops every device together, keeps the trigger log, saves and loads
// platforms and packs the logs for download.
class KELVORA_API Platform {
public:
    explicit Platform(std::map<std::string, TraceInterface*>& traces);
    // Waits for a start that a trigger began.
    ~Platform();
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;

    bool IsTracing() const;
    std::string IsActive() const;
    // Starts every enabled device and opens a new trigger log. "1" with a
    // status naming each enabled device that did not start, and why; the
    // others record all the same.
    std::string Start();
    // Stops every device at the same time: one stubborn tool does not hold
    // the others, nor does one that fails. With `kill_at` (a shutdown) every
    // capture process is gone by then, killed if need be; without, each gets
    // its own grace time. A start that a trigger began ends first.
    std::string Stop(PcapngCapture::KillAt kill_at = {});
    bool WriteTrigger(const std::string& source);
    // One trigger line stamped `when`, the moment the trigger fired. While
    // the appliance records and no trigger log is open, one is opened as
    // Start does. Empty when the line is in the log, else why it is not.
    std::string WriteTrigger(const std::string& source, std::time_t when);
    // A trigger from `source` that fired at `when`: starts the appliance when
    // nothing records, then writes the line. While triggers are held it is
    // only queued. Empty unless the line could not be written, then why.
    std::string Trigger(const std::string& source, std::time_t when);
    // The same for a caller that must go on at once (a board's watch, which
    // reads the next byte): a start runs on a thread of its own, and lines
    // that come before it has opened its log wait for it, in their order.
    // Empty also when the line waits.
    std::string TriggerAside(const std::string& source, std::time_t when);
    // While devices are being found no recording may start: triggers are
    // held from HoldTriggers until ReleaseTriggers acts on them, in order.
    void HoldTriggers();
    void ReleaseTriggers();
    // The daemon stops: from now on no trigger, held or new, starts a
    // recording or writes a line. A start that one began goes on until it
    // ends; the next Stop waits for it.
    void RefuseTriggers();
    // Any thread: the daemon stops. A start or a load in progress goes on
    // to no further device, and whatever waits on Halted ends its work.
    void Halt();
    // Set by Halt; lives as long as the platform.
    const StopEvent& Halted() const { return halted; }
    // Files in use now, as full paths: the open trigger log, the logs that
    // tracing devices write, and the files of the archive being built.
    std::vector<std::string> FilesInUse() const;
    std::string Handler(std::unordered_map<std::string, std::string>& request);

    // Saved platforms.
    std::string Save(const std::string& name);
    std::string Load(const std::string& name);
    static std::string Get(const std::string& name);
    static std::string Remove(const std::string& name);
    static std::string List();

    // Download archives.
    std::string PrepareDownload(const std::string& extension);
    // Any thread: ends the archiver that runs (its request answers a
    // failure) and refuses every later archive. The daemon is stopping.
    // Waits at most `limit` for that request's reply; true when an archive
    // was being built and its reply is made.
    bool EndDownloads(std::chrono::milliseconds limit = std::chrono::seconds(2));

    // Serial ports held by trigger boards; serial trace devices keep off them.
    PortClaims& Ports() { return ports; }

private:
    struct TriggerLine {
        std::string source;
        std::time_t when;
    };

    // Opens a new trigger log named for now; the caller holds triggerMutex.
    // Empty when it opened, else why not.
    std::string OpenTriggerLog();
    // WriteTrigger for a caller that holds triggerMutex.
    std::string WriteTriggerLocked(const std::string& source, std::time_t when);
    // Writes the lines that waited for a start's log; holds triggerMutex.
    void WriteWaitingLines();
    // Runs `act` for every trace device, each on a thread of its own, and
    // returns once all have done. A device whose act fails is logged; the
    // others go on.
    void ForEachDevice(const std::function<void(const std::string&, TraceInterface*)>& act);
    // Why a device's start reply says it did not start; empty when it did.
    static std::string StartFailure(const std::string& reply);
    // The action of a trigger that passed the gate, a start on the calling
    // thread (a client's trigger, or held ones acted on in turn).
    std::string ActOnTrigger(const std::string& source, std::time_t when);
    // `act` on a trigger that the gate lets through.
    std::string Gated(const std::string& source, std::time_t when,
                      std::string (Platform::*act)(const std::string&, std::time_t));
    // The same, a start on the trigger start thread.
    std::string ActOnTriggerAside(const std::string& source, std::time_t when);
    // Body of the trigger start thread.
    void StartForTriggers();
    // Waits for the trigger start thread, if any.
    void JoinTriggerStart();

    int packerPid = 0;
    int packerFd = -1;
    int packerStatus = 0;
    std::string currentPlatform;
    std::map<std::string, TraceInterface*>& traces;
    std::ofstream triggerFile;
    std::string triggerPath;  // of triggerFile, empty while none was opened
    mutable std::mutex triggerMutex;
    // Serialises appliance-wide start and stop against each other and
    // against triggers.
    std::mutex controlMutex;
    // A start begun by a trigger: its thread, whether it runs, and the lines
    // that wait for its log (all under triggerMutex).
    std::thread triggerStart;
    bool triggerStartRuns = false;
    bool linesWaitForLog = false;
    std::deque<TriggerLine> waitingLines;
    bool triggerStartsRefused = false;
    // How a stop ends one device's feeder; a test may put a failing one in.
    std::function<void(TraceInterface&, PcapngCapture::KillAt)> endFeeder =
        [](TraceInterface& device, PcapngCapture::KillAt kill_at) { device.EndFeeder(kill_at); };
    friend class PlatformTestAccess;
    PortClaims ports;
    TriggerGate triggerGate;
    ArchiveFiles archiveFiles;
    StopEvent downloadsEnded;
    StopEvent halted;
};
