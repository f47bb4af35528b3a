# The web UI: built with npm/Vite into ${CMAKE_BINARY_DIR}/brindova/ui-dist, tested with Vitest and with
# Playwright (playwright-core driving the system Chromium) against the built page.

# Which Node the build takes (cmake/node.cmake) and which scripts/setup takes (scripts/node/project-node):
# the same one, at the floor of package.json's engines; run with fake nodes, whether the UI is built or not.
add_test(NAME ui.node
  COMMAND /usr/bin/python3 -B ${CMAKE_SOURCE_DIR}/scripts/tests/test_project_node.py --cmake ${CMAKE_COMMAND})
brindova_require_test_files(${CMAKE_SOURCE_DIR}/scripts/tests/test_project_node.py)
set_tests_properties(ui.node PROPERTIES LABELS setup TIMEOUT 600)

if(NOT BRINDOVA_BUILD_UI)
  message(STATUS "brindova: web UI build disabled (BRINDOVA_BUILD_UI=OFF)")
  return()
endif()

set(_ui_dir ${CMAKE_CURRENT_LIST_DIR}/../ui)
get_filename_component(_ui_dir ${_ui_dir} ABSOLUTE)

# The Node of package.json's engines: the project's own (.tools/node, from scripts/setup) first, else the
# machine's. Every command below that runs node or npm has that node's folder first on PATH.
include(${CMAKE_SOURCE_DIR}/cmake/node.cmake)
brindova_find_node(PACKAGE_JSON ${_ui_dir}/package.json TOOLS_DIR ${CMAKE_SOURCE_DIR}/.tools/node)
set(_node_env ${CMAKE_COMMAND} -E env --modify PATH=path_list_prepend:${BRINDOVA_NODE_DIR})

set(BRINDOVA_UI_DIST_DIR ${CMAKE_BINARY_DIR}/brindova/ui-dist CACHE INTERNAL "Built web UI folder")
set(BRINDOVA_UI_STAMP ${CMAKE_BINARY_DIR}/brindova/ui-dist.stamp CACHE INTERNAL "Stamp written after each web UI build")

file(GLOB_RECURSE _ui_sources CONFIGURE_DEPENDS
  ${_ui_dir}/src/*
  ${_ui_dir}/public/*)
list(APPEND _ui_sources
  ${_ui_dir}/index.html
  ${_ui_dir}/package.json
  ${_ui_dir}/vite.config.ts
  ${_ui_dir}/tsconfig.json)

# Dependencies from the committed lock file; scripts/setup normally installs them already and leaves the
# same stamp (a copy of the lock file), so this runs only when node_modules is missing or stale.
set(_ui_npm_stamp ${_ui_dir}/node_modules/.brindova-lock)
add_custom_command(
  OUTPUT ${_ui_npm_stamp}
  COMMAND ${_node_env} ${BRINDOVA_NPM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E copy ${_ui_dir}/package-lock.json ${_ui_npm_stamp}
  DEPENDS ${_ui_dir}/package-lock.json
  WORKING_DIRECTORY ${_ui_dir}
  COMMENT "npm ci (web UI dependencies)"
  VERBATIM)

add_custom_command(
  OUTPUT ${BRINDOVA_UI_STAMP}
  COMMAND ${_node_env} ${BRINDOVA_NODE} node_modules/typescript/bin/tsc --noEmit -p tsconfig.json
  COMMAND ${_node_env} BRINDOVA_STATIC_BASE_URL=${BRINDOVA_STATIC_BASE_URL}
          ${BRINDOVA_NODE} node_modules/vite/bin/vite.js build --logLevel warn
          --outDir ${BRINDOVA_UI_DIST_DIR} --emptyOutDir
  COMMAND ${CMAKE_COMMAND} -E touch ${BRINDOVA_UI_STAMP}
  DEPENDS ${_ui_sources} ${_ui_npm_stamp}
  WORKING_DIRECTORY ${_ui_dir}
  COMMENT "Building the web UI into ${BRINDOVA_UI_DIST_DIR}"
  VERBATIM)

add_custom_target(brindova_ui ALL DEPENDS ${BRINDOVA_UI_STAMP})

# Vitest finds its files by the pattern in vite.config.ts; the files are also listed here so that a
# deleted one fails the configure.
brindova_require_test_files(
  ${_ui_dir}/tests/unit/batch.test.tsx
  ${_ui_dir}/tests/unit/detail.test.tsx
  ${_ui_dir}/tests/unit/intake.test.tsx
  ${_ui_dir}/tests/unit/lib.test.ts
  ${_ui_dir}/tests/unit/loginExpiry.test.tsx
  ${_ui_dir}/tests/unit/native.test.ts
  ${_ui_dir}/tests/unit/toasts.test.tsx)
add_test(NAME ui.vitest
  COMMAND ${BRINDOVA_NODE} node_modules/vitest/vitest.mjs run
  WORKING_DIRECTORY ${_ui_dir})
set_tests_properties(ui.vitest PROPERTIES
  ENVIRONMENT "TZ=Asia/Shanghai;CI=true"
  ENVIRONMENT_MODIFICATION PATH=path_list_prepend:${BRINDOVA_NODE_DIR}
  TIMEOUT 900)

# eslint over the TypeScript sources and tests (eslint.config.js): any warning fails, a disable comment
# that disables nothing included.
brindova_require_test_files(${_ui_dir}/eslint.config.js)
add_test(NAME ui.lint
  COMMAND ${BRINDOVA_NODE} node_modules/eslint/bin/eslint.js --max-warnings 0 .
  WORKING_DIRECTORY ${_ui_dir})
set_tests_properties(ui.lint PROPERTIES
  ENVIRONMENT_MODIFICATION PATH=path_list_prepend:${BRINDOVA_NODE_DIR}
  TIMEOUT 600)

set(_ui_e2e
  ${_ui_dir}/e2e/ams.test.mjs
  ${_ui_dir}/e2e/devices.test.mjs
  ${_ui_dir}/e2e/frame.test.mjs
  ${_ui_dir}/e2e/list.test.mjs
  ${_ui_dir}/e2e/login.test.mjs
  ${_ui_dir}/e2e/page.test.mjs
  ${_ui_dir}/e2e/start.test.mjs
  ${_ui_dir}/e2e/stock.test.mjs)
brindova_require_test_files(${_ui_e2e} ${_ui_dir}/e2e/harness.mjs)
add_test(NAME ui.playwright
  COMMAND ${BRINDOVA_NODE} --test --test-concurrency=4 --test-timeout=300000 ${_ui_e2e}
  WORKING_DIRECTORY ${_ui_dir})
set_tests_properties(ui.playwright PROPERTIES
  ENVIRONMENT "BRINDOVA_UI_DIST=${BRINDOVA_UI_DIST_DIR};BRINDOVA_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots/webui;TZ=Asia/Shanghai"
  ENVIRONMENT_MODIFICATION PATH=path_list_prepend:${BRINDOVA_NODE_DIR}
  TIMEOUT 900
  PROCESSORS 4)
