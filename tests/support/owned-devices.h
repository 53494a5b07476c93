#pragma once

// The daemon keeps its devices for its whole life in maps of plain pointers.
// A test frees what it makes, so that a leak check reports only real leaks:
// it makes its devices here, or hands `map` to a discovery, and everything
// is stopped and freed when this goes (declare it after the trace root).

#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "trace-interface.h"

namespace kelvora::test {

template <class Device>
class OwnedDevices {
public:
    OwnedDevices() = default;
    ~OwnedDevices() { Clear(); }
    OwnedDevices(const OwnedDevices&) = delete;
    OwnedDevices& operator=(const OwnedDevices&) = delete;

    // A new device owned here, outside the map.
    template <class Made, class... Args>
    Made& Make(Args&&... args) {
        auto device = std::make_unique<Made>(std::forward<Args>(args)...);
        Made& made = *device;
        owned.push_back(std::move(device));
        return made;
    }

    // A new device entered into the map under `key`. A discovery may replace
    // the entry; the device is freed all the same.
    template <class Made, class... Args>
    Made& Put(const std::string& key, Args&&... args) {
        Made& made = Make<Made>(std::forward<Args>(args)...);
        map[key] = &made;
        return made;
    }

    // Stops and frees every device made here or left in the map.
    void Clear() {
        for (auto& entry : map)
            if (entry.second && !Owns(entry.second)) owned.emplace_back(entry.second);
        map.clear();
        // A writer still copying a capture would hold the destructor up.
        if constexpr (std::is_base_of_v<TraceInterface, Device>)
            for (auto& device : owned)
                if (device->IsTracing()) device->Stop();
        while (!owned.empty()) owned.pop_back();
    }

    // As the daemon's map: what a discovery adds is owned here too.
    std::map<std::string, Device*> map;

private:
    bool Owns(const Device* device) const {
        for (const auto& held : owned)
            if (held.get() == device) return true;
        return false;
    }

    std::vector<std::unique_ptr<Device>> owned;
};

}  // namespace kelvora::test
