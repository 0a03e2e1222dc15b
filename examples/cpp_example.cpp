// cpp_example.cpp - QERNSMgr.hpp in one page.
//
// Usage: qernsmgr-cpp-example LOG_DIR [PORT [COMMAND]]
// Lists the ports; opens PORT (default: the first one listed), sends
// COMMAND (default "ATI"), prints the answer's lines and its final result.
#include <QERNSMgr.hpp>
#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " LOG_DIR [PORT [COMMAND]]\n";
    return 2;
  }
  try {
    qernsmgr::Session session(argv[1]);  // QERNMGR_Init ... QERNMGR_Release
    session.OnDeviceState([](int32_t state) {  // on a library thread
      std::cout << "device state: " << QERNMGR_ResultText(state) << std::endl;
    });
    int32_t port = -1;
    for (const qernsmgr::PortInfo& info : session.Ports()) {
      std::cout << "port " << info.port << ": " << info.path << " ("
                << info.device << ")\n";
      if (port < 0) port = info.port;
    }
    if (argc > 2) port = std::atoi(argv[2]);
    if (port < 0) {
      std::cout << "no port to use\n";
      return 1;
    }
    if (std::error_code error = session.Open(port)) {
      std::cout << "open port " << port << ": " << error.message() << "\n";
      return 1;
    }
    const qernsmgr::CommandResult answer =
        session.Command(port, argc > 3 ? argv[3] : "ATI");
    for (const std::string& line : answer.lines) std::cout << line << "\n";
    std::cout << (answer.error ? answer.error.message() : answer.final) << "\n";
    session.Close(port);
    return answer.Ok() ? 0 : 1;
  } catch (const std::system_error& error) {
    std::cout << error.what() << "\n";
    return 1;
  }
}
