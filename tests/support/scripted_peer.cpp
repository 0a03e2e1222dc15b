/*
 * Converts between frames and the raw messages of one client connection, using the Receive and
 * Send that each platform supplies. Outgoing, a header is filled in and the payload appended, and
 * both leave as one message. Incoming, one message is split into frames and the first is handed
 * back. No state is kept between calls.
 */
#include "scripted_peer.h"

#include <algorithm>

namespace qern_test {

std::string BuildFrame(int32_t lPort, int32_t lCommandType, int32_t lDataType,
                       const std::string& payload, double dTimeStamp,
                       int32_t lMilliseconds) {
  S_DATA_NODE node;
  node.lPort = lPort;
  node.lCommandType = lCommandType;
  node.lDataType = lDataType;
  node.lSize = static_cast<int32_t>(payload.size());
  node.dTimeStamp = dTimeStamp;
  node.lMilliseconds = lMilliseconds;
  std::string bytes(FRAME_HEADER_SIZE, '\0');
  WriteHeader(node, &bytes[0]);
  return bytes + payload;
}

std::vector<ReceivedFrame> DecodeFrames(const std::string& message) {
  std::vector<ReceivedFrame> frames;
  size_t pos = 0;
  // pos never passes the end of the message, so this unsigned subtraction cannot wrap.
  while (message.size() - pos >= static_cast<size_t>(FRAME_HEADER_SIZE)) {
    ReceivedFrame frame;
    ReadHeader(message.data() + pos, frame.header);
    frame.header.pPayload = nullptr;
    pos += FRAME_HEADER_SIZE;
    // A negative lSize counts as 0; cast directly, it would become a huge length.
    size_t size =
        frame.header.lSize < 0 ? 0 : static_cast<size_t>(frame.header.lSize);
    size_t take = std::min(size, message.size() - pos);
    frame.payload = message.substr(pos, take);
    pos += take;
    frames.push_back(frame);
    // A cut or empty payload ends the decoding, but its frame is already in the result.
    if (take < size || size == 0) break;
  }
  return frames;
}

std::optional<ReceivedFrame> PeerClient::ReceiveFrame(int timeoutMs) {
  std::optional<std::string> message = Receive(timeoutMs);
  if (!message) return std::nullopt;
  std::vector<ReceivedFrame> frames = DecodeFrames(*message);
  if (frames.empty()) return std::nullopt;
  // Further frames of the same message are discarded; Receive with DecodeFrames shows them all.
  return frames.front();
}

bool PeerClient::SendFrame(int32_t lPort, int32_t lCommandType,
                           int32_t lDataType, const std::string& payload,
                           double dTimeStamp) {
  return Send(BuildFrame(lPort, lCommandType, lDataType, payload, dTimeStamp));
}

}  // namespace qern_test
