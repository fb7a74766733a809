# morvane_reuse_pch(<target> <target with the precompiled header>)
# The other target's precompiled header is made with the same compile flags, so it serves this one.
# Its Asio headers give every source Asio's error categories, which morvane_asio defines.
function(morvane_reuse_pch target from)
  if(MORVANE_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} REUSE_FROM ${from})
    target_link_libraries(${target} PRIVATE morvane_asio)
  endif()
endfunction()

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
  morvane_reuse_pch(morvane_${name} morvane_pch)
endfunction()

# morvane_test(<name> [DEPS <targets>...] [VARIANT carrier] [PRIVATE_OPT] [PROPERTIES <ctest properties>...]
#              [CASES <gtest filter> [SUFFIX <text>] <ctest properties>...]...)
# One test executable from every .cpp in the current directory; cases are listed at test time.
# PRIVATE_OPT runs it in a private mount namespace with an empty /opt/morvane.
# Each CASES group gives the cases that match its filter their own properties, and SUFFIX to
# their names (" [long]" lets ctest's progress say so); PROPERTIES are for the cases that no group
# takes. Every case is labelled <name> unless its properties set LABELS. Cases that assert how
# long something took, and the heavy ones that would slow them down, share RESOURCE_LOCK timing
# so that they never run side by side.
function(morvane_test name)
  list(FIND ARGN CASES first_group)
  set(args ${ARGN})
  set(groups)
  if(first_group GREATER -1)
    list(SUBLIST ARGN ${first_group} -1 groups)
    list(SUBLIST ARGN 0 ${first_group} args)
  endif()
  cmake_parse_arguments(ARG "PRIVATE_OPT" "VARIANT" "DEPS;PROPERTIES" ${args})
  if(NOT ARG_VARIANT)
    set(ARG_VARIANT extender)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${sources})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # The precompiled header brings Asio, and so its compiled part, into every test.
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} morvane_build_${ARG_VARIANT} morvane_asio
                        GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    MORVANE_BINARY_DIR="${CMAKE_BINARY_DIR}" MORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  morvane_reuse_pch(test_${name} morvane_test_pch)
  if(ARG_PRIVATE_OPT)
    set_target_properties(test_${name} PROPERTIES
      CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/support/with-private-opt)
  endif()

  set(taken)
  while(groups)
    list(POP_FRONT groups keyword filter)
    list(FIND groups CASES next)
    if(next EQUAL -1)
      set(group ${groups})
      set(groups)
    else()
      list(SUBLIST groups 0 ${next} group)
      list(SUBLIST groups ${next} -1 groups)
    endif()
    set(suffix)
    list(FIND group SUFFIX at)
    if(at EQUAL 0)
      list(POP_FRONT group keyword suffix)
    endif()
    gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES TEST_FILTER ${filter} TEST_SUFFIX "${suffix}"
                         PROPERTIES LABELS ${name} TIMEOUT 300 ${group})
    list(APPEND taken ${filter})
  endwhile()
  set(rest)
  if(taken)
    list(JOIN taken : taken)
    set(rest TEST_FILTER -${taken})
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES ${rest}
                       PROPERTIES LABELS ${name} TIMEOUT 300 ${ARG_PROPERTIES})
endfunction()

# morvane_shipped_program(<target>)
# A program the package ships carries the C++ runtime inside: the oldest systems the package is
# for ship an older libstdc++ than the build's. The C library and libgcc_s stay shared: the static
# libgcc's unwinder would ask for a newer C library (_dl_find_object) than those systems have, and
# older_glibc.cpp stands in for the one newer call of the C++ runtime.
function(morvane_shipped_program target)
  if(NOT MORVANE_SANITIZE)
    target_link_options(${target} PRIVATE -static-libstdc++)
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/older_glibc.cpp)
  endif()
endfunction()
