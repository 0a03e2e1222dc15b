# The simulator's sources, also built for the build machine by the Windows
# server's tests (tests/win32_server), which run it beside Wine.
set(QERN_MODEM_SIM_SOURCES
  main.cpp
  at_modem.cpp
  sms_store.cpp
  sim_device.cpp
  sim_options.cpp)
