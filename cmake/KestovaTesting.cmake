# Test executables share one main (testsupport) that gives every test process
# a private HOME and XDG directories, so no test touches the real user's files.
include(GoogleTest)
enable_testing()

option(KESTOVA_BUILD_TESTS "Build the test executables" ON)

# Code that only tests run (test programs and their helpers) is compiled with
# -Og where the build optimises: it is on no hot path, and gtest's and gmock's
# templates then compile in a little over half the time of -O2. What the
# tests exercise is built as it ships.
function(kestova_compile_as_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>)
endfunction()

# kestova_add_test(<name> SOURCES ... LIBRARIES ... [LABELS ...] [TIMEOUT s] [RESOURCE_LOCK name] [RUN_SERIAL] [QT_MAIN])
# RUN_SERIAL: for real-time measures, which the CPU taken by a test beside them skews.
# QT_MAIN: the program's main creates a QApplication (testsupport/QtTestMain.cpp).
function(kestova_add_test name)
  if(NOT KESTOVA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "RUN_SERIAL;QT_MAIN" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBRARIES;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # The sanitizers run CPU-bound code (the simulated hours of drift among it)
  # many times slower: ThreadSanitizer five to fifteen times, AddressSanitizer
  # in the unoptimised build of the asan preset some fifty times (an hour of
  # drift takes three minutes there). The limits grow with them.
  if(KESTOVA_SANITIZE MATCHES "thread|address")
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 5")
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_QT_MAIN)
    target_link_libraries(${name} PRIVATE kestova_qt_test_main)
  else()
    target_link_libraries(${name} PRIVATE kestova_test_main)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} kestova_testsupport GTest::gmock)
  kestova_compile_as_test_code(${name})
  set(properties LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  if(ARG_RUN_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()
