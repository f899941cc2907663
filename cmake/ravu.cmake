# Helpers shared by every folder.

set(RAVU_WARNINGS -Wall -Wextra -Werror)

# Every library as one group the linker rescans: the lower layers call up
# into the application (the *_hooks.h functions), so a program holding the
# application needs its definitions found whatever the order. The device
# program and the tests that link the application use it.
set(RAVU_ALL_LIBRARIES "$<LINK_GROUP:RESCAN,app,rtc,device,cloud,device_core,media,p2p,capture,base,platform>")

# Our own code gets warnings as errors; dependencies do not.
function(ravu_warnings target)
  target_compile_options(${target} PRIVATE ${RAVU_WARNINGS})
endfunction()

# The sources that handle sizes, offsets and times (the SD recorder, the ring,
# the store, the clocks and calendar, KCP, STUN, the relay, RTP and the LAN,
# streamer, payload and serial codecs), relative to src/. With RAVU_WCONVERSION they are built with -Wconversion and
# -Wsign-conversion, as warnings: on the 32-bit build a narrowing of a size,
# offset or time there is where a 64-bit assumption shows.
set(RAVU_WCONVERSION_SOURCES
  "^media/stream_storage/" "^media/ring/" "^base/kv/" "^base/time/" "^platform/(sys|mono)_clock"
  "^p2p/kcp/" "^p2p/stun/stun_(msg|attr)" "^p2p/relay/" "^rtc/rtp/" "^device/lan/lan_frame"
  "^media/streamer/streamer_frame" "^device_core/payload_codec" "^app/serial/")

function(ravu_wconversion srcs)
  if(NOT RAVU_WCONVERSION)
    return()
  endif()
  foreach(src IN LISTS srcs)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${src})
    foreach(pattern IN LISTS RAVU_WCONVERSION_SOURCES)
      if(rel MATCHES "${pattern}")
        set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS
          -Wconversion -Wsign-conversion -Wno-error=conversion -Wno-error=sign-conversion)
        break()
      endif()
    endforeach()
  endforeach()
endfunction()

# Product libraries compile as unity builds too: a product file spends about
# half of its compile time parsing the same headers. File-local helpers
# therefore carry names of their own within a library (one shared helper where
# two files held the same logic), a macro a source defines is #undef'd after
# its last use, and a file-scope using-directive names only a folder's own
# namespace, whose names the library's other sources do not use. A unity unit
# includes the files by absolute path, so __FILE__ is the absolute path there.
# RAVU_PRODUCT_UNITY_BATCH 0 puts each library in one unit (it shows every
# clash at once).
# A unit is one archive member, so a program needing one of its files gets
# them all. The product compiles each function into a section of its own and
# every program links with --gc-sections: what a program never calls is
# dropped, with the calls it makes into layers the program does not link (a
# test of a lower layer, a fuzz target). Under AddressSanitizer a unit's
# constructor registers all its globals, which keeps the whole unit and what
# its tables point to. The files in RAVU_OWN_OBJECT_SOURCES stay objects of
# their own because a test program stands in for some of their functions
# (tests/device/unlinked_service_fakes.cpp, the SDK stand-in): in a unit they would come
# along with their neighbours and clash with the stand-ins. The entries of a
# library outside RAVU_UNITY_PRODUCT_LIBS have no effect: they name the files
# it would start from.
# device, media and app stay file by file. Their test programs stand in for
# parts of a service while the rest of it, or a neighbour calling it, is
# needed: as units the real part comes along. A strong stand-in then clashes;
# a weak one is silently replaced (the device tests once got the real
# data-point engine and LAN service that way, and the enrolment and MQTT peer
# tests failed). tools/linkcheck/symbol_origins.py lists where each program
# takes its functions from, and compares two builds.
# Linking every program against units made of the file objects showed what
# each needs first:
# - device: the device and media tests' stand-ins of log_serv_init and
#   log_serv_handle_mqtt_req clash, as device units call log_serv_ctx and
#   log_serv_upload_custom_seq_log in the same files; and a fuzz target
#   (log_orders) silently takes the real sf_get_serial_no over its weak
#   stand-in, as device units call sf_find_dp, sf_is_own_id and
#   sf_enum_index of device/dp/smart_frame.cpp;
# - media: the start-up tests' SDK stand-in clashes with ravu_ipc_ss_init,
#   ravu_ipc_ss_set_write_mode, ravu_ipc_ss_delete_all_files,
#   ravu_ipc_ss_pb_stop_all, ravu_ipc_set_log_attr, ravu_ipc_upload_skills,
#   ravu_ipc_tranfser_quit and ravu_p2p_rtc_deinit, whose files media units
#   call for their other functions (ss_ctl, RtcCall); and the RTC tests then
#   take the device layer's Wi-Fi users, whose hardware hooks
#   (wifi_hwl_hooks.h) they do not define;
# - app: the device jobs' tests' MQTT permit (iot_permit_mqtt_connect_cb)
#   clashes, as an app unit calls the transfer module, which needs the rest
#   of rtc/transfer/phone/p2p_credentials.cpp.
# Each needs the replaced entry points in files apart from the state and
# helpers their neighbours call (device/jobs/log_serv_seq_cb.cpp on its own,
# and the data-point tests' LAN stand-in, tests/device_dp/lan_report_fake.cpp,
# were the first of these). The own-object entries below name every file of
# these libraries that defines a function a test or fuzz program stands in for.
option(RAVU_UNITY_PRODUCT "Compile the product libraries as unity builds" ON)
set(RAVU_UNITY_PRODUCT_LIBS platform base device_core cloud p2p rtc capture
    CACHE STRING "The product libraries compiled as unity builds")
set(RAVU_PRODUCT_UNITY_BATCH 16 CACHE STRING "Product source files per unity unit (0: one unit per library)")
set(RAVU_OWN_OBJECT_SOURCES
  app/controller/app_state.cpp app/media/media_handoff.cpp app/media/osd_overlay.cpp app/media/sdk_hooks.cpp
  app/media/transfer_link_modules.cpp app/net/wifi_hwl.cpp app/sd/sd_format.cpp app/sd/sd_hooks.cpp
  base/net/wifi_intf.cpp capture/audio_capture.cpp capture/venc_stream.cpp capture/video_path.cpp
  cloud/api/ipc_skill.cpp device/dp/sf_query.cpp device/dp/sf_report.cpp device/dp/sf_report_sync.cpp
  device/dp/smart_frame.cpp device/enrol/gw_enrol_jobs.cpp device/enrol/gw_enrol_steps.cpp
  device/enrol/gw_reset.cpp device/iot/ravu_iot_init.cpp device/jobs/gw_upgrade.cpp
  device/jobs/gw_upgrade_post.cpp device/jobs/log_file_upload_post.cpp device/jobs/log_serv.cpp
  device/jobs/log_serv_rt.cpp device/jobs/timer_task.cpp device/lan/lan_ap_cfg.cpp
  device/lan/lan_pro_cntl.cpp device/mqc/mqc_app_link.cpp media/cloud_storage/cloud_storage_api.cpp
  media/cloud_storage/cloud_storage_recorder.cpp media/facade/ipc_sdk_dp.cpp
  media/facade/ipc_sdk_identity.cpp media/facade/ipc_sdk_skill_hooks.cpp media/facade/ipc_sdk_start.cpp
  media/facade/ipc_sdk_time.cpp media/facade/ipc_sdk_upgrade.cpp media/notify/ai_detect_start.cpp
  media/notify/notify_ops.cpp media/ring/ring_buffer.cpp media/skill/ipc_skill.cpp
  media/stream_storage/ss_disk_monitor.cpp media/stream_storage/ss_download.cpp
  media/stream_storage/ss_playback.cpp media/stream_storage/ss_recorder.cpp media/video_msg/video_msg.cpp
  rtc/engine/rtc_ctx.cpp rtc/transfer/media/download.cpp rtc/transfer/media/playback.cpp
  rtc/transfer/p2p_transfer.cpp rtc/transfer/phone/p2p_credentials.cpp)

# ravu_unity(target on batch): the target as a unity build of batch files a unit.
function(ravu_unity target on batch)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${on} UNITY_BUILD_BATCH_SIZE ${batch})
  if(on AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC warns of a class deriving from (or holding) a type of the anonymous
    # namespace only outside the main file, as a header might define it twice;
    # a unity unit includes source files, which are no headers.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# One static library per subsystem, from every source under its folder.
function(ravu_subsystem_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(${name} STATIC ${srcs})
  ravu_wconversion("${srcs}")
  foreach(src IN LISTS srcs)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${src})
    if(rel IN_LIST RAVU_OWN_OBJECT_SOURCES)
      set_property(SOURCE ${src} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  # One section per function and object, for the links' --gc-sections.
  target_compile_options(${name} PRIVATE -ffunction-sections -fdata-sections)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(RAVU_HOST_BUILD)
    target_compile_definitions(${name} PUBLIC RAVU_HOST_BUILD=1)
  endif()
  ravu_warnings(${name})
  set(unity OFF)
  if(RAVU_UNITY_PRODUCT AND name IN_LIST RAVU_UNITY_PRODUCT_LIBS)
    set(unity ON)
  endif()
  ravu_unity(${name} ${unity} ${RAVU_PRODUCT_UNITY_BATCH})
endfunction()

# One GoogleTest binary per test folder. Test suites named *Peer, *Concurrency
# and *Slow get the labels peer, concurrency and slow, one CTest entry per
# case; all others are unit, one entry per suite (ravu_unit_suite_tests).
# Suites named *Child are not tests of their own: a test re-runs them as a
# child process (in a namespace) and judges their outcome, so CTest never
# lists them.
# Peer suites that run under ThreadSanitizer too (labelled concurrency
# there): they drive the product's threads against real peers, where
# races showed that no concurrency test reached.
set(RAVU_TSAN_PEER_SUITES MqcBrokerPeer MqcCommandsPeer MqcLinkPeer MqcMediaPeer MqcPublishPeer CmdGuardPeer
                           ReportPathPeer EnrolPeer)

# CTest slots per core: scripts/run_tests.py runs ctest with -j of this many
# slots per core, and a test takes the slots its share of a core asks (its
# CPU-seconds over its wall time on a lightly loaded machine, measured with
# scripts/test_cpu.py): over about half a core, all of them; up to half,
# half of them (RAVU_TEST_HALF_CORE); up to about 15 %, one. Unit and
# concurrency tests keep a core busy; peer and slow tests, the journeys
# and the scripts' self-checks mostly wait on peers and timers (half); the
# suites listed below differ from their label's rule. A test whose CPU comes
# in bursts (a browser starting, a PKI built) is counted by its bursts: two
# such at once on one core would slow each other's peers. 1, the default,
# runs one test per core whatever it does (the test presets' fixed -j 8
# stays right); scripts/test sets 4.
set(RAVU_TEST_SLOTS_PER_CORE 1 CACHE STRING "CTest slots per core; a CPU-bound test takes them all")
math(EXPR RAVU_TEST_HALF_CORE "(${RAVU_TEST_SLOTS_PER_CORE} + 1) / 2")
# Suites, whatever their label, that keep a core busy: headless Chromium,
# and those measured above ~85 % of a core (several threads of the product
# with their peers, a store crashed and checked in a loop).
set(RAVU_CPU_BOUND_SUITES BrowserSessionPeer BrowserSessionAuthPeer BrowserSessionLossyPeer SdpChromiumPeer
                          TransferMediaPeer GwCntlSeedPeer StorageCaPeer KvDbCrashSlow OsdOverlaySlow
                          TransferSevenPhonesSlow)
# Unit suites that wait on threads and timers most of their run (13-35 %).
set(RAVU_HALF_CORE_SUITES VencStreamRestart Peripheral IntercomStartup SysCalls StunSession TalkbackTest
                          AiDetectThread WebrtcSession NatDetector)
# Suites that sleep on timers nearly all their run (a protocol's own
# schedule, a line paced by the controller; 4-16 %): one slot each.
set(RAVU_WAITING_SUITES SerialTurnaroundSlow TurnSockSlow StunSessionSlow RelaySockSlow
                        RelaySessionSlow HttpcSilentServerSlow SnapshotSlow UnwRecvNdSizeSlow EnrolPeerSlow
                        NatDetectorSlow NatDetectorFailureSlow TransferLogin Resolver)

# ravu_test_cpu_bound(test...): the tests keep a core busy while they run.
function(ravu_test_cpu_bound)
  set_tests_properties(${ARGN} PROPERTIES PROCESSORS ${RAVU_TEST_SLOTS_PER_CORE})
endfunction()

# ravu_test_waits(test...): the tests sleep on timers nearly all their run.
function(ravu_test_waits)
  set_tests_properties(${ARGN} PROPERTIES PROCESSORS 1)
endfunction()

# ravu_tests_take_half_a_core(): every test of the calling folder that has no
# PROCESSORS of its own mostly waits on its peers: half a core's slots.
function(ravu_tests_take_half_a_core)
  get_directory_property(tests TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} PROCESSORS slots)
    if(NOT slots)
      set_tests_properties(${test} PROPERTIES PROCESSORS ${RAVU_TEST_HALF_CORE})
    endif()
  endforeach()
endfunction()

# ":"-joined gtest filter of every test of the suites named.
function(ravu_suites_filter out)
  set(filter)
  foreach(suite IN LISTS ARGN)
    # A typed suite's cases are Suite/0.Case, Suite/1.Case ...
    list(APPEND filter "${suite}.*" "*/${suite}.*" "${suite}/*")
  endforeach()
  list(JOIN filter ":" filter)
  set(${out} "${filter}" PARENT_SCOPE)
endfunction()

# ravu_discover_cases(binary label suffix slots env cost suites...): one CTest
# entry per case of the binary's suites named *<suffix>, labelled label.
# They take the slots of the list that names their suite (RAVU_WAITING_SUITES,
# RAVU_HALF_CORE_SUITES, RAVU_CPU_BOUND_SUITES), the others slots; suites...
# are those the binary holds, so it lists its cases once a slot count.
function(ravu_discover_cases name label suffix slots env cost)
  set(kinds RAVU_WAITING_SUITES RAVU_HALF_CORE_SUITES RAVU_CPU_BOUND_SUITES)
  set(kind_slots 1 ${RAVU_TEST_HALF_CORE} ${RAVU_TEST_SLOTS_PER_CORE})
  set(mine ${ARGN})
  list(FILTER mine INCLUDE REGEX "${suffix}$")
  set(listed)
  foreach(kind n IN ZIP_LISTS kinds kind_slots)
    set(suites ${${kind}})
    list(FILTER suites INCLUDE REGEX "${suffix}$")
    set(here)
    foreach(suite IN LISTS suites)
      if(suite IN_LIST mine)
        list(APPEND here ${suite})
      endif()
    endforeach()
    if(here)
      list(APPEND listed ${here})
      ravu_suites_filter(filter ${here})
      gtest_discover_tests(${name} TEST_FILTER "${filter}"
        PROPERTIES LABELS ${label} ENVIRONMENT "${env}" FIXTURES_REQUIRED ravu_test_pki COST ${cost} PROCESSORS ${n}
        DISCOVERY_TIMEOUT 60)
    endif()
  endforeach()
  set(filter "*${suffix}.*:*${suffix}/*")
  if(listed)
    ravu_suites_filter(negative ${listed})
    string(APPEND filter "-${negative}")
  endif()
  gtest_discover_tests(${name} TEST_FILTER "${filter}"
    PROPERTIES LABELS ${label} ENVIRONMENT "${env}" FIXTURES_REQUIRED ravu_test_pki COST ${cost} PROCESSORS ${slots}
    DISCOVERY_TIMEOUT 60)
endfunction()

# Test binaries compile as unity builds: a test file spends most of its
# compile time on the same headers (GoogleTest, gmock, the product's), so a
# batch of files compiles in little more time than one. Each file's helpers
# therefore sit in a namespace named after the file (or carry distinct names),
# and a file that cannot share a translation unit is marked
# SKIP_UNITY_BUILD_INCLUSION where it is added, with the reason.
# RAVU_TEST_UNITY_BATCH 0 puts each binary in one unit (it shows every clash
# at once). At -O0 under the sanitizers a unit spends most of its time
# generating the same inline GoogleTest and library code, so 32 files a unit
# take about a third less CPU than 8 (the media tests: 166 -> 108 CPU-s),
# which a two-core machine feels; a developer editing one file may configure
# a smaller batch.
option(RAVU_UNITY_TESTS "Compile each test binary as a unity build" ON)
set(RAVU_TEST_UNITY_BATCH 32 CACHE STRING "Test source files per unity unit (0: one unit per binary)")

# Unit tests run one process per GoogleTest suite: a start of a sanitized test
# binary (ASan registering its globals, page faults of a large program, the
# leak check at exit) costs more CPU than most suites' cases together, and
# far more under qemu-user. After the binary links, the build lists its tests
# (through the cross build's emulator) with cmake/ravu_suite_tests.cmake and
# writes one CTest entry per suite, named after it (Suite; a parameterised
# Prefix/Suite; a typed suite's instances together as Suite): its cases run
# in one process, so a failure names the suite and the output its cases
# ("[  FAILED  ] Suite.Case", which scripts/run_tests.py lists). Peer,
# concurrency and slow tests stay one entry per case.
# A suite whose cases each need a fresh process (a once-only bring-up a
# process cannot repeat) ends its name in RAVU_TEST_ALONE_SUFFIX: each case
# keeps an entry of its own (Suite.Case). Use it sparingly, with the reason
# beside the suite.
# RAVU_TEST_EXCLUDE_FILE, the list of tests a build cannot run ("regex |
# why" lines, the one scripts/run_tests.py --exclude reads; the armhf preset
# names tests/arm/not_under_qemu.txt), gives each case it matches an entry of
# its own too, left out of its suite's entry, so run_tests.py leaves it out
# by name and counts it. Its regexes must read the same in CMake and Python.
set(RAVU_TEST_ALONE_SUFFIX "Alone")
set(RAVU_TEST_EXCLUDE_FILE "" CACHE FILEPATH "Tests this build cannot run, 'regex | why' a line")

# ravu_unit_suite_tests(binary filter env processors)
function(ravu_unit_suite_tests name filter env cpu)
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  set(args_file ${dir}/${name}_suites_args.cmake)
  set(ctest_file ${dir}/${name}_suites.cmake)
  set(script ${PROJECT_SOURCE_DIR}/cmake/ravu_suite_tests.cmake)
  file(GENERATE OUTPUT ${args_file} CONTENT "set(binary [==[$<TARGET_FILE:${name}>]==])
set(emulator [==[${CMAKE_CROSSCOMPILING_EMULATOR}]==])
set(filter [==[${filter}]==])
set(alone_suffix [==[${RAVU_TEST_ALONE_SUFFIX}]==])
set(exclude_file [==[${RAVU_TEST_EXCLUDE_FILE}]==])
set(ctest_file [==[${ctest_file}]==])
set(working_dir [==[${dir}]==])
set(timeout 60)
set(labels unit)
set(environment [==[${env}]==])
set(fixtures ravu_test_pki)
set(processors ${cpu})
set(waiting_suites [==[${RAVU_WAITING_SUITES}]==])
set(half_suites [==[${RAVU_HALF_CORE_SUITES}]==])
set(half ${RAVU_TEST_HALF_CORE})
")
  # Listed as the binary's last build step, so building the binary alone
  # keeps its entries true; a change of the listing's inputs relinks it.
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D ARGS_FILE=${args_file} -P ${script}
    COMMENT "Listing the unit test suites of ${name}" VERBATIM)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${args_file} ${script} ${RAVU_TEST_EXCLUDE_FILE})
  set(include_file ${dir}/${name}_suites_include.cmake)
  file(WRITE ${include_file} "if(EXISTS [==[${ctest_file}]==])
  include([==[${ctest_file}]==])
else()
  add_test([==[${name}_NOT_BUILT]==] [==[${name}_NOT_BUILT]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

function(ravu_test_binary name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(tsan_peer_filter)
  foreach(suite IN LISTS RAVU_TSAN_PEER_SUITES)
    list(APPEND tsan_peer_filter "${suite}.*")
  endforeach()
  list(JOIN tsan_peer_filter ":" tsan_peer_filter)
  set(cpu ${RAVU_TEST_SLOTS_PER_CORE})
  set(half ${RAVU_TEST_HALF_CORE})
  string(REPLACE ";" "|" tsan_peer_regex "${RAVU_TSAN_PEER_SUITES}")
  if(RAVU_CONCURRENCY_TESTS_ONLY)
    # Only the files holding concurrency tests or the peer suites above, and
    # the helpers without tests. A test source's edit re-runs the configure
    # step, which sorts it anew.
    set(kept)
    set(kept_cases FALSE)
    foreach(src IN LISTS srcs)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
      file(STRINGS ${src} cases REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
      file(STRINGS ${src} concurrency REGEX "Concurrency|\\((${tsan_peer_regex}),")
      if(NOT cases OR concurrency)
        list(APPEND kept ${src})
      endif()
      if(cases AND concurrency)
        set(kept_cases TRUE)
      endif()
    endforeach()
    # Helpers alone make a binary with nothing to run: not built.
    if(NOT kept_cases)
      set(kept)
    endif()
    set(srcs ${kept})
  endif()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  # The suites it holds, for the slot lists (ravu_discover_cases). Read at
  # configure time: a listed suite moved to another file keeps its label's
  # slots until the next configure, and still runs.
  set(suites)
  foreach(src IN LISTS srcs)
    file(STRINGS ${src} heads REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\([A-Za-z0-9_]+,")
    foreach(head IN LISTS heads)
      string(REGEX REPLACE "^[A-Z_]+\\(([A-Za-z0-9_]+),.*" "\\1" suite "${head}")
      list(APPEND suites ${suite})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  # A TEST_F on a file-local fixture derives from a type of the anonymous
  # namespace: ravu_unity keeps GCC quiet about it.
  ravu_unity(${name} ${RAVU_UNITY_TESTS} ${RAVU_TEST_UNITY_BATCH})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # Helpers shared by every test binary: #include "common/...".
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    RAVU_SOURCE_DIR="${PROJECT_SOURCE_DIR}" RAVU_PYTHON="/usr/bin/python3")
  ravu_warnings(${name})
  # A cross build's tests start its programs (themselves, the device program)
  # through the emulator that runs the tests.
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
    target_compile_definitions(${name} PRIVATE RAVU_TEST_EMULATOR="${emulator}")
  endif()
  # Each ctest entry starts the binary anew: as a position-dependent program
  # under AddressSanitizer it skips relocating some 400,000 pointers at every
  # start (about a quarter of a start's time).
  if(RAVU_SANITIZE STREQUAL "address")
    target_link_options(${name} PRIVATE -no-pie)
  endif()
  # Every test copies the test PKI made once per run (tests/CMakeLists.txt)
  # instead of generating its keys again, and takes the media files from one
  # folder of the build. Both are built in: test discovery hands a test the
  # first variable of a list only (the others became stray properties).
  target_compile_definitions(${name} PRIVATE RAVU_TEST_PKI_DIR="${RAVU_TEST_PKI_DIR}"
                                             RAVU_MEDIA_FIXTURES_DIR="${CMAKE_BINARY_DIR}/media-fixtures")
  set(env "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0")
  ravu_unit_suite_tests(${name} "-*Peer.*:*Peer/*:*Concurrency.*:*Concurrency/*:*Slow.*:*Slow/*:*Child.*:*Child/*"
    "${env}" ${cpu})
  # COST starts the long tests first when ctest has no timings of its own yet
  # (a fresh clone), so no minute-long test is left for the end of the run.
  if(RAVU_CONCURRENCY_TESTS_ONLY)
    gtest_discover_tests(${name} TEST_FILTER "*Peer.*:*Peer/*-${tsan_peer_filter}"
      PROPERTIES LABELS peer ENVIRONMENT "${env}" FIXTURES_REQUIRED ravu_test_pki RUN_SERIAL FALSE COST 10
      PROCESSORS ${half} DISCOVERY_TIMEOUT 60)
    gtest_discover_tests(${name} TEST_FILTER "${tsan_peer_filter}"
      PROPERTIES LABELS concurrency ENVIRONMENT "${env}" FIXTURES_REQUIRED ravu_test_pki COST 10 PROCESSORS ${cpu}
      DISCOVERY_TIMEOUT 60)
  else()
    ravu_discover_cases(${name} peer Peer ${half} "${env}" 10 ${suites})
  endif()
  ravu_discover_cases(${name} concurrency Concurrency ${cpu} "${env}" 0 ${suites})
  ravu_discover_cases(${name} slow Slow ${half} "${env}" 40 ${suites})
endfunction()

# Reads the libraries named on a source's first "// links: lib ..." line.
function(ravu_links_of src out)
  set(deps)
  file(STRINGS ${src} libline REGEX "^// links:")
  if(libline)
    string(REPLACE "// links:" "" libline "${libline}")
    separate_arguments(deps UNIX_COMMAND "${libline}")
  endif()
  # The application and the capture layer call each other: one rescanned group.
  if("app" IN_LIST deps)
    set(deps ${RAVU_ALL_LIBRARIES})
  endif()
  set(${out} ${deps} PARENT_SCOPE)
endfunction()
