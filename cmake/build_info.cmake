# Build stamp: commit, dirty flag and build time, refreshed on every build but rewritten
# only when they change, so an unchanged tree does not relink.
set(TARN_STAMP_DIR ${CMAKE_BINARY_DIR}/generated)
set(TARN_STAMP_HEADER ${TARN_STAMP_DIR}/tarn_build_stamp.hpp)
add_custom_target(tarn_build_stamp ALL
  BYPRODUCTS ${TARN_STAMP_HEADER}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUT=${TARN_STAMP_HEADER}
          -DPROFILE=$<IF:$<CONFIG:Debug>,debug,release>
          -P ${CMAKE_SOURCE_DIR}/cmake/write_build_stamp.cmake
  COMMENT "Refreshing build stamp")
