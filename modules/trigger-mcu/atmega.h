#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "export.h"
#include "port-claims.h"
#include "serial-port.h"
#include "trigger-lcd-interface.h"

class Platform;

// A trigger board on a USB serial port: it sends a byte when its trigger
// fires or when it wants the appliance's address, and gets a keep-alive byte
// every second telling it whether its trigger device is enabled.
class KELVORA_API ATmega : public TriggerLCDInterface {
public:
    // Takes ownership of `fd`, a port left ready by HandShake, and enables
    // the board: both threads run when the constructor returns.
    ATmega(int fd, const std::string& name, Platform& platform);
    ~ATmega() override;

    // Adds every board on a USB serial port to `triggers`, under its port name.
    static void FillDevices(std::map<std::string, TriggerInterface*>& triggers, Platform& platform);
    // Names of the USB serial ports.
    static std::list<std::string> GetDevices();
    // Sets the port at `path` up and asks for a board: the open descriptor
    // when one answered, else -1 with the port's old settings back. The wait
    // for the answer ends once `stop_fd` (-1: none) is readable.
    static int HandShake(const std::string& path, int stop_fd = -1);
    // FillDevices over another port directory and device prefix.
    static void FillDevicesFrom(std::map<std::string, TriggerInterface*>& triggers, Platform& platform,
                                const std::string& sysfs_dir, const std::string& dev_prefix);

    void CheckForTrigger() override;
    void KeepAlive() override;
    void Print(const std::string& text) override;

private:
    // Sleeps until `deadline`, or less once the device is disabled.
    void PauseWhileEnabled(std::chrono::steady_clock::time_point deadline) const;
    // Waits `pause` unless the keep-alive is told to end; true when it is.
    bool KeepAliveStopped(std::chrono::milliseconds pause);

    // The board's serial port, open from the handshake until destruction.
    SerialPort fd;
    // The port is the board's: no serial recording or speed change touches it.
    PortClaims::Hold claim;
    std::mutex keepalive_mutex;
    std::condition_variable keepalive_wakeup;
    bool keepalive_stop = false;
    bool keepalive_done = false;
};
