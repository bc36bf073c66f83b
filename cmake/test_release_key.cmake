# Makes the tests' release-signing key pair with minisign (once per build tree) and the
# translation unit that embeds its public half in the test-only worker and the tests.
# Inputs: MINISIGN, DIR, TEMPLATE, OUT.
if(NOT EXISTS ${DIR}/minisign.key OR NOT EXISTS ${DIR}/minisign.pub)
  file(MAKE_DIRECTORY ${DIR})
  execute_process(
    COMMAND ${MINISIGN} -G -W -f -p ${DIR}/minisign.pub -s ${DIR}/minisign.key
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "minisign -G failed: ${err}")
  endif()
endif()
file(STRINGS ${DIR}/minisign.pub lines)
list(GET lines 1 TARN_UPDATE_KEY_TEXT)
configure_file(${TEMPLATE} ${OUT} @ONLY)
