# Shared helpers for the tree's libraries and test programs.

# halvion_library(NAME <target> DIR <folder> [DEPS ...] [PRIVATE_DEPS ...])
# A library from <folder>/src/*.cpp with public headers in <folder>/include.
function(halvion_library)
  cmake_parse_arguments(L "" "NAME;DIR" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${L_DIR}/src/*.cpp)
  add_library(${L_NAME} STATIC ${srcs})
  target_include_directories(${L_NAME} PUBLIC ${L_DIR}/include PRIVATE ${L_DIR}/src)
  target_link_libraries(${L_NAME} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
endfunction()

# halvion_tests(NAME <target> DIR <folder> [DEPS ...])
# One GoogleTest program from <folder>/*.cpp, every test registered with CTest.
function(halvion_tests)
  cmake_parse_arguments(T "" "NAME;DIR" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${T_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${T_NAME} ${srcs})
  target_include_directories(${T_NAME} PRIVATE ${T_DIR})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE HALVION_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                               HALVION_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
