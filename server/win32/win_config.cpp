#include "win_config.h"

#include <toml++/toml.h>

#include <sstream>

namespace commmgr {
namespace {

bool Fail(std::string* error, const toml::node& node, const std::string& why) {
  *error = "line " + std::to_string(node.source().begin.line) + ": " + why;
  return false;
}

bool StringList(const toml::node& node, const char* key,
                std::vector<std::string>* out, std::string* error) {
  const toml::array* array = node.as_array();
  if (!array)
    return Fail(error, node, std::string(key) + " must be a list of texts");
  out->clear();
  for (const toml::node& item : *array) {
    const toml::value<std::string>* text = item.as_string();
    if (!text || text->get().empty())
      return Fail(error, item, std::string(key) + " must hold non-empty texts");
    out->push_back(text->get());
  }
  return true;
}

}  // namespace

bool ParseWinConfig(const std::string& text, WinConfig* config,
                    std::string* error) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& failure) {
    *error = "line " + std::to_string(failure.source().begin.line) + ": " +
             std::string(failure.description());
    return false;
  }
  for (const auto& [key, node] : table) {
    const std::string name(key.str());
    if (name == "baud") {
      const toml::value<int64_t>* value = node.as_integer();
      if (!value || value->get() < 50 || value->get() > 4000000)
        return Fail(error, node, "baud must be a rate of 50..4000000");
      config->baud = static_cast<int32_t>(value->get());
    } else if (name == "verbose" || name == "setupapi") {
      const toml::value<bool>* value = node.as_boolean();
      if (!value) return Fail(error, node, name + " must be true or false");
      (name == "verbose" ? config->verbose : config->setupApi) = value->get();
    } else if (name == "pipe-users") {
      if (!StringList(node, "pipe-users", &config->pipeUsers, error))
        return false;
    } else if (name == "device") {
      const toml::array* array = node.as_array();
      if (!array || !array->is_array_of_tables())
        return Fail(error, node, "device must be a [[device]] list");
      for (const toml::node& item : *array) {
        const toml::table& entry = *item.as_table();
        DeviceListEntry device;
        for (const auto& [field, value] : entry) {
          if (field.str() == "name") {
            const toml::value<std::string>* text = value.as_string();
            if (!text || text->get().empty())
              return Fail(error, value, "a device's name must be a text");
            device.name = text->get();
          } else if (field.str() == "ports") {
            if (!StringList(value, "ports", &device.ports, error)) return false;
          } else {
            return Fail(error, value,
                        "unknown key \"" + std::string(field.str()) +
                            "\" in [[device]] (name, ports)");
          }
        }
        if (device.name.empty() || device.ports.empty())
          return Fail(error, item, "a [[device]] needs a name and ports");
        config->devices.push_back(std::move(device));
      }
    } else {
      return Fail(error, node, "unknown key \"" + name + "\"");
    }
  }
  return true;
}

bool DeviceListBackend::Start(std::string*) {
  Rescan();
  return true;
}

void DeviceListBackend::Rescan() {
  Observation next;
  for (size_t i = 0; i < m_devices.size(); ++i) {
    const DeviceListEntry& device = m_devices[i];
    const std::string deviceKey = "list:" + device.name;
    for (size_t p = 0; p < device.ports.size(); ++p) {
      if (!m_present(device.ports[p])) continue;
      ObservedInterface iface;
      // Keys sort in the order the ports are listed.
      char order[8];
      std::snprintf(order, sizeof order, "%03zu", p);
      iface.key = deviceKey + ":" + order + ":" + device.ports[p];
      iface.path = device.ports[p];
      AddToObservation(next, deviceKey, device.name, iface);
    }
  }
  Publish(std::move(next));
}

}  // namespace commmgr
