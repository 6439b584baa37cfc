find_package(GTest REQUIRED)
include(GoogleTest)
find_program(KELO_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)

# kelo_test_driver(target): TARGET's own sources are test code (the code under
# test comes from the libraries it links, built as the build type says):
# they are compiled without optimisation, which takes a third of the time
# the GoogleTest macros cost at -O2, most of all under the sanitizers.
# _FORTIFY_SOURCE, which needs optimisation, stays the shipped code's.
function(kelo_test_driver target)
  target_compile_options(${target} PRIVATE -O0 -U_FORTIFY_SOURCE)
endfunction()

# kelo_unit_test(name [KEEPS_MEMORY] [OWN_MAIN] SOURCES files... LIBS libs...)
# OWN_MAIN: the sources bring their own main() instead of the shared one
# (tests/unit/support/unit_main.cpp).
# KEEPS_MEMORY: the code under test ends the process (exit, a fatal error,
# exec) while holding memory, as the programs do by design, so the leak
# checker of a sanitizer build would only report that; everything else is
# leak-checked.
# A suite whose fixture could not set up fails its tests instead of
# skipping them (tests/unit/support/skips.h).
function(kelo_unit_test name)
  cmake_parse_arguments(T "KEEPS_MEMORY;OWN_MAIN" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  kelo_test_driver(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kelo_unit_support GTest::gtest)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE kelo_unit_main)
  endif()
  set(props LABELS unit TIMEOUT 120)
  if(T_KEEPS_MEMORY)
    list(APPEND props ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
  endif()
  gtest_discover_tests(${name} PROPERTIES ${props} DISCOVERY_TIMEOUT 60)
endfunction()

# What every suite run against the staged installation is told about it.
set(KELO_STAGE_ENV
    "KELO_BUILD_DIR=${PROJECT_BINARY_DIR};KELO_SOURCE_DIR=${PROJECT_SOURCE_DIR};KELO_PREFIX=${CMAKE_INSTALL_PREFIX};KELO_LOCALSTATEDIR=${KELO_LOCALSTATEDIR};PYTHONDONTWRITEBYTECODE=1")

# kelo_integration_test(file.py): a pytest module run against the staged
# installation. Each run mounts copies of the stage of its own in a private
# mount namespace (tests/integration/kelotest/isolate.py), so modules run
# side by side.
function(kelo_integration_test file)
  get_filename_component(stem ${file} NAME_WE)
  add_test(NAME integration.${stem}
           COMMAND ${KELO_PYTHON} -m pytest -q -rs -p no:cacheprovider
                   ${CMAKE_CURRENT_SOURCE_DIR}/${file}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(integration.${stem} PROPERTIES
    LABELS integration FIXTURES_REQUIRED kelo_stage
    ENVIRONMENT "${KELO_STAGE_ENV}"
    TIMEOUT 600)
endfunction()
