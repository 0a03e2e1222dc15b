# qernsmgr.exe and the example under the emulator: the help, and "no
# server" (exit 3) while no comm-manager serves the pipe (tests never serve
# the real pipe name).
function(run_program program expected_code expected_text)
  execute_process(COMMAND ${EMULATOR} ${program} ${ARGN}
    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err
    TIMEOUT 60)
  if(NOT code EQUAL expected_code)
    message(FATAL_ERROR "${program} ${ARGN}: exit ${code}, expected "
      "${expected_code}\n${out}${err}")
  endif()
  string(FIND "${out}${err}" "${expected_text}" at)
  if(at LESS 0)
    message(FATAL_ERROR "${program} ${ARGN}: no \"${expected_text}\" in\n"
      "${out}${err}")
  endif()
endfunction()
macro(run_cli)
  run_program(${PROGRAM} ${ARGN})
endmacro()

# A private log directory; Wine reaches the host's / as drive Z:.
string(RANDOM LENGTH 12 tag)
set(log_dir "/tmp/qernsmgr-cli-${tag}")
file(MAKE_DIRECTORY "${log_dir}")
set(win_log_dir "Z:${log_dir}")

run_cli(0 "Exit status:" --help)
run_cli(0 "TALVEN VESK QERNSMGR_COMMMGR PIPE NAME" --help)
run_cli(0 "qernsmgr ${VERSION}" --version)
run_cli(64 "see qernsmgr state --help" state x)
# The Windows help speaks of the pipe, never of the Linux runtime directory.
foreach(topic "" list state send probe monitor term)
  execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${topic} --help
    OUTPUT_VARIABLE help ERROR_VARIABLE ignored TIMEOUT 60)
  string(FIND "${help}" "/run" at)
  string(FIND "${help}" "RUNTIME_DIR" env_at)
  if(at GREATER_EQUAL 0 OR env_at GREATER_EQUAL 0)
    message(FATAL_ERROR "qernsmgr ${topic} --help speaks of Linux:\n${help}")
  endif()
endforeach()
run_cli(0 "Usage: qernsmgr send" send --help)
run_cli(64 "not a port number" state x)
run_cli(3 "no server" --log-dir "${win_log_dir}" list)
run_cli(3 "tried \\\\.\\pipe\\TALVEN VESK QERNSMGR_COMMMGR PIPE NAME: "
  --log-dir "${win_log_dir}" list)
run_cli(3 "no server" --log-dir "${win_log_dir}" send 2 ATI)
run_program(${EXAMPLE} 1 "no port to use" "${win_log_dir}")
if(NOT EXISTS "${log_dir}/QERNSMgr.log")
  message(FATAL_ERROR "no QERNSMgr.log in ${log_dir}")
endif()
file(REMOVE_RECURSE "${log_dir}")
