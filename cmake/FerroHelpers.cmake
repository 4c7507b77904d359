# Shared build helpers. Modules collect their sources by glob so that adding a file to a module
# never means editing a shared list.

set(FERRO_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

# Ninja's AUTOMOC step reruns only when a file it already knew changes, so a header that the glob
# adds could stay out of moc until the build folder was wiped. When the source list of a target
# changes, dropping the step's stamp makes it run again.
function(ferro_autogen_follows_sources target srcs)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_sources.txt)
  string(REPLACE ";" "\n" listing "${srcs}")
  set(previous "")
  if(EXISTS ${list_file})
    file(READ ${list_file} previous)
  endif()
  if(NOT previous STREQUAL "${listing}\n")
    file(WRITE ${list_file} "${listing}\n")
    file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/timestamp)
  endif()
endfunction()

# ferro_module(<target> [STATIC] DIR <dir> LIBS <libs...>)
# Every .cpp/.h below <dir>, except tests/, becomes part of <target>.
function(ferro_module target)
  cmake_parse_arguments(ARG "" "DIR" "LIBS;EXCLUDE" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${ARG_DIR}/*.cpp ${ARG_DIR}/*.h)
  list(FILTER srcs EXCLUDE REGEX "/tests/")
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  list(FILTER srcs EXCLUDE REGEX "/Views/")
  set(cpps ${srcs})
  list(FILTER cpps INCLUDE REGEX "\\.cpp$")
  if(cpps)
    add_library(${target} STATIC ${srcs})
    ferro_autogen_follows_sources(${target} "${srcs}")
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${target} PRIVATE ${FERRO_WARNINGS})
    target_link_libraries(${target} PUBLIC ${ARG_LIBS})
  else()
    # A module without code yet still exists as a target.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

# Where each Qt Test program also writes its plain-text log (ctest sees a QSKIP as a pass;
# scripts/check-skips.sh reads the SKIP lines from here).
set(FERRO_TEST_RESULTS_DIR ${CMAKE_BINARY_DIR}/test-results)
file(MAKE_DIRECTORY ${FERRO_TEST_RESULTS_DIR})

# Every test's time-out is multiplied by this (see ferro_add_test).
set(FERRO_TEST_TIMEOUT_SCALE 3 CACHE STRING "Factor on every test's time-out")

# ferro_add_test(<name> SOURCES <files...> LIBS <libs...>
#                [FIXTURES <fixtures...>] [KEYRING] [TIMEOUT <s>] [LABELS <labels>])
# One Qt Test executable, run by ctest. FIXTURES names ctest fixtures (sshd, avahi) that
# must be set up first; KEYRING runs it under a private D-Bus session with an unlocked
# gnome-keyring. The program's log goes to stdout and to test-results/<name>.txt.
function(ferro_add_test name)
  # KEYRING: under a private unlocked gnome-keyring; KEYRING_WITHOUT_DEFAULT: under one that has
  # no default collection (a desktop without a login keyring).
  cmake_parse_arguments(ARG "KEYRING;KEYRING_WITHOUT_DEFAULT" "TIMEOUT" "SOURCES;LIBS;FIXTURES;LABELS" ${ARGN})
  # ThreadsEndBeforeExit.cpp: threads still ending at exit would crash LeakSanitizer's scan.
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/TestSupport/ThreadsEndBeforeExit.cpp)
  target_compile_options(${name} PRIVATE ${FERRO_WARNINGS})
  target_link_libraries(${name} PRIVATE Qt6::Test TestSupport ${ARG_LIBS})
  set(outputs -o ${FERRO_TEST_RESULTS_DIR}/${name}.txt,txt -o -,txt)
  if(ARG_KEYRING)
    add_test(NAME ${name}
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-keyring.sh $<TARGET_FILE:${name}> ${outputs})
  elseif(ARG_KEYRING_WITHOUT_DEFAULT)
    add_test(NAME ${name}
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-keyring.sh --without-default-collection
                     $<TARGET_FILE:${name}> ${outputs})
  else()
    add_test(NAME ${name} COMMAND ${name} ${outputs})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # A time-out is there to end a hang. The figures given are about five times what a quiet run
  # takes; a machine busy with other work (a second suite, a build) can be slower still, so each
  # is scaled, and Qt Test's own limit per test function follows it.
  math(EXPR timeout "${ARG_TIMEOUT} * ${FERRO_TEST_TIMEOUT_SCALE}")
  math(EXPR function_timeout_ms "${timeout} * 1000")
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${timeout}
    SKIP_RETURN_CODE 77
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;FERRO_FIXTURE_DIR=${CMAKE_BINARY_DIR}/fixtures;FERRO_SOURCE_DIR=${PROJECT_SOURCE_DIR};QTEST_FUNCTION_TIMEOUT=${function_timeout_ms}")
  if(ARG_FIXTURES)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${ARG_FIXTURES}")
  endif()
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# Each folder below <module>/tests that holds a CMakeLists.txt is one test area.
function(ferro_add_module_tests module)
  file(GLOB children LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/${module}/tests/*)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      get_filename_component(area ${child} NAME)
      add_subdirectory(${child} ${CMAKE_BINARY_DIR}/tests/${module}/${area})
    endif()
  endforeach()
endfunction()
