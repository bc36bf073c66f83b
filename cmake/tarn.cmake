# tarn_pch_target(<target> <header> <libraries>...)
# A library whose only job is to build <header> as a precompiled header for other targets to
# reuse (tarn_use_pch). It links the same libraries as its users, so that the definitions the
# headers see agree and the compiler accepts the header for them.
function(tarn_pch_target target header)
  add_library(${target} STATIC ${CMAKE_SOURCE_DIR}/cmake/pch/pch.cpp)
  target_link_libraries(${target} PRIVATE ${ARGN})
  if(TARN_PCH)
    target_precompile_headers(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
  endif()
  # The compile options those libraries give their users (GoogleTest's -DGTEST_HAS_PTHREAD=1),
  # which every unit reusing the header must share, linked to the libraries or not.
  set(options)
  foreach(lib ${ARGN})
    if(TARGET ${lib})
      get_target_property(lib_options ${lib} INTERFACE_COMPILE_OPTIONS)
      if(lib_options)
        list(APPEND options ${lib_options})
      endif()
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES TARN_PCH_OPTIONS "${options}")
endfunction()

# tarn_use_pch(<target> <pch target>)
# Compiles <target>'s C++ sources with the precompiled header of <pch target>.
function(tarn_use_pch target pch)
  if(TARN_PCH)
    target_precompile_headers(${target} REUSE_FROM ${pch})
    get_target_property(options ${pch} TARN_PCH_OPTIONS)
    if(options)
      target_compile_options(${target} PRIVATE ${options})
    endif()
  endif()
endfunction()

# tarn_glob_sources(<out> <patterns>... [EXCLUDE <regexes>...])
# Sets <out> to the files under the calling directory, at any depth, whose names match
# <patterns>, but those whose path an EXCLUDE regex matches. The glob is re-checked at build
# time, so an added file reconfigures the tree.
function(tarn_glob_sources out)
  cmake_parse_arguments(G "" "" "EXCLUDE" ${ARGN})
  list(TRANSFORM G_UNPARSED_ARGUMENTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${G_UNPARSED_ARGUMENTS})
  foreach(ex ${G_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# tarn_area(<name> [DEPS <targets>...] [EXCLUDE <regexes>...])
# Builds src/<name>/**/*.cpp and *.c (but the paths EXCLUDE matches) into the static library
# tarn_<name>.
function(tarn_area name)
  cmake_parse_arguments(A "" "" "DEPS;EXCLUDE" ${ARGN})
  tarn_glob_sources(srcs *.cpp *.c EXCLUDE ${A_EXCLUDE})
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
  tarn_use_pch(tarn_${name} tarn_pch)
  tarn_unity(tarn_${name})
endfunction()

# tarn_unity(<target>)
# Compiles all of <target>'s sources as one unit: most of a file's compile time is the Asio,
# JSON and Beast templates it instantiates, and one unit instantiates each once. Batches of
# eight left the larger areas with three or four units that each paid for the same
# instantiations again. So file-local names (anonymous namespaces, static functions) must be
# distinct across the files of one target; a clash shows as a redefinition error and is fixed
# by renaming.
function(tarn_unity target)
  if(TARN_UNITY)
    # Batch size 0: the whole target in one unit.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    # In a unity build every source is an included file, so g++'s header-oriented
    # -Wsubobject-linkage fires on each coroutine frame that holds a file-local type. The
    # warning is g++'s own: clang (the fuzz build) does not know the option and says so.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# tarn_test(<name> [DEPS <targets>...] [LABELS <labels>...] [FIXTURES <fixtures>...]
#           [SLOTS <n>] [EXCLUDE <regexes>...])
# Builds tests/<name>/**/*.cpp (but the paths EXCLUDE matches) into the test binary
# tarn_<name>_tests, registered with CTest
# one test at a time and, as tarn_<name>_tests.whole (label "whole"), as one run of the whole
# program; FIXTURES names the CTest fixtures (shared peers) its tests need. SLOTS: how many of
# CTest's parallel slots each single test takes (default 1), for tests that start heavy peers
# of their own.
function(tarn_test name)
  cmake_parse_arguments(A "" "SLOTS;TIMEOUT" "DEPS;LABELS;FIXTURES;EXCLUDE" ${ARGN})
  if(NOT A_SLOTS)
    set(A_SLOTS 1)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # Instrumented tests run slower; a test's limit only bounds a hang.
  if(TARN_SANITIZE)
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * 2")
  endif()
  tarn_glob_sources(srcs *.cpp EXCLUDE ${A_EXCLUDE})
  if(NOT srcs)
    # A test directory whose sources have not landed yet must not break the configure.
    return()
  endif()
  add_executable(tarn_${name}_tests ${srcs})
  target_include_directories(tarn_${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(tarn_${name}_tests PRIVATE ${A_DEPS} GTest::gtest GTest::gmock tarn_test_main)
  tarn_use_pch(tarn_${name}_tests tarn_pch)
  # Test sources compile in batches: they share most of what they instantiate.
  tarn_unity(tarn_${name}_tests)
  gtest_discover_tests(tarn_${name}_tests
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${name};${A_LABELS}" TIMEOUT ${A_TIMEOUT} FIXTURES_REQUIRED "${A_FIXTURES}"
      PROCESSORS ${A_SLOTS}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  # The whole program in one process: CTest's one process per test hides faults that need two
  # tests in one process. Under the same fixtures; scripts/test runs these after the single
  # tests, and their high cost makes CTest start the longest first.
  add_test(NAME tarn_${name}_tests.whole
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/run_whole.sh $<TARGET_FILE:tarn_${name}_tests>
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  if(TARN_SANITIZE)
    set(whole_timeout 3600)
  else()
    set(whole_timeout 1800)
  endif()
  set_tests_properties(tarn_${name}_tests.whole PROPERTIES LABELS whole COST 100000
    TIMEOUT ${whole_timeout} FIXTURES_REQUIRED "${A_FIXTURES}")
endfunction()

# tarn_sanitizer_defaults()
# Links the sanitizers' built-in settings into every executable of a sanitizer tree: leak
# checking on, with the suppressions of tests/lsan.supp, and stack traces for undefined
# behaviour. Built in rather than read from the environment, so that a child started with a
# cleared environment (the replacement worker, the stand-in engine) is checked as its parent
# is. Call it after every target is defined.
function(tarn_sanitizer_defaults)
  set(supp ${CMAKE_SOURCE_DIR}/tests/lsan.supp)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${supp})
  file(READ ${supp} TARN_LSAN_SUPPRESSIONS)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/sanitizer_defaults.cpp.in
    ${CMAKE_BINARY_DIR}/generated/sanitizer_defaults.cpp @ONLY)
  add_library(tarn_sanitizer_defaults OBJECT ${CMAKE_BINARY_DIR}/generated/sanitizer_defaults.cpp)
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE")
        target_link_libraries(${target} PRIVATE tarn_sanitizer_defaults)
      endif()
    endforeach()
  endwhile()
endfunction()
