// The device notifications are of Windows 8; they are looked up at run
// time, so the server still starts where they are missing.
#undef _WIN32_WINNT
// Windows headers settle which declarations they offer when they are first included, so this has
// to stand before all of them.
#define _WIN32_WINNT 0x0602

#include "setupapi_backend_win32.h"

// The order matters: initguid.h makes devpkey.h define its keys.
// clang-format off
#include <initguid.h>
#include <cfgmgr32.h>
#include <devpkey.h>
#include <setupapi.h>
// clang-format on

#include <set>

namespace commmgr {
namespace {

// GUID_DEVINTERFACE_COMPORT ({86E0D1E0-8089-11D0-9CE4-08003E301F73}) and
// GUID_DEVINTERFACE_MODEM ({2C7089AA-2E0E-11D1-B114-00C04FC2AAE4}).
const GUID kComPortInterface = {
    0x86e0d1e0,
    0x8089,
    0x11d0,
    {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};
const GUID kModemInterface = {0x2c7089aa,
                              0x2e0e,
                              0x11d1,
                              {0xb1, 0x14, 0x00, 0xc0, 0x4f, 0xc2, 0xaa, 0xe4}};

// The first call counts the terminator too: L"COM5" gives n = 5, so the string gets 4 characters
// and the second call's zero lands on the string's own terminator. Null, empty and unconvertible
// texts all give "".
std::string Narrow(const wchar_t* text) {
  if (!text || !*text) return "";
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  std::string out(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
  return out;
}

// The buffer starts zeroed and the call is told of one character less (1022 of 1024 bytes), so the
// text is terminated even if the stored value is not. A value that does not fit fails the call and
// gives "".
std::string RegistryText(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD property) {
  wchar_t buffer[512] = {0};
  if (!SetupDiGetDeviceRegistryPropertyW(
          set, info, property, nullptr, reinterpret_cast<BYTE*>(buffer),
          sizeof buffer - sizeof(wchar_t), nullptr))
    return "";
  return Narrow(buffer);
}

std::vector<std::string> RegistryTexts(HDEVINFO set, SP_DEVINFO_DATA* info,
                                       DWORD property) {
  wchar_t buffer[1024] = {0};
  std::vector<std::string> texts;
  // Two characters are held back here, since a list of strings ends with an empty one, that is
  // with two zeros in a row.
  if (!SetupDiGetDeviceRegistryPropertyW(
          set, info, property, nullptr, reinterpret_cast<BYTE*>(buffer),
          sizeof buffer - 2 * sizeof(wchar_t), nullptr))
    return texts;
  // Each step jumps over a string and its zero: "A\0B\0\0" yields A, then B, and stops at the
  // empty string.
  for (const wchar_t* at = buffer; *at; at += wcslen(at) + 1)
    texts.push_back(Narrow(at));
  return texts;
}

std::string BusDescription(HDEVINFO set, SP_DEVINFO_DATA* info) {
  DEVPROPTYPE type = 0;
  wchar_t buffer[512] = {0};
  if (!SetupDiGetDevicePropertyW(set, info,
                                 &DEVPKEY_Device_BusReportedDeviceDesc, &type,
                                 reinterpret_cast<BYTE*>(buffer),
                                 sizeof buffer - sizeof(wchar_t), nullptr, 0) ||
      type != DEVPROP_TYPE_STRING)
    return "";
  return Narrow(buffer);
}

// Reads the value from the device's hardware key. Only a REG_SZ value that begins with an
// upper-case "COM" and has at least one more character is taken: "COM5" passes, "LPT1" and "COM"
// give "".
std::string PortNameOf(HDEVINFO set, SP_DEVINFO_DATA* info) {
  HKEY key =
      SetupDiOpenDevRegKey(set, info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return "";
  wchar_t buffer[64] = {0};
  DWORD size = sizeof buffer - sizeof(wchar_t);
  DWORD type = 0;
  std::string name;
  if (RegQueryValueExW(key, L"PortName", nullptr, &type,
                       reinterpret_cast<BYTE*>(buffer),
                       &size) == ERROR_SUCCESS &&
      type == REG_SZ)
    name = Narrow(buffer);
  RegCloseKey(key);
  // Only real COM port names: a modem's "PortName" may be a path.
  if (name.size() < 4 || name.compare(0, 3, "COM") != 0) return "";
  return name;
}

// The parent's instance id and texts (a composite device's).
void ReadParent(DEVINST child, SerialInterfaceRecord* record) {
  DEVINST parent = 0;
  // A device without a parent leaves the parent fields as they were. The three reads below are
  // independent too, so one that fails leaves only its own field unset.
  if (CM_Get_Parent(&parent, child, 0) != CR_SUCCESS) return;
  wchar_t id[MAX_DEVICE_ID_LEN + 1] = {0};
  if (CM_Get_Device_IDW(parent, id, MAX_DEVICE_ID_LEN, 0) == CR_SUCCESS)
    record->parentInstanceId = Narrow(id);
  wchar_t text[512] = {0};
  ULONG size = sizeof text - sizeof(wchar_t);
  DEVPROPTYPE type = 0;
  if (CM_Get_DevNode_PropertyW(parent, &DEVPKEY_Device_BusReportedDeviceDesc,
                               &type, reinterpret_cast<BYTE*>(text), &size,
                               0) == CR_SUCCESS &&
      type == DEVPROP_TYPE_STRING)
    record->parentBusDescription = Narrow(text);
  text[0] = 0;
  // The size is both input and output: the call above replaced it with the length it needed, so
  // the full room has to be restored.
  size = sizeof text - sizeof(wchar_t);
  if (CM_Get_DevNode_Registry_PropertyW(parent, CM_DRP_DEVICEDESC, nullptr,
                                        text, &size, 0) == CR_SUCCESS)
    record->parentDescription = Narrow(text);
}

// Appends the present devices of one interface class. The caller passes the same `seen` set to
// each call, so a device gets one record however many classes list it.
void ReadClass(const GUID& guid, std::set<std::string>* seen,
               std::vector<SerialInterfaceRecord>* records) {
  HDEVINFO set = SetupDiGetClassDevsW(&guid, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return;
  SP_DEVINFO_DATA info{};
  // SetupAPI checks this size to know the structure's version, and the enumeration fails without
  // it.
  info.cbSize = sizeof info;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {0};
    if (!SetupDiGetDeviceInstanceIdW(set, &info, id, MAX_DEVICE_ID_LEN,
                                     nullptr))
      continue;
    SerialInterfaceRecord record;
    record.instanceId = Narrow(id);
    // A modem is listed under both classes.
    if (!seen->insert(record.instanceId).second) continue;
    record.hardwareIds = RegistryTexts(set, &info, SPDRP_HARDWAREID);
    record.portName = PortNameOf(set, &info);
    record.friendlyName = RegistryText(set, &info, SPDRP_FRIENDLYNAME);
    record.busDescription = BusDescription(set, &info);
    ReadParent(info.DevInst, &record);
    records->push_back(std::move(record));
  }
  SetupDiDestroyDeviceInfoList(set);
}

}  // namespace

// One CM_Register_Notification registration. Its callback runs on a
// system thread and only posts a look to the loop.
struct SetupApiBackend::Registration {
  HCMNOTIFICATION handle = nullptr;
  IocpLoop* loop = nullptr;
  // Expires when Stop replaces the backend's m_alive, which turns looks that are already posted
  // into no-ops.
  std::weak_ptr<bool> alive;
  SetupApiBackend* backend = nullptr;

  static DWORD CALLBACK OnEvent(HCMNOTIFICATION, PVOID context,
                                CM_NOTIFY_ACTION action, PCM_NOTIFY_EVENT_DATA,
                                DWORD) {
    auto* self = static_cast<Registration*>(context);
    if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL ||
        action == CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL) {
      // The task takes copies instead of `self`, because Stop may destroy the registration between
      // the post and the run.
      std::weak_ptr<bool> alive = self->alive;
      SetupApiBackend* backend = self->backend;
      self->loop->Post([alive, backend] {
        if (!alive.expired()) backend->Rescan();
      });
    }
    return ERROR_SUCCESS;
  }
};

namespace {

using RegisterFn = CONFIGRET(WINAPI*)(PCM_NOTIFY_FILTER, PVOID,
                                      PCM_NOTIFY_CALLBACK, PHCMNOTIFICATION);
using UnregisterFn = CONFIGRET(WINAPI*)(HCMNOTIFICATION);

// Windows 8 and later: looked up, so that the server also starts where
// the function is missing.
FARPROC ConfigManagerFunction(const char* name) {
  // The module is not freed again, so the function addresses handed out stay valid.
  HMODULE module = GetModuleHandleA("cfgmgr32.dll");
  if (!module) module = LoadLibraryA("cfgmgr32.dll");
  return module ? GetProcAddress(module, name) : nullptr;
}

}  // namespace

SetupApiBackend::SetupApiBackend(IocpLoop& loop) : m_loop(loop) {}

// Posted looks hold a bare pointer to this backend, so m_alive has to be replaced before the
// object goes.
SetupApiBackend::~SetupApiBackend() { Stop(); }

// The COM port class is read first, so a device listed under both classes keeps the record made in
// that pass.
std::vector<SerialInterfaceRecord> SetupApiBackend::ReadInterfaces() {
  std::vector<SerialInterfaceRecord> records;
  std::set<std::string> seen;
  ReadClass(kComPortInterface, &seen, &records);
  ReadClass(kModemInterface, &seen, &records);
  return records;
}

bool SetupApiBackend::Start(std::string*) {
  // Watching first, then looking: no change is missed in between.
  auto registerFn = reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(
      ConfigManagerFunction("CM_Register_Notification")));
  // Stays true only if both classes get registered. Otherwise LooksWhenListed() returns true and
  // listing the ports makes up for the missing events.
  m_notified = registerFn != nullptr;
  for (const GUID* guid : {&kComPortInterface, &kModemInterface}) {
    if (!registerFn) break;
    // Allocated singly, because its address is the callback's context and must not move when the
    // vector grows.
    auto registration = std::make_unique<Registration>();
    registration->loop = &m_loop;
    registration->alive = m_alive;
    registration->backend = this;
    CM_NOTIFY_FILTER filter{};
    filter.cbSize = sizeof filter;
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    filter.u.DeviceInterface.ClassGuid = *guid;
    if (registerFn(&filter, registration.get(), &Registration::OnEvent,
                   &registration->handle) != CR_SUCCESS) {
      // The other class may still register and is kept: its events remain useful although listing
      // now looks as well.
      m_notified = false;
      continue;
    }
    m_registrations.push_back(std::move(registration));
  }
  Rescan();
  return true;
}

// Must not run inside OnEvent, as unregistering would then wait for the very callback it is called
// from. OnEvent only posts, which keeps the two apart.
void SetupApiBackend::Stop() {
  auto unregisterFn = reinterpret_cast<UnregisterFn>(reinterpret_cast<void*>(
      ConfigManagerFunction("CM_Unregister_Notification")));
  // Unregistering waits for callbacks in progress: none runs after it.
  for (auto& registration : m_registrations)
    if (unregisterFn) unregisterFn(registration->handle);
  m_registrations.clear();
  // The old flag's last owner goes here, so looks still in the loop's queue find it expired. The
  // new flag serves a later Start.
  m_alive = std::make_shared<bool>(true);
}

void SetupApiBackend::Rescan() {
  Publish(GroupSerialInterfaces(ReadInterfaces()));
}

}  // namespace commmgr
