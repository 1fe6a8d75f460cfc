# Runs a test binary whose case TimeLimit.Hangs never returns, under a time
# limit of 1 s, and checks that the limit ends it as it ends any hung case:
# a failure status and, on stderr, the line that names the case. A limit that
# never fires leaves the binary hanging; it is ended here after a while, and
# that is a failure too.
#   cmake -DBINARY=<path> -P expect_time_limit.cmake
set(ENV{VANTREL_TEST_TIME_LIMIT} 1)
execute_process(COMMAND "${BINARY}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
set(expected "TimeLimit.Hangs exceeded its time limit of 1 s\n")
if(NOT status STREQUAL "1")
  message(FATAL_ERROR "${BINARY} ended with \"${status}\", not the failure status 1 of a time limit.\n"
                      "stdout:\n${out}\nstderr:\n${err}")
endif()
string(FIND "${err}" "${expected}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${BINARY}'s stderr lacks \"${expected}\".\nstdout:\n${out}\nstderr:\n${err}")
endif()
