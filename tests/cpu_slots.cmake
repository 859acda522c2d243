# Run by CTest before the tests (CTEST_CUSTOM_PRE_TEST in the build's
# CTestCustom.cmake): writes the resource file (cpu_slots.json) the test
# presets name, one "cpus" slot for each processor this CTest may use
# (nproc: its affinity, as taskset and Slurm's cpusets set it). Every test
# takes one slot, so that the presets run as many tests at once as the
# machine has processors, counted when the tests start: CMake 3.25's ctest has no
# --parallel without a number, and a preset's "jobs" is a fixed number.
# CTest reads the file after this has written it.
# Usage: cmake -P cpu_slots.cmake SLOTS_FILE
cmake_minimum_required(VERSION 3.25)
set(slots_file "${CMAKE_ARGV3}")
execute_process(COMMAND nproc OUTPUT_VARIABLE cpus OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE failed ERROR_QUIET)
if(failed OR NOT cpus MATCHES "^[1-9][0-9]*$")
  cmake_host_system_information(RESULT cpus QUERY NUMBER_OF_LOGICAL_CORES)
endif()
if(NOT cpus MATCHES "^[1-9][0-9]*$")
  set(cpus 1)
endif()
file(WRITE "${slots_file}"
     "{\"version\": {\"major\": 1, \"minor\": 0},\n"
     " \"local\": [{\"cpus\": [{\"id\": \"0\", \"slots\": ${cpus}}]}]}\n")
