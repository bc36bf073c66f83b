# tarn_area(<name> [DEPS <targets>...])
# Builds src/<name>/**/*.cpp into the static library tarn_<name>.
function(tarn_area name)
  cmake_parse_arguments(A "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(ex ${A_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(NOT srcs)
    # An area whose sources have not landed yet still gives a linkable target.
    set(srcs ${CMAKE_BINARY_DIR}/generated/empty_area.cpp)
    if(NOT EXISTS ${srcs})
      file(WRITE ${srcs} "// intentionally empty\n")
    endif()
  endif()
  add_library(tarn_${name} STATIC ${srcs})
  target_include_directories(tarn_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tarn_${name} PUBLIC ${A_DEPS})
endfunction()

# tarn_test(<name> [DEPS <targets>...] [LABELS <labels>...])
# Builds tests/<name>/**/*.cpp into the test binary tarn_<name>_tests, registered with CTest.
function(tarn_test name)
  cmake_parse_arguments(A "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    # A test directory whose sources have not landed yet must not break the configure.
    return()
  endif()
  add_executable(tarn_${name}_tests ${srcs})
  target_include_directories(tarn_${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(tarn_${name}_tests PRIVATE ${A_DEPS} GTest::gtest GTest::gmock tarn_test_main)
  gtest_discover_tests(tarn_${name}_tests
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${name};${A_LABELS}" TIMEOUT 300
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()
