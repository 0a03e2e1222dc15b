// A second library client in its own process (the library has one port
// manager per process). Reads commands from stdin, one per line, and
// prints each result code on its own line:
//   init LOGDIR | state PORT | open PORT | close PORT | write PORT TEXT |
//   release | quit | writeloop PORT (writes "AT" until the process ends,
//   printing nothing: for killing a client in the middle of writing)
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "QERNSMgr.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    int32_t port = -1;
    int32_t result = -9999;
    if (command == "init") {
      std::string dir;
      words >> dir;
      result = QERNMGR_Init(dir.c_str());
    } else if (command == "state") {
      words >> port;
      result = QERNMGR_GetPortState(port);
    } else if (command == "open") {
      words >> port;
      result = QERNMGR_Open(port);
    } else if (command == "close") {
      words >> port;
      result = QERNMGR_Close(port);
    } else if (command == "write") {
      std::string text;
      words >> port >> text;
      text += "\r";
      result = QERNMGR_Write(port, text.data(),
                             static_cast<int32_t>(text.size()), 0, nullptr);
    } else if (command == "writeloop") {
      words >> port;
      for (;;) QERNMGR_Write(port, "AT\r", 3, 0, nullptr);
    } else if (command == "release") {
      result = QERNMGR_Release();
    } else if (command == "quit") {
      return 0;
    }
    std::cout << result << std::endl;
  }
  return 0;
}
