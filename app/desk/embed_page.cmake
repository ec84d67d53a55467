# Build step behind halvion_page_assets: builds the page (ui/ -> ui/dist with npm) and packs
# ui/dist into the asset table, or packs PAGE_DIR as it is when one is given. Anything missing or
# failing stops the build.
# Inputs: UI_DIR, TOOL, OUT, BUILD_PAGE, PAGE_DIR.

if(PAGE_DIR)
  set(dir "${PAGE_DIR}")
else()
  set(dir "${UI_DIR}/dist")
  if(BUILD_PAGE)
    find_program(NPM npm)
    if(NOT NPM OR NOT EXISTS "${UI_DIR}/node_modules")
      message(FATAL_ERROR "The page cannot be built: npm or ui/node_modules is missing. Run scripts/install-deps, "
                          "or configure with -DHALVION_PAGE_DIR=<folder> to pack a page built elsewhere "
                          "(app/desk/page is a small stand-in).")
    endif()
    execute_process(COMMAND "${NPM}" run --silent build WORKING_DIRECTORY "${UI_DIR}"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "The page build (npm run build in ${UI_DIR}) failed (${rc}):\n${out}${err}")
    endif()
  endif()
endif()
if(NOT EXISTS "${dir}/index.html")
  message(FATAL_ERROR "${dir} holds no index.html, so there is no page to pack")
endif()
execute_process(COMMAND "${TOOL}" "${OUT}" "${dir}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Packing the page from ${dir} failed")
endif()
