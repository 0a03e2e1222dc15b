#include "win_config.h"

#include <toml++/toml.h>

#include <cstdio>
#include <sstream>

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
  if (device->name.empty() || device->ports.empty())
    return Fail(error, sourceName, entry.source(),
                "a [[device]] needs a name and ports");
  return true;
}

}  // namespace

bool ApplyWinConfigText(const std::string& text, const std::string& sourceName,
                        Options* options, WinSettings* windows,
                        std::string* error) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& failure) {
    return Fail(error, sourceName, failure.source(),
                std::string(failure.description()));
  }
  if (toml::node* list = table.get("device")) {
    const toml::array* array = list->as_array();
    if (!array || !array->is_array_of_tables())
      return Fail(error, sourceName, list->source(),
                  "device must be a [[device]] list");
    for (const toml::node& item : *array) {
      DeviceListEntry device;
      if (!ReadDevice(*item.as_table(), sourceName, &device, error))
        return false;
      windows->devices.push_back(std::move(device));
    }
    table.erase("device");
  }
  if (toml::node* setupApi = table.get("setupapi")) {
    const toml::value<bool>* flag = setupApi->as_boolean();
    if (!flag)
      return Fail(error, sourceName, setupApi->source(),
                  "setupapi must be true or false");
    windows->setupApi = flag->get();
    table.erase("setupapi");
  }
  // The other keys are the Linux daemon's, applied by its own rules.
  std::ostringstream rest;
  rest << table;
  return ApplyConfigText(rest.str(), sourceName, options, error);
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
      std::snprintf(order, sizeof order, "%03u", static_cast<unsigned>(p));
      port.key = deviceKey + ":" + order + ":" + device.ports[p];
      port.path = device.ports[p];
      AddToObservation(next, deviceKey, device.name, port);
    }
  }
  Publish(std::move(next));
}

}  // namespace commmgr
