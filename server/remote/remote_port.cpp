/*
 * Splits a port in two: RemotePort lives on the loop, its Link on the gensio thread, and they talk
 * only by posting work to each other. The Link goes from down to connecting to up, and after a
 * loss waits a growing back-off before it tries again. Opening does not make the connection but
 * claims it: the line settings are sent, and queued bytes leave once the last setting is answered.
 * Received bytes are counted until the loop has delivered them, which is what pauses reading from
 * the network.
 */
#include "remote_port.h"

#include <gensio/gensio.h>
#include <gensio/gensio_os_funcs.h>
#include <gensio/sergensio.h>

#include <algorithm>
#include <deque>

namespace commmgr {
namespace {

// Bytes handed to the loop and not yet delivered: past this the network is
// not read, so a stalled client slows ser2net instead of growing memory.
constexpr size_t kMaxBytesInFlight = 64 * 1024;

// Splits into seconds and nanoseconds: 1500 ms becomes 1 s and 500000000 ns.
gensio_time Ms(int32_t ms) {
  return gensio_time{ms / 1000, (ms % 1000) * 1000000};
}

unsigned ParityWord(char parity) {
  switch (parity) {
    case 'e':
      return SERGENSIO_PARITY_EVEN;
    case 'o':
      return SERGENSIO_PARITY_ODD;
    case 'm':
      return SERGENSIO_PARITY_MARK;
    case 's':
      return SERGENSIO_PARITY_SPACE;
    default:
      return SERGENSIO_PARITY_NONE;
  }
}

unsigned FlowWord(FlowControl flow) {
  switch (flow) {
    case FlowControl::kRtsCts:
      return SERGENSIO_FLOWCONTROL_RTS_CTS;
    case FlowControl::kXonXoff:
      return SERGENSIO_FLOWCONTROL_XON_XOFF;
    default:
      return SERGENSIO_FLOWCONTROL_NONE;
  }
}

}  // namespace

// Takes the last two comma-separated fields: "telnet(rfc2217),tcp,rack3,3001" gives "rack3:3001".
// With fewer than two commas the string comes back unchanged; the test for position 0 keeps
// portComma - 1 from wrapping round.
std::string HostPortOf(const std::string& gensio) {
  const size_t portComma = gensio.rfind(',');
  if (portComma == std::string::npos || portComma == 0) return gensio;
  const size_t hostComma = gensio.rfind(',', portComma - 1);
  if (hostComma == std::string::npos) return gensio;
  return gensio.substr(hostComma + 1, portComma - hostComma - 1) + ":" +
         gensio.substr(portComma + 1);
}

// The gensio side of a port. Lives on the gensio thread; it keeps itself
// alive while a connection of its own is not yet closed, so gensio never
// calls back into freed memory.
struct RemotePort::Link : std::enable_shared_from_this<Link> {
  enum class State { kDown, kConnecting, kUp };
  // One timer serves all three waits, so starting one ends another; timerFor says which is
  // running.
  enum class Timer { kNone, kConnect, kLines, kBackoff };
  struct PendingWrite {
    uint64_t id;
    std::string bytes;
    // Bytes of this write that gensio has already accepted.
    size_t done;
  };

  Link(GensioThread* thread, ToLoop toLoop, std::shared_ptr<RemotePort*> self,
       RemotePortSettings settings)
      : thread(thread),
        toLoop(std::move(toLoop)),
        self(std::move(self)),
        s(std::move(settings)),
        backoffMs(s.backoffMinMs) {}

  GensioThread* thread;
  ToLoop toLoop;
  // A cell shared with the RemotePort, whose destructor sets it to null. It is read on the loop
  // only, where the port lives, so it needs no lock.
  std::shared_ptr<RemotePort*> self;
  RemotePortSettings s;
  gensio* io = nullptr;
  State state = State::kDown;
  gensio_timer* timer = nullptr;
  Timer timerFor = Timer::kNone;
  // Initialised from s, so it has to be declared after it.
  int32_t backoffMs;
  bool reportedDown = false;  // a failure was told since the last up
  bool stopped = false;
  bool openWanted = false;  // Open() waits for its answer
  // The line settings are in effect and queued bytes may leave.
  bool clientOpen = false;
  bool reading = true;
  RemoteLineSettings line;
  size_t bytesInFlight = 0;
  std::deque<PendingWrite> writes;
  int openIos = 0;  // connections not yet closed
  // A reference to itself, held while openIos is above zero.
  std::shared_ptr<Link> keep;

  // ---- to the loop
  void Tell(std::function<void(RemotePort*)> event) {
    // Captures the cell and not the link, which may be freed before the loop gets here. If the
    // port is gone by then, the event is dropped.
    toLoop([self = self, event = std::move(event)] {
      if (*self) event(*self);
    });
  }
  std::string Unreachable(const std::string& why) const {
    return "cannot reach " + s.hostPort + ": " + why;
  }
  // An empty failure means success. Clearing openWanted first makes this the only answer to that
  // Open.
  void Answer(const std::string& failure) {
    openWanted = false;
    Tell([failure](RemotePort* port) {
      if (port->m_callbacks.opened) port->m_callbacks.opened(failure);
    });
  }

  // ---- timers
  void StartTimer(Timer what, int32_t ms) {
    if (!timer) {
      timer = gensio_os_funcs_alloc_timer(thread->os(), TimerFired, this);
      if (!timer) return;
    }
    StopTimer();
    timerFor = what;
    gensio_time wait = Ms(ms);
    gensio_os_funcs_start_timer(thread->os(), timer, &wait);
  }
  void StopTimer() {
    if (timer && timerFor != Timer::kNone)
      gensio_os_funcs_stop_timer(thread->os(), timer);
    timerFor = Timer::kNone;
  }
  static void TimerFired(gensio_timer*, void* data) {
    Link* link = static_cast<Link*>(data);
    // Noted and cleared before acting, since OnTimer may start the timer again for another
    // purpose, as Lost does for the back-off.
    const Timer what = link->timerFor;
    link->timerFor = Timer::kNone;
    link->OnTimer(what);
  }
  void OnTimer(Timer what) {
    const std::string waited = std::to_string(s.connectTimeoutMs) + " ms";
    switch (what) {
      case Timer::kConnect:
        Lost("no answer within " + waited);
        break;
      case Timer::kLines:
        if (openWanted)
          Answer(Unreachable("line settings unanswered " + waited));
        break;
      case Timer::kBackoff:
        Connect();
        break;
      case Timer::kNone:
        break;
    }
  }

  // ---- connection
  void Connect() {
    // Start, the back-off timer and Open all lead here; the test keeps a second connection from
    // being made beside a live one.
    if (stopped || state != State::kDown) return;
    gensio* made = nullptr;
    int err = str_to_gensio(s.gensio.c_str(), thread->os(), Event, this, &made);
    if (err) {
      Lost(gensio_err_to_str(err));
      return;
    }
    io = made;
    // An old connection may still be closing when a new one is made, so they are counted: the
    // first takes the self-reference and the last to close drops it.
    if (openIos++ == 0) keep = shared_from_this();
    thread->AddLive();
    state = State::kConnecting;
    StartTimer(Timer::kConnect, s.connectTimeoutMs);
    err = gensio_open(io, OpenDone, this);
    if (err) Lost(gensio_err_to_str(err));
  }
  static void OpenDone(gensio* io, int err, void* data) {
    Link* link = static_cast<Link*>(data);
    // The result of an attempt that has already timed out or been replaced is ignored.
    if (io != link->io || link->state != State::kConnecting) return;
    if (err)
      link->Lost(gensio_err_to_str(err));
    else
      link->Connected();
  }
  void Connected() {
    StopTimer();
    state = State::kUp;
    backoffMs = s.backoffMinMs;
    reportedDown = false;
    // Bytes of the previous connection may still be on their way through the loop; they no longer
    // count against this one.
    bytesInFlight = 0;
    UpdateReading();
    Tell([](RemotePort* port) { port->OnPresence(true, ""); });
    if (openWanted) ApplyLines();
  }
  // The single way down, for failed attempts and broken connections alike. The io is closed first,
  // then waiting writes fail and a waiting Open is answered, and the loop hears of the loss after
  // that.
  void Lost(const std::string& why) {
    const bool wasUp = state == State::kUp;
    StopTimer();
    CloseIo();
    state = State::kDown;
    clientOpen = false;
    FailWrites();
    if (openWanted) Answer(Unreachable(why));
    // Only the first failure since the last connection is told, so repeated attempts at a dead
    // host do not report each time.
    if (wasUp || !reportedDown) {
      reportedDown = true;
      Tell([why](RemotePort* port) { port->OnPresence(false, why); });
    }
    if (stopped) return;
    StartTimer(Timer::kBackoff, backoffMs);
    // Doubles up to the limit: from 500 with a maximum of 3000 the waits are 500, 1000, 2000,
    // 3000, 3000. Connected sets it back to the minimum.
    backoffMs = std::min(s.backoffMaxMs, backoffMs * 2);
  }
  void CloseIo() {
    if (!io) return;
    gensio* closing = io;
    // Cleared before closing, so that late events of this connection fail the comparison with io
    // and are ignored.
    io = nullptr;
    gensio_set_read_callback_enable(closing, false);
    gensio_set_write_callback_enable(closing, false);
    // If the close cannot be started, no callback will follow, so CloseDone is run by hand to free
    // the io and keep the counts even.
    if (gensio_close(closing, CloseDone, this) != 0) CloseDone(closing, this);
  }
  static void CloseDone(gensio* io, void* data) {
    Link* link = static_cast<Link*>(data);
    gensio_free(io);
    link->thread->DropLive();
    // Has to stay the last use of link.
    if (--link->openIos == 0) link->keep.reset();  // may free the link
  }

  // ---- line settings through RFC 2217
  void ApplyLines() {
    sergensio* serial = gensio_to_sergensio(io);
    if (!serial) {  // a plain stream: nothing to set
      clientOpen = true;
      Answer("");
      return;
    }
    // Sent in order; ser2net answers in order, so the rate's answer, sent
    // last, comes when all of them are in effect.
    sergensio_datasize(serial, line.dataBits, nullptr, nullptr);
    sergensio_parity(serial, ParityWord(line.parity), nullptr, nullptr);
    sergensio_stopbits(serial, line.stopBits, nullptr, nullptr);
    sergensio_flowcontrol(serial, FlowWord(line.flow), nullptr, nullptr);
    // The answer may come after the link is gone, so the request carries a weak reference on the
    // heap. RateDone deletes it, or the branch below when the request was not sent.
    auto* weak = new std::weak_ptr<Link>(shared_from_this());
    if (sergensio_baud(serial, line.rate, RateDone, weak) != 0) {
      delete weak;
      Answer(Unreachable("cannot send the line settings"));
      return;
    }
    StartTimer(Timer::kLines, s.connectTimeoutMs);
  }
  static void RateDone(sergensio*, int err, unsigned, void* data) {
    auto* weak = static_cast<std::weak_ptr<Link>*>(data);
    std::shared_ptr<Link> link = weak->lock();
    delete weak;
    // Without the lines timer running nobody waits for this answer: it timed out, was released or
    // the connection was lost.
    if (!link || link->timerFor != Timer::kLines) return;
    link->StopTimer();
    if (!link->openWanted) return;
    if (err) {
      link->Answer(link->Unreachable(gensio_err_to_str(err)));
      link->FailWrites();
      return;
    }
    link->clientOpen = true;
    link->Answer("");
    link->Flush();
  }

  // ---- data
  static int Event(gensio* io, void* data, int event, int err,
                   unsigned char* buf, gensiods* buflen, const char* const*) {
    Link* link = static_cast<Link*>(data);
    if (io != link->io) return 0;  // a connection being closed
    switch (event) {
      case GENSIO_EVENT_READ:
        if (err) {
          link->Lost(gensio_err_to_str(err));
          return 0;
        }
        // Leaving buflen as it is tells gensio that all bytes were consumed.
        link->Received(reinterpret_cast<const char*>(buf), *buflen);
        return 0;
      case GENSIO_EVENT_WRITE_READY:
        link->Flush();
        return 0;
      default:
        return GE_NOTSUP;
    }
  }
  void Received(const char* data, size_t length) {
    // Like a tty nobody has open: what the port says meanwhile is dropped.
    // From Open on it is delivered, also while the line settings are on
    // their way (the client has the port already).
    if (!(clientOpen || openWanted) || length == 0) return;
    // Counted here and given back after delivery. At 65536 bytes reading stops; once 4096 of them
    // are delivered, 61440 remain and it resumes.
    bytesInFlight += length;
    UpdateReading();
    std::weak_ptr<Link> weak = shared_from_this();
    GensioThread* gensio = thread;
    Tell([bytes = std::string(data, length), weak, gensio](RemotePort* port) {
      if (port->m_callbacks.data)
        port->m_callbacks.data(bytes.data(), bytes.size());
      const size_t taken = bytes.size();
      // The counter belongs to the gensio thread, so the credit is posted back instead of being
      // subtracted on the loop.
      gensio->Post([weak, taken] {
        if (auto link = weak.lock()) {
          // The count may have been reset by a reconnect; min keeps the unsigned value from
          // wrapping below zero.
          link->bytesInFlight -= std::min(taken, link->bytesInFlight);
          link->UpdateReading();
        }
      });
    });
  }
  void UpdateReading() {
    // Reading needs both the client's consent and room under the limit. Before the connection is
    // up nothing is set; Connected calls this again.
    if (io && state == State::kUp)
      gensio_set_read_callback_enable(
          io, reading && bytesInFlight < kMaxBytesInFlight);
  }
  void Write(uint64_t id, std::string bytes) {
    // While the line settings are on their way the bytes wait: they go out
    // after them, at the new rate.
    if (state != State::kUp || !(clientOpen || openWanted)) {
      // The loop may have queued this before it heard of the loss, so the write is reported as
      // failed and its sender's count still goes down.
      Tell([id](RemotePort* port) { port->OnWritten(id, false); });
      return;
    }
    writes.push_back({id, std::move(bytes), 0});
    // With older writes queued, the write callback or the answer to the line settings sends this
    // one in its turn.
    if (writes.size() == 1) Flush();
  }
  void Flush() {
    while (io && clientOpen && !writes.empty()) {
      PendingWrite& front = writes.front();
      gensiods count = 0;
      const int err = gensio_write(io, &count, front.bytes.data() + front.done,
                                   front.bytes.size() - front.done, nullptr);
      if (err) {
        // Lost empties the queue, so front must not be used after it.
        Lost(gensio_err_to_str(err));
        return;
      }
      front.done += count;
      // Partly taken: if gensio accepts 600 of 1000 bytes, done is 600 and the next write-ready
      // event goes on from there with the other 400.
      if (front.done < front.bytes.size()) break;
      const uint64_t id = front.id;
      writes.pop_front();
      Tell([id](RemotePort* port) { port->OnWritten(id, true); });
    }
    // Only while something can go out: an idle write callback would spin.
    if (io) gensio_set_write_callback_enable(io, clientOpen && !writes.empty());
  }
  void FailWrites() {
    for (const PendingWrite& write : writes) {
      const uint64_t id = write.id;
      Tell([id](RemotePort* port) { port->OnWritten(id, false); });
    }
    writes.clear();
  }

  // ---- from the loop
  void Open(const RemoteLineSettings& wanted) {
    line = wanted;
    openWanted = true;
    // Also on a connection already in use: a change of settings holds back queued bytes until the
    // new rate is confirmed.
    clientOpen = false;
    if (state == State::kUp) {
      ApplyLines();
    } else if (state == State::kDown) {
      StopTimer();
      Connect();
    }  // connecting: answered when it is done
  }
  void Release() {
    // Gives up the claim but leaves the connection up for the next Open.
    openWanted = false;
    if (timerFor == Timer::kLines) StopTimer();
    // Bytes that waited for line settings which never came: failed, not
    // dropped. Once open, what was written still goes out (like a tty's
    // output while it closes).
    if (!clientOpen) FailWrites();
  }
  void SetReading(bool on) {
    reading = on;
    UpdateReading();
  }
  void Stop() {
    // Stays set, so neither a posted Connect nor a failure can bring the link up again.
    stopped = true;
    StopTimer();
    if (timer) gensio_os_funcs_free_timer(thread->os(), timer);
    timer = nullptr;
    // Dropped without a report, because the RemotePort that would count them is already destroyed.
    writes.clear();
    openWanted = false;
    CloseIo();
    state = State::kDown;
  }
};

RemotePort::RemotePort(GensioThread* gensio, ToLoop toLoop,
                       RemotePortSettings settings, Callbacks callbacks)
    : m_gensio(gensio),
      m_toLoop(toLoop),
      m_settings(std::move(settings)),
      m_callbacks(std::move(callbacks)),
      m_self(std::make_shared<RemotePort*>(this)) {
  m_link = std::make_shared<Link>(gensio, m_toLoop, m_self, m_settings);
}

// Events still queued on the loop find the null and do nothing. The posted work holds its own
// reference to the link, so the connection can be closed after this object is gone.
RemotePort::~RemotePort() {
  *m_self = nullptr;
  m_gensio->Post([link = m_link] { link->Stop(); });
}

void RemotePort::Start() {
  m_gensio->Post([link = m_link] { link->Connect(); });
}

void RemotePort::Open(const RemoteLineSettings& line) {
  m_gensio->Post([link = m_link, line] { link->Open(line); });
}

void RemotePort::Release() {
  m_gensio->Post([link = m_link] { link->Release(); });
}

// Returns at once with an id, counted up per port; OnWritten later reports that id with true once
// gensio has taken all the bytes, or false.
uint64_t RemotePort::Write(std::string bytes) {
  const uint64_t id = m_nextWrite++;
  ++m_pendingWrites;
  m_gensio->Post([link = m_link, id, bytes = std::move(bytes)]() mutable {
    link->Write(id, std::move(bytes));
  });
  return id;
}

void RemotePort::SetReading(bool on) {
  m_gensio->Post([link = m_link, on] { link->SetReading(on); });
}

void RemotePort::OnPresence(bool up, const std::string& why) {
  // Set before the callback, which may ask up() while it builds the new observation.
  m_up = up;
  if (m_callbacks.presence) m_callbacks.presence(up, why);
}

void RemotePort::OnWritten(uint64_t id, bool ok) {
  if (m_pendingWrites > 0) --m_pendingWrites;
  if (m_callbacks.written) m_callbacks.written(id, ok);
}

}  // namespace commmgr
