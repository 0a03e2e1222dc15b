/*
 * Turns a result code into one line for messages, in the form "NAME (code): text", without keeping
 * any state.
 */
#include "results.h"

#include <QERNSMgr.h>

namespace qerncli {

std::string ResultText(int32_t code) {
  const char* name = nullptr;
  const char* text = nullptr;
  switch (code) {
    case QERNMGR_SUCCESS:
      name = "QERNMGR_SUCCESS", text = "success";
      break;
    case QERNMGR_ERR_PARAM:
      name = "QERNMGR_ERR_PARAM", text = "invalid argument";
      break;
    case QERNMGR_ERR_FAILED:
      name = "QERNMGR_ERR_FAILED",
      text = "failed: the server refused or its answer was missing";
      break;
    case QERNMGR_ERR_NOT_INIT:
      name = "QERNMGR_ERR_NOT_INIT", text = "the library is not initialised";
      break;
    case QERNMGR_ERR_NO_MEMORY:
      name = "QERNMGR_ERR_NO_MEMORY", text = "out of memory";
      break;
    case QERNMGR_ERR_TIMEOUT:
      name = "QERNMGR_ERR_TIMEOUT", text = "no answer from the server in time";
      break;
    case QERNMGR_ERR_TABLE_FULL:
      name = "QERNMGR_ERR_TABLE_FULL", text = "callback table full";
      break;
    case QERNMGR_ERR_BAD_FRAME:
      name = "QERNMGR_ERR_BAD_FRAME", text = "invalid frame received";
      break;
    case QERNMGR_ERR_BAD_PORT:
      name = "QERNMGR_ERR_BAD_PORT", text = "port number outside 0..255";
      break;
    case QERNMGR_PORT_FREE:
      name = "QERNMGR_PORT_FREE", text = "the port is free";
      break;
    case QERNMGR_PORT_NOT_FOUND:
      name = "QERNMGR_PORT_NOT_FOUND", text = "the server knows no such port";
      break;
    case QERNMGR_PORT_UNAVAILABLE:
      name = "QERNMGR_PORT_UNAVAILABLE",
      text = "the port is in use or cannot be asked";
      break;
    case QERNMGR_PORT_STATE_TIMEOUT:
      name = "QERNMGR_PORT_STATE_TIMEOUT",
      text = "no state answer for the port in time";
      break;
    // This code has no named constant here, so the number serves as its name. Case labels must
    // differ, so none of the constants above may have the value -1.
    case -1:
      name = "-1",
      text =
          "the request could not be built, or the write was not sent or "
          "was refused by the server";
      break;
    default:
      // Returning here keeps the null name and text from reaching the code below; a code of 42
      // gives "unknown result code 42".
      return "unknown result code " + std::to_string(code);
  }
  // Each case that breaks out of the switch has set both pointers. A new case must do so too,
  // because building a std::string from a null pointer is undefined.
  std::string out = name;
  // Skipped for -1, whose line would otherwise begin "-1 (-1)".
  if (code != -1) out += " (" + std::to_string(code) + ")";
  return out + ": " + text;
}

}  // namespace qerncli
