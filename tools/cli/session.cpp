#include "session.h"

#include <QERNSMgr.h>

#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace qerncli {

void EventQueue::Push(Event event) {
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_events.push_back(std::move(event));
  }
  m_ready.notify_one();
}

void EventQueue::PushFront(std::deque<Event> events) {
  if (events.empty()) return;
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_events.insert(m_events.begin(), std::make_move_iterator(events.begin()),
                    std::make_move_iterator(events.end()));
  }
  m_ready.notify_one();
}

bool EventQueue::Pop(Event* event, int timeoutMs) {
  std::unique_lock<std::mutex> hold(m_mutex);
  if (!m_ready.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                        [this] { return !m_events.empty(); }))
    return false;
  *event = std::move(m_events.front());
  m_events.pop_front();
  return true;
}

EventQueue& Events() {
  static EventQueue queue;
  return queue;
}

namespace {

// Data callbacks are not told their port, so each watched port gets its own
// function: slot N's function reports the port stored in slot N.
std::array<std::atomic<int32_t>, kMaxWatchedPorts> g_slotPort;

template <size_t N>
void QERNMGR_CALL OnPortData(const char* data, int32_t length) {
  Event event;
  event.kind = Event::Kind::kData;
  event.port = g_slotPort[N].load();
  event.when = std::chrono::system_clock::now();
  if (data && length > 0) event.bytes.assign(data, static_cast<size_t>(length));
  Events().Push(std::move(event));
}

template <size_t... N>
constexpr std::array<PFN_COMMDATAREAD, sizeof...(N)> MakeDataCallbacks(
    std::index_sequence<N...>) {
  return {{&OnPortData<N>...}};
}

constexpr std::array<PFN_COMMDATAREAD, kMaxWatchedPorts> kDataCallbacks =
    MakeDataCallbacks(std::make_index_sequence<kMaxWatchedPorts>{});

void QERNMGR_CALL OnDeviceState(int32_t state) {
  Event event;
  event.kind = Event::Kind::kDeviceState;
  event.state = state;
  event.when = std::chrono::system_clock::now();
  Events().Push(std::move(event));
}

}  // namespace

std::string UseWord(int32_t use) {
  if (use == kPortFree) return "free";
  if (use == kPortOpen) return "open";
  if (use == kPortBusy) return "busy";
  return "state " + std::to_string(use);
}

const PortRow* PortList::Find(int32_t port) const {
  for (const PortRow& row : rows)
    if (row.port == port) return &row;
  return nullptr;
}

int32_t EnumeratePorts(PortList* list) {
  // 286,980 bytes: on the heap.
  auto info = std::make_unique<QERN_PORT_INFO>();
  int32_t result = QERNMGR_EnumeratePortInfo(info.get());
  *list = PortList();
  if (result != QERNMGR_SUCCESS) return result;
  list->entryCount = info->lEntryCount;
  int32_t entries = info->lEntryCount;
  if (entries > QERN_PORT_MAX_ENTRIES) entries = QERN_PORT_MAX_ENTRIES;
  for (int32_t i = 0; i < entries; ++i) {
    const QERN_PORT_ENTRY& entry = info->entries[i];
    const DetailText device =
        SplitDetails(entry.szEntryText, sizeof(entry.szEntryText));
    if (i == 0) list->cut = ParseListCut(device);
    ++list->entriesShown;
    int32_t items = entry.lItemCount;
    if (items > QERN_PORT_MAX_ITEMS) {
      list->itemsNotShown += items - QERN_PORT_MAX_ITEMS;
      items = QERN_PORT_MAX_ITEMS;
    }
    for (int32_t j = 0; j < items; ++j) {
      const QERN_PORT_ITEM& item = entry.items[j];
      const PortDetails details =
          ParsePortDetails(item.szItemText, sizeof(item.szItemText));
      PortRow row;
      row.device = device.text;
      row.port = item.lValue1;
      row.path = details.path;
      row.use = item.lValue2;
      row.interfaceNumber = details.interfaceNumber;
      row.holderPid = details.holderPid;
      row.holderName = details.holderName;
      list->rows.push_back(std::move(row));
    }
  }
  return result;
}

Session::~Session() {
  if (!m_bStarted) return;
  for (int32_t port : m_slots)
    if (port >= 0) Unwatch(port);
  QERNMGR_UnRegisterDeviceStateProcessCallback(&OnDeviceState);
  QERNMGR_Release();
}

int32_t Session::Start(const std::string& logDir) {
  int32_t result = QERNMGR_Init(logDir.c_str());
  if (result != QERNMGR_SUCCESS) return result;
  m_bStarted = true;
  return QERNMGR_RegisterDeviceStateProcessCallback(&OnDeviceState);
}

bool Session::Watch(int32_t port) {
  int free = -1;
  for (size_t slot = 0; slot < kMaxWatchedPorts; ++slot) {
    if (m_slots[slot] == port) return true;
    if (m_slots[slot] < 0 && free < 0) free = static_cast<int>(slot);
  }
  if (free < 0) return false;
  // The port is stored before the callback can run for it.
  g_slotPort[free].store(port);
  if (QERNMGR_RegisterCommDataReadCallback(kDataCallbacks[free], port) !=
      QERNMGR_SUCCESS)
    return false;
  m_slots[free] = port;
  return true;
}

void Session::Unwatch(int32_t port) {
  for (size_t slot = 0; slot < kMaxWatchedPorts; ++slot) {
    if (m_slots[slot] != port) continue;
    // Returns once no callback of the table runs: the slot is then free.
    QERNMGR_UnRegisterCommDataReadCallback(kDataCallbacks[slot], port);
    m_slots[slot] = -1;
  }
}

ServerState Session::ProbeOnce(PortList* list) {
  int32_t result = EnumeratePorts(list);
  if (result == QERNMGR_ERR_TIMEOUT) return ServerState::kTimeout;
  if (result == QERNMGR_ERR_FAILED) return ServerState::kListFailed;
  if (result != QERNMGR_SUCCESS) return ServerState::kDown;
  if (!list->rows.empty() || list->entryCount != 0) return ServerState::kUp;
  // An empty list is also what the library reports when it cannot reach
  // the server. A state request tells the two apart: a server answers for
  // a port it does not have, while an unsent request gives "unavailable".
  int32_t state = QERNMGR_GetPortState(0);
  if (state == QERNMGR_PORT_UNAVAILABLE) return ServerState::kDown;
  if (state == QERNMGR_PORT_STATE_TIMEOUT) return ServerState::kTimeout;
  return ServerState::kUp;
}

ServerState Session::Probe(PortList* list, int waitMs) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    ServerState state = ProbeOnce(list);
    if (state != ServerState::kDown ||
        std::chrono::steady_clock::now() >= deadline)
      return state;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace qerncli
