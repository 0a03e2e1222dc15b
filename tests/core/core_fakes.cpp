/*
 * Stands in for the server link and the serial ports so that tests can run without either. The
 * fakes record what they are given in state objects that a test can inspect, and the same objects
 * steer them: a blocked link, a write error, limited room or a prepared open failure. Opens finish
 * at once, or wait in a queue until FinishNext is called when slow is set.
 */
#include "core_fakes.h"

#include <algorithm>

#include "protocol/data_node.h"
#include "protocol/wire_words.h"

namespace commmgr {
namespace coretest {

std::vector<std::string> LinkState::Texts() const {
  std::vector<std::string> texts;
  for (const SentFrame& frame : sent)
    if (frame.command == COMMAND_TYPE_CONTROL) texts.push_back(frame.text);
  return texts;
}

ClientLink::SendStatus FakeLink::Send(const char* message, size_t length,
                                      std::string*) {
  // A blocked send leaves no record, so the sent list holds accepted frames only.
  if (m_state->blocked) return SendStatus::kBlocked;
  S_DATA_NODE header;
  ReadHeader(message, header);
  // The header is decoded into port and command, and the text is what follows it. The length must
  // therefore be at least FRAME_HEADER_SIZE.
  m_state->sent.push_back(SentFrame{
      header.lPort, header.lCommandType,
      std::string(message + FRAME_HEADER_SIZE, length - FRAME_HEADER_SIZE)});
  return SendStatus::kSent;
}

int64_t FakePort::Write(const char* data, size_t length, std::string* error) {
  if (!m_state->writeError.empty()) {
    *error = m_state->writeError;
    return -1;
  }
  // With room for 5 bytes, a write of 8 takes 5 and returns 5; the next one returns 0, which is a
  // full port and not an error.
  const size_t taken = std::min(length, m_state->room);
  m_state->room -= taken;
  m_state->written.append(data, taken);
  return static_cast<int64_t>(taken);
}

std::unique_ptr<PortIo> FakeOpener::Open(const std::string& path,
                                         const LineSettings& settings,
                                         PortOpenFailure* failure) {
  // Recorded before the failure lookup, so failed attempts count too.
  bauds.push_back(settings.baud);
  auto found = failures.find(path);
  if (found != failures.end()) {
    *failure = found->second;
    return nullptr;
  }
  auto state = std::make_shared<PortState>();
  m_ports[path] = state;
  return std::make_unique<FakePort>(path, state);
}

void FakeOpener::OpenAsync(const std::string& path,
                           const LineSettings& settings, OpenDone done) {
  if (!slow) return PortOpener::OpenAsync(path, settings, std::move(done));
  m_waiting.push_back(Waiting{path, settings, std::move(done)});
}

void FakeOpener::FinishNext(const PortOpenFailure& failure) {
  // Needs at least one waiting open. The entry is taken off the queue before its callback runs, so
  // the callback can start another open.
  Waiting next = std::move(m_waiting.front());
  m_waiting.pop_front();
  if (failure.error != PortOpenError::kNone) {
    next.done(nullptr, failure);
    return;
  }
  PortOpenFailure why;
  // Even without a failure passed in, a failure prepared for this path still applies.
  std::unique_ptr<PortIo> port = Open(next.path, next.settings, &why);
  next.done(std::move(port), why);
}

Observation Devices(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& seen) {
  Observation observation;
  for (const auto& device : seen)
    for (size_t i = 0; i < device.second.size(); ++i)
      AddToObservation(
          observation, device.first, device.first + " Modem",
          ObservedInterface{device.first + "-if0" + std::to_string(i),
                            device.second[i], "0" + std::to_string(i)});
  return observation;
}

}  // namespace coretest
}  // namespace commmgr
