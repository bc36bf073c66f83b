# Build stamp: commit, dirty flag and build time, refreshed on every build but rewritten
# only when they change, so an unchanged tree does not relink.
set(TARN_STAMP_DIR ${CMAKE_BINARY_DIR}/generated)
set(TARN_STAMP_HEADER ${TARN_STAMP_DIR}/tarn_build_stamp.hpp)
# The controller protocol this build speaks. Its revision is the SHA-256 of this name
# unless TARN_PROTOCOL_REVISION gives the 64 hex digits outright.
set(TARN_PROTOCOL_NAME "tarnwell-controller-protocol/1" CACHE STRING "Controller protocol name")
set(TARN_PROTOCOL_REVISION "" CACHE STRING "Controller protocol revision (64 hex digits)")
add_custom_target(tarn_build_stamp ALL
  BYPRODUCTS ${TARN_STAMP_HEADER}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUT=${TARN_STAMP_HEADER}
          -DPROFILE=$<IF:$<CONFIG:Debug>,debug,release>
          "-DPROTOCOL_NAME=${TARN_PROTOCOL_NAME}" "-DPROTOCOL_REVISION=${TARN_PROTOCOL_REVISION}"
          -P ${CMAKE_SOURCE_DIR}/cmake/write_build_stamp.cmake
  COMMENT "Refreshing build stamp")
