/*
 * Reads the Windows-only keys of the settings text and provides the backend that watches the
 * listed COM ports. ApplyWinConfigText puts parsers for those keys in place through WindowsKeys,
 * then lets ApplyConfigText parse the whole text, which calls back into ReadDeviceList and
 * ReadSetupApi. The parsers are registered outside any object, so two texts must not be applied at
 * the same time. DeviceListBackend later turns the device entries into observations, asking for
 * each port whether it exists.
 */
#include "win_config.h"

#include <toml++/toml.h>

#include <cstdio>
#include <utility>

#include "config.h"

namespace commmgr {
namespace {

bool Fail(std::string* error, const std::string& sourceName,
          const toml::source_region& where, const std::string& why) {
  *error = sourceName + ":" + std::to_string(where.begin.line) + ": " + why;
  return false;
}

bool ReadDevice(const toml::table& entry, const std::string& sourceName,
                DeviceListEntry* device, std::string* error) {
  for (const auto& [field, value] : entry) {
    if (field.str() == "name") {
      const toml::value<std::string>* text = value.as_string();
      if (!text || text->get().empty())
        return Fail(error, sourceName, value.source(),
                    "a device's name must be a text");
      device->name = text->get();
    } else if (field.str() == "ports") {
      const toml::array* ports = value.as_array();
      if (!ports)
        return Fail(error, sourceName, value.source(),
                    "ports must be a list of COM port names");
      for (const toml::node& port : *ports) {
        const toml::value<std::string>* text = port.as_string();
        if (!text || text->get().empty())
          return Fail(error, sourceName, port.source(),
                      "ports must be a list of COM port names");
        device->ports.push_back(text->get());
      }
    } else {
      return Fail(error, sourceName, value.source(),
                  "unknown key '" + std::string(field.str()) +
                      "' in [[device]] (name, ports)");
    }
  }
  // Checked after the loop because keys may come in either order. This catches an absent name or
  // ports key as well as an empty ports list.
  if (device->name.empty() || device->ports.empty())
    return Fail(error, sourceName, entry.source(),
                "a [[device]] needs a name and ports");
  return true;
}

bool ReadDeviceList(const toml::node& list, const std::string& sourceName,
                    WinSettings* windows, std::string* error) {
  const toml::array* array = list.as_array();
  if (!array || !array->is_array_of_tables())
    return Fail(error, sourceName, list.source(),
                "device must be a [[device]] list");
  for (const toml::node& item : *array) {
    DeviceListEntry device;
    // as_table() cannot be null here, since the array was found to hold only tables. Devices read
    // before a bad one stay in `windows`, so its content counts only when the result is true.
    if (!ReadDevice(*item.as_table(), sourceName, &device, error)) return false;
    windows->devices.push_back(std::move(device));
  }
  return true;
}

bool ReadSetupApi(const toml::node& value, const std::string& sourceName,
                  WinSettings* windows, std::string* error) {
  const toml::value<bool>* flag = value.as_boolean();
  // There is no conversion: the number 1 or the text "true" is refused like any other type.
  if (!flag)
    return Fail(error, sourceName, value.source(),
                "setupapi must be true or false");
  windows->setupApi = flag->get();
  return true;
}

// The Windows keys go to `windows` while one text is applied; outside that
// they are refused rather than written anywhere.
class WindowsKeys {
 public:
  explicit WindowsKeys(WinSettings* windows) {
    Set("device", [windows](const toml::node& value, const std::string& name,
                            std::string* error) {
      return ReadDeviceList(value, name, windows, error);
    });
    Set("setupapi", [windows](const toml::node& value, const std::string& name,
                              std::string* error) {
      return ReadSetupApi(value, name, windows, error);
    });
  }
  // The parsers set by the constructor hold a bare pointer to the caller's settings, so they must
  // be replaced before that pointer can go stale.
  ~WindowsKeys() {
    for (const char* key : {"device", "setupapi"})
      Set(key, [key](const toml::node& value, const std::string& name,
                     std::string* error) {
        return Fail(error, name, value.source(),
                    std::string(key) + " is a key of the Windows settings");
      });
  }
  // A copy's destructor would put the refusing parsers in place while the first object is still in
  // use.
  WindowsKeys(const WindowsKeys&) = delete;
  WindowsKeys& operator=(const WindowsKeys&) = delete;

 private:
  static void Set(const char* key, ConfigTableParser parser) {
    SetConfigTableParser(key, std::move(parser));
  }
};

}  // namespace

bool ApplyWinConfigText(const std::string& text, const std::string& sourceName,
                        Options* options, WinSettings* windows,
                        std::string* error) {
  // One parse of the text as it is: every error names the file's own line.
  const WindowsKeys keys(windows);
  // `keys` is a named local, so it lives until this call has returned, whether it succeeds or
  // fails.
  return ApplyConfigText(text, sourceName, options, error);
}

bool DeviceListBackend::Start(std::string*) {
  Rescan();
  return true;
}

void DeviceListBackend::Rescan() {
  Observation next;
  for (const DeviceListEntry& device : m_devices) {
    const std::string deviceKey = "list:" + device.name;
    for (size_t p = 0; p < device.ports.size(); ++p) {
      if (!m_present(device.ports[p])) continue;
      ObservedInterface port;
      // Keys sort in the order the ports are listed.
      char order[16];
      // The index is the place in the configured list, absent ports included: with COM5 and COM6
      // listed and COM5 missing, COM6 still gets 001. The zeros matter for sorting, as a plain
      // "10" would come before "2".
      std::snprintf(order, sizeof order, "%03u", static_cast<unsigned>(p));
      port.key = deviceKey + ":" + order + ":" + device.ports[p];
      port.path = device.ports[p];
      AddToObservation(next, deviceKey, device.name, port);
    }
  }
  Publish(std::move(next));
}

}  // namespace commmgr
