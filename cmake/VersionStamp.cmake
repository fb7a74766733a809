# cmake -D SOURCE_DIR=<tree> -D OUTPUT=<file> -P VersionStamp.cmake
# Writes the definitions of version::GitVersion and version::BuildDate to OUTPUT: the tree's git
# revision (zeros outside a git checkout) and the current time. A file that already holds the
# revision is left alone, so that its object and everything linked with it stay up to date.
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET RESULT_VARIABLE git_result)
if(NOT git_result EQUAL 0 OR NOT revision)
  set(revision "0000000000000000000000000000000000000000")
endif()

set(revision_line "const char* const GitVersion = \"${revision}\";")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} current)
  string(FIND "${current}" "${revision_line}" at)
  if(at GREATER -1)
    return()
  endif()
endif()

string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE ${OUTPUT} "// Written by cmake/VersionStamp.cmake when the revision changes.
#include \"version/version.hpp\"

namespace version {

${revision_line}
const char* const BuildDate = \"${date}\";

}  // namespace version
")
