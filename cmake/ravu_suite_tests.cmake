# Lists a test binary's unit tests and writes the CTest file that runs each
# of its GoogleTest suites in one process (cmake -P, the binary's last build
# step; ravu_unit_suite_tests in cmake/ravu.cmake sets it up).
# A start of a sanitized test binary costs far more than most of its cases.
#
# ARGS_FILE sets: binary, emulator (a list, may be empty), filter (the
# --gtest_filter of the unit tests), alone_suffix, exclude_file (may be
# empty), ctest_file, working_dir, timeout, labels, environment, fixtures,
# processors, waiting_suites (suites that sleep on timers nearly all their
# run: one CTest slot instead of processors), half_suites (suites that wait
# half their run or more: half slots, of the value half).
#
# One entry per suite, named after it; a parameterised suite Prefix/Suite is
# one entry, as is a typed suite Suite/0, Suite/1 ... (entry Suite). A case
# keeps an entry of its own, named Suite.Case, when its suite's name ends in
# alone_suffix, or when a line of exclude_file ("regex | why", the list of
# tests the build cannot run) matches its name: the suite's entry leaves it
# out and scripts/run_tests.py --exclude, which reads the same list, does not
# run that entry but counts it.
cmake_minimum_required(VERSION 3.25)
include(${ARGS_FILE})

# The regexes of the exclusion list; "#" starts a comment as for
# scripts/run_tests.py.
set(exclude_regexes)
if(exclude_file)
  file(STRINGS ${exclude_file} lines)
  foreach(line IN LISTS lines)
    string(FIND "${line}" "#" hash)
    if(hash GREATER_EQUAL 0)
      string(SUBSTRING "${line}" 0 ${hash} line)
    endif()
    string(FIND "${line}" "|" bar)
    if(bar LESS 0)
      continue()
    endif()
    string(SUBSTRING "${line}" 0 ${bar} regex)
    string(STRIP "${regex}" regex)
    if(regex)
      list(APPEND exclude_regexes "${regex}")
    endif()
  endforeach()
endif()

execute_process(COMMAND ${emulator} ${binary} --gtest_list_tests "--gtest_filter=${filter}"
                WORKING_DIRECTORY ${working_dir} TIMEOUT ${timeout}
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${ctest_file})
  message(FATAL_ERROR "listing the tests of ${binary} failed (${rc}):\n${listing}\n${errors}")
endif()

# The listing: "Suite.  # TypeParam = ..." lines, each followed by its
# "  Case  # GetParam() = ..." lines.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" listing "${listing}")
set(groups)
set(suite)
foreach(line IN LISTS listing)
  string(REGEX REPLACE "  #.*" "" name "${line}")
  if(name MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    # A typed suite's instances Suite/0, Suite/1 ... make one group.
    set(group "${suite}")
    if(line MATCHES "# TypeParam")
      string(REGEX REPLACE "/[0-9]+$" "" group "${suite}")
    endif()
    string(MD5 key "${group}")
    if(NOT group IN_LIST groups)
      list(APPEND groups "${group}")
      set("cases_${key}" 0)
    endif()
    list(APPEND "suites_${key}" "${suite}")
  elseif(name MATCHES "^  ([^ ]+)$" AND suite)
    set(case "${suite}.${CMAKE_MATCH_1}")
    math(EXPR "cases_${key}" "${cases_${key}} + 1")
    set(alone FALSE)
    if(alone_suffix AND group MATCHES "${alone_suffix}$")
      set(alone TRUE)
    endif()
    foreach(regex IN LISTS exclude_regexes)
      if(case MATCHES "${regex}")
        set(alone TRUE)
      endif()
    endforeach()
    if(alone)
      list(APPEND "alone_${key}" "${case}")
    endif()
  endif()
endforeach()

set(out "# Written by cmake/ravu_suite_tests.cmake from ${binary}\n")
set(props "LABELS [==[${labels}]==] ENVIRONMENT [==[${environment}]==] FIXTURES_REQUIRED [==[${fixtures}]==]")
string(APPEND props " WORKING_DIRECTORY [==[${working_dir}]==]")
# A skipped case shows; scripts/run_tests.py still fails a suite whose output
# names a failed case (CTest's skip wins over a failure).
string(APPEND props " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
list(JOIN emulator "]==] [==[" command)
if(command)
  set(command "[==[${command}]==] ")
endif()
string(APPEND command "[==[${binary}]==]")

macro(entry name test_filter)
  set(slots ${processors})
  # The lists name a parameterised suite without its prefix.
  string(REGEX REPLACE "^.*/" "" bare "${group}")
  if(bare IN_LIST waiting_suites)
    set(slots 1)
  elseif(bare IN_LIST half_suites)
    set(slots ${half})
  endif()
  string(APPEND out "add_test([==[${name}]==] ${command} [==[--gtest_filter=${test_filter}]==])\n")
  string(APPEND out "set_tests_properties([==[${name}]==] PROPERTIES ${props} PROCESSORS ${slots})\n")
endmacro()

foreach(group IN LISTS groups)
  string(MD5 key "${group}")
  set(positive "${suites_${key}}")
  list(TRANSFORM positive APPEND ".*")
  list(JOIN positive ":" positive)
  set(alone "${alone_${key}}")
  foreach(case IN LISTS alone)
    entry("${case}" "${case}")
  endforeach()
  list(LENGTH alone alone_count)
  if(cases_${key} GREATER alone_count)
    if(alone)
      list(JOIN alone ":" negative)
      entry("${group}" "${positive}-${negative}")
    else()
      entry("${group}" "${positive}")
    endif()
  endif()
endforeach()

file(WRITE ${ctest_file} "${out}")
