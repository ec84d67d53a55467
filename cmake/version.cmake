# The program's version, from project(): a generated header for the C++ side, and a check that
# the page's package.json says the same.

configure_file(${CMAKE_CURRENT_LIST_DIR}/version.hpp.in
               ${CMAKE_BINARY_DIR}/generated/include/halvion/version.hpp @ONLY)
add_library(halvion_version INTERFACE)
target_include_directories(halvion_version INTERFACE ${CMAKE_BINARY_DIR}/generated/include)

set(page_package ${CMAKE_SOURCE_DIR}/ui/package.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${page_package})
file(READ ${page_package} page_package_text)
string(JSON page_version ERROR_VARIABLE page_version_error GET "${page_package_text}" version)
if(page_version_error OR NOT page_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "ui/package.json gives the version \"${page_version}\", the top-level CMakeLists.txt "
                      "${PROJECT_VERSION}: set the one in package.json to ${PROJECT_VERSION}.")
endif()
