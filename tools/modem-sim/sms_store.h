// The short messages a simulated SIM holds, and their two forms on the AT
// interface: PDU (an SMS-DELIVER in hex, as AT+CMGF=0 shows it) and text
// (AT+CMGF=1).
#pragma once

#include <string>
#include <vector>

namespace modemsim {

struct StoredSms {
  int index = 0;
  bool read = true;           // "REC READ" (stat 1) or "REC UNREAD" (0)
  std::string sender;         // international, "+" and digits
  std::string serviceCentre;  // the same
  std::string stamp;          // "yy/MM/dd,hh:mm:ss" in UTC
  std::string text;           // printable ASCII
};

// The messages every simulated SIM starts with.
std::vector<StoredSms> InitialMessages();

// The message's TPDU as hex with the service-centre address in front, and
// the TPDU's length in octets (what +CMGR/+CMGL report).
std::string DeliverPdu(const StoredSms& sms, int* tpduLength);

// GSM 7-bit default alphabet, packed: characters outside the shared ASCII
// range become '?'.
std::string PackSeptets(const std::string& text);

// "REC READ" / "REC UNREAD" and the numeric stat of PDU mode.
const char* StatText(const StoredSms& sms);
int StatNumber(const StoredSms& sms);

}  // namespace modemsim
