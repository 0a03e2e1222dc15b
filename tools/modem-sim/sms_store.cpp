/*
 * Builds the starting message of a simulated SIM and encodes messages as the hex string of PDU
 * mode. DeliverPdu assembles raw octets first, using the semi-octet helpers for numbers and the
 * time stamp and PackSeptets for the text, and turns them into hex only at the end, so lengths are
 * counted in octets rather than hex digits. Nothing is kept between calls.
 */
#include "sms_store.h"

#include <cstdio>

namespace modemsim {
namespace {

// Characters whose GSM 7-bit code equals their ASCII code.
bool SameInGsm(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
      (c >= '0' && c <= '9'))
    return true;
  // '$', '@' and '_' are left out because GSM gives them other codes than ASCII.
  static const char kShared[] = " !\"#%&'()*+,-./:;<=>?";
  for (const char* p = kShared; *p; ++p)
    if (*p == c) return true;
  return false;
}

std::string Hex(const std::string& octets) {
  std::string out;
  char pair[3];
  // The unsigned type matters: a negative char such as 0x91 would be sign-extended and print as
  // FFFFFF91, cut to "FF" by the buffer.
  for (unsigned char c : octets) {
    std::snprintf(pair, sizeof(pair), "%02X", c);
    out += pair;
  }
  return out;
}

// Digits as swapped semi-octets, padded with F.
std::string SemiOctets(const std::string& digits) {
  std::string out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    int low = digits[i] - '0';
    int high = i + 1 < digits.size() ? digits[i + 1] - '0' : 0xF;
    out += static_cast<char>(high << 4 | low);
  }
  return out;
}

std::string DigitsOf(const std::string& number) {
  std::string digits;
  for (char c : number)
    if (c >= '0' && c <= '9') digits += c;
  return digits;
}

constexpr char kInternational = '\x91';

// The time stamp "yy/MM/dd,hh:mm:ss" as seven semi-octet pairs, UTC.
std::string TimeStamp(const std::string& stamp) {
  std::string digits = DigitsOf(stamp) + "00";  // the zone: +00
  return SemiOctets(digits);
}

}  // namespace

std::vector<StoredSms> InitialMessages() {
  StoredSms first;
  first.index = 1;
  first.read = false;
  first.sender = "+15551234567";
  first.serviceCentre = "+15550000000";
  first.stamp = "26/12/24,10:30:00";
  first.text = "Hello from the simulator";
  return {first};
}

// Each septet goes in above the bits still waiting, and full octets leave from the bottom. "He"
// (0x48, 0x65) gives 0x32C8 in 14 bits, so C8 goes out first and the remaining six bits follow as
// 32. Eight characters fill seven octets exactly, with no final partial one.
std::string PackSeptets(const std::string& text) {
  std::string out;
  unsigned bits = 0, count = 0;
  for (char c : text) {
    unsigned septet = SameInGsm(c) ? static_cast<unsigned char>(c) : '?';
    bits |= septet << count;
    count += 7;
    while (count >= 8) {
      out += static_cast<char>(bits & 0xFF);
      bits >>= 8;
      count -= 8;
    }
  }
  if (count > 0) out += static_cast<char>(bits & 0xFF);
  return out;
}

std::string DeliverPdu(const StoredSms& sms, int* tpduLength) {
  const std::string centre = SemiOctets(DigitsOf(sms.serviceCentre));
  std::string smsc;
  // Counts the type octet as well as the number: 11 digits make 6 octets, so the length is 7.
  smsc += static_cast<char>(centre.size() + 1);
  smsc += kInternational;
  smsc += centre;
  const std::string senderDigits = DigitsOf(sms.sender);
  std::string tpdu;
  tpdu += '\x04';  // SMS-DELIVER, no more messages waiting
  // Unlike the service centre's length, this one counts digits without the F padding: 11, not 6.
  tpdu += static_cast<char>(senderDigits.size());
  tpdu += kInternational;
  tpdu += SemiOctets(senderDigits);
  tpdu += '\x00';  // protocol identifier: plain SMS
  tpdu += '\x00';  // data coding: GSM 7-bit default alphabet
  tpdu += TimeStamp(sms.stamp);
  tpdu += static_cast<char>(sms.text.size());  // length in septets
  tpdu += PackSeptets(sms.text);
  *tpduLength = static_cast<int>(tpdu.size());
  return Hex(smsc) + Hex(tpdu);
}

const char* StatText(const StoredSms& sms) {
  return sms.read ? "REC READ" : "REC UNREAD";
}

int StatNumber(const StoredSms& sms) { return sms.read ? 1 : 0; }

}  // namespace modemsim
