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
run_cli(0 "Usage: qernsmgr send" send --help)
run_cli(64 "not a port number" state x)
run_cli(3 "no server" --log-dir "${win_log_dir}" list)
run_cli(3 "no server" --log-dir "${win_log_dir}" send 2 ATI)
run_program(${EXAMPLE} 1 "no port to use" "${win_log_dir}")
if(NOT EXISTS "${log_dir}/QERNSMgr.log")
  message(FATAL_ERROR "no QERNSMgr.log in ${log_dir}")
endif()
file(REMOVE_RECURSE "${log_dir}")
