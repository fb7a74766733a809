# cmake -D STAMP_SCRIPT=<cmake/VersionStamp.cmake> -D WORK_DIR=<empty directory> -P version_stamp_test.cmake
# The stamp follows the revision of a scratch repository, and a build at the same revision leaves
# the stamp file alone (a rewrite would relink every program).
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/tree)
set(stamp ${WORK_DIR}/stamp.cpp)

function(git)
  execute_process(COMMAND git -c user.name=t -c user.email=t@t ${ARGN} WORKING_DIRECTORY ${WORK_DIR}/tree
                  OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_VARIABLE err RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "git ${ARGN} failed: ${err}")
  endif()
  set(git_out ${out} PARENT_SCOPE)
endfunction()

function(stamp)
  execute_process(COMMAND ${CMAKE_COMMAND} -D SOURCE_DIR=${WORK_DIR}/tree -D OUTPUT=${stamp} -P ${STAMP_SCRIPT}
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the stamp script failed")
  endif()
  file(READ ${stamp} text)
  set(stamp_text ${text} PARENT_SCOPE)
endfunction()

function(expect_revision)
  git(rev-parse HEAD)
  if(NOT stamp_text MATCHES "GitVersion = \"${git_out}\";")
    message(FATAL_ERROR "the stamp does not hold HEAD ${git_out}:\n${stamp_text}")
  endif()
  if(NOT stamp_text MATCHES "BuildDate = \"[0-9]+-[0-9]+-[0-9]+T[0-9]+:[0-9]+:[0-9]+Z\";")
    message(FATAL_ERROR "the stamp has no build date:\n${stamp_text}")
  endif()
endfunction()

git(init -q)
git(commit -q --allow-empty -m first)
stamp()
expect_revision()

# The same revision again: the file must not be written, so the mark survives.
file(APPEND ${stamp} "// untouched\n")
stamp()
if(NOT stamp_text MATCHES "// untouched")
  message(FATAL_ERROR "the stamp was rewritten for an unchanged revision")
endif()

git(commit -q --allow-empty -m second)
stamp()
expect_revision()
if(stamp_text MATCHES "// untouched")
  message(FATAL_ERROR "the stamp kept the old revision's file")
endif()
