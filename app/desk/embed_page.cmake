# Build step behind halvion_page_assets: builds the page (ui/ -> ui/dist with npm) when the page
# project is there and installed, then packs ui/dist (or the stand-in page) into the asset table.
# Inputs: UI_DIR, FALLBACK_DIR, TOOL, OUT, BUILD_PAGE, and PAGE_DIR to pack a given folder instead.

if(PAGE_DIR)
  set(BUILD_PAGE OFF)
endif()
if(BUILD_PAGE AND EXISTS "${UI_DIR}/package.json")
  find_program(NPM npm)
  if(NPM AND EXISTS "${UI_DIR}/node_modules")
    execute_process(COMMAND "${NPM}" run --silent build WORKING_DIRECTORY "${UI_DIR}"
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(WARNING "The page build failed (${rc}); embedding what ui/dist already holds.\n${err}")
    endif()
  else()
    message(STATUS "Page: npm or ui/node_modules is missing (scripts/install-deps installs them)")
  endif()
endif()

if(PAGE_DIR)
  set(dir "${PAGE_DIR}")
elseif(EXISTS "${UI_DIR}/dist/index.html")
  set(dir "${UI_DIR}/dist")
else()
  set(dir "${FALLBACK_DIR}")
endif()
execute_process(COMMAND "${TOOL}" "${OUT}" "${dir}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Packing the page from ${dir} failed")
endif()
