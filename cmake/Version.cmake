# Build-time values reported by -version and in status messages. The git revision and the build
# date are stamped by every build, not by the configure step: cmake/VersionStamp.cmake rewrites
# the small source below only when the revision has changed, so a build without a new commit
# compiles and relinks nothing for it.
set(MORVANE_VERSION "${PROJECT_VERSION}" CACHE STRING "Release number")
set(MORVANE_STAMP_SOURCE ${CMAKE_BINARY_DIR}/version_stamp.cpp)
add_custom_target(morvane_version_stamp
  COMMAND ${CMAKE_COMMAND} -D SOURCE_DIR=${CMAKE_SOURCE_DIR} -D OUTPUT=${MORVANE_STAMP_SOURCE}
          -P ${CMAKE_CURRENT_LIST_DIR}/VersionStamp.cmake
  BYPRODUCTS ${MORVANE_STAMP_SOURCE}
  COMMENT "Stamping the git revision"
  VERBATIM)
