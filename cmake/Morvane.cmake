# morvane_library(<package> [DEPS <targets>...])
# One static library per package directory, built from every .cpp in it.
function(morvane_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    # A package of headers only (or one not written yet).
    add_library(morvane_${name} INTERFACE)
    target_include_directories(morvane_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(morvane_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(morvane_${name} STATIC ${sources})
  set_property(GLOBAL APPEND PROPERTY MORVANE_LIBRARIES morvane_${name})
  target_include_directories(morvane_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(morvane_${name} PUBLIC ${ARG_DEPS})
endfunction()

# morvane_test(<name> [DEPS <targets>...] [VARIANT carrier] [PRIVATE_OPT] [PROPERTIES <ctest properties>...])
# One test executable from every .cpp in the current directory; cases are listed at test time.
# PRIVATE_OPT runs it in a private mount namespace with an empty /opt/morvane.
function(morvane_test name)
  cmake_parse_arguments(ARG "PRIVATE_OPT" "VARIANT" "DEPS;PROPERTIES" ${ARGN})
  if(NOT ARG_VARIANT)
    set(ARG_VARIANT extender)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${sources})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} morvane_build_${ARG_VARIANT}
                        GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    MORVANE_BINARY_DIR="${CMAKE_BINARY_DIR}" MORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(ARG_PRIVATE_OPT)
    set_target_properties(test_${name} PROPERTIES
      CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/support/with-private-opt)
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS ${name} TIMEOUT 300 ${ARG_PROPERTIES})
endfunction()
