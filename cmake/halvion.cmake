# Shared helpers for the tree's libraries and test programs.

# Stops the configure when something the build needs is missing, saying what to install.
function(halvion_missing what debian_packages)
  list(JOIN debian_packages " " packages)
  message(FATAL_ERROR "${what} was not found: install the Debian package(s) ${packages} "
                      "(scripts/install-deps installs everything the build needs).")
endfunction()

# halvion_find_package(<name> DEBIAN <packages...> [ARGS <find_package arguments...>])
macro(halvion_find_package name)
  cmake_parse_arguments(HALVION_FIND "" "" "DEBIAN;ARGS" ${ARGN})
  find_package(${name} ${HALVION_FIND_ARGS} QUIET)
  if(NOT ${name}_FOUND)
    halvion_missing("${name}" "${HALVION_FIND_DEBIAN}")
  endif()
endmacro()

# halvion_pkg_check(<prefix> DEBIAN <packages...> MODULES <pkg-config modules...>): the imported
# target PkgConfig::<prefix>.
macro(halvion_pkg_check prefix)
  cmake_parse_arguments(HALVION_PKG "" "" "DEBIAN;MODULES" ${ARGN})
  pkg_check_modules(${prefix} QUIET IMPORTED_TARGET GLOBAL ${HALVION_PKG_MODULES})
  if(NOT ${prefix}_FOUND)
    list(JOIN HALVION_PKG_MODULES ", " modules)
    halvion_missing("${modules} (pkg-config)" "${HALVION_PKG_DEBIAN}")
  endif()
endmacro()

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
    message(FATAL_ERROR "${T_NAME}: no test sources in ${T_DIR}")
  endif()
  add_executable(${T_NAME} ${srcs})
  target_include_directories(${T_NAME} PRIVATE ${T_DIR})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE HALVION_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                               HALVION_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
