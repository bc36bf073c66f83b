# Writes the build stamp header. Outside a git checkout the commit is 40 zeros and the
# tree counts as dirty. The build time is SOURCE_DATE_EPOCH when set, else the time of
# the last commit (so rebuilding the same tree gives the same stamp), else now.
set(commit "0000000000000000000000000000000000000000")
set(dirty "true")
set(epoch "")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse HEAD
    OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND out MATCHES "^[0-9a-f]+$")
    string(LENGTH "${out}" len)
    if(len EQUAL 40)
      set(commit "${out}")
      execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
        OUTPUT_VARIABLE st RESULT_VARIABLE rc2 ERROR_QUIET)
      if(rc2 EQUAL 0 AND st STREQUAL "")
        set(dirty "false")
      endif()
      execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} log -1 --format=%ct
        OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endif()
endif()
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  string(TIMESTAMP epoch "%s" UTC)
endif()
string(TOLOWER "${PROTOCOL_REVISION}" protocol_revision)
if(NOT protocol_revision MATCHES "^[0-9a-f]+$")
  set(protocol_revision "")
endif()
string(LENGTH "${protocol_revision}" plen)
if(NOT plen EQUAL 64)
  string(SHA256 protocol_revision "${PROTOCOL_NAME}")
endif()
set(content "// Generated at build time; do not edit.
#pragma once
#define TARN_BUILD_COMMIT \"${commit}\"
#define TARN_BUILD_DIRTY ${dirty}
#define TARN_BUILD_EPOCH ${epoch}LL
#define TARN_BUILD_PROFILE \"${PROFILE}\"
#define TARN_PROTOCOL_REVISION \"${protocol_revision}\"
")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUT} "${content}")
endif()
