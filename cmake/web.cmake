# The front-end build: npm packages (reinstalled only when the lock file changes), the element
# bundle, and the list of web files that get embedded into the program.

find_program(KOVO_NODE node REQUIRED)
find_program(KOVO_NPM npm REQUIRED)

set(kovo_web_dir ${CMAKE_BINARY_DIR}/web)
set(kovo_element_src ${CMAKE_SOURCE_DIR}/web/element)
file(MAKE_DIRECTORY ${kovo_web_dir})

# node_modules lives in the build directory so that several build directories never share one.
set(KOVO_NODE_MODULES ${kovo_web_dir}/node_modules)
set(kovo_npm_stamp ${kovo_web_dir}/npm-ci.stamp)
add_custom_command(
  OUTPUT ${kovo_npm_stamp}
  COMMAND ${CMAKE_COMMAND} -E copy ${kovo_element_src}/package.json ${kovo_element_src}/package-lock.json
          ${kovo_web_dir}
  COMMAND ${KOVO_NPM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${kovo_npm_stamp}
  WORKING_DIRECTORY ${kovo_web_dir}
  DEPENDS ${kovo_element_src}/package.json ${kovo_element_src}/package-lock.json
  COMMENT "Installing the web packages (npm ci)")
add_custom_target(kovo_web_packages DEPENDS ${kovo_npm_stamp})

file(GLOB kovo_element_sources CONFIGURE_DEPENDS ${kovo_element_src}/src/*.js)
set(kovo_bundle ${kovo_web_dir}/editor-component.bundle.js)
set(kovo_highlighter ${kovo_web_dir}/editor-highlighter.js)
add_custom_command(
  OUTPUT ${kovo_bundle} ${kovo_highlighter}
  COMMAND ${KOVO_NODE} ${kovo_element_src}/build.mjs --out ${kovo_bundle} --modules ${kovo_web_dir}
  DEPENDS ${kovo_npm_stamp} ${kovo_element_src}/build.mjs ${kovo_element_sources}
  COMMENT "Bundling editor-component.bundle.js")

# The CDN build of the element and the library files it loads from /vendor/, taken from the pinned
# npm packages; the build script's table names the files (listed here at configure time).
execute_process(COMMAND ${KOVO_NODE} ${kovo_element_src}/build-cdn.mjs --list
                OUTPUT_VARIABLE kovo_vendor_names OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${kovo_element_src}/build-cdn.mjs ${kovo_element_src}/cdn/libraries.js)
string(REPLACE "\n" ";" kovo_vendor_names "${kovo_vendor_names}")
set(kovo_cdn_dir ${kovo_web_dir}/cdn)
set(kovo_cdn_build ${kovo_cdn_dir}/editor-component.min.js)
set(kovo_vendor_files "")
set(kovo_vendor_assets "")
foreach(name ${kovo_vendor_names})
  list(APPEND kovo_vendor_files ${kovo_cdn_dir}/vendor/${name})
  list(APPEND kovo_vendor_assets "vendor/${name}=${kovo_cdn_dir}/vendor/${name}")
endforeach()
file(GLOB kovo_cdn_sources CONFIGURE_DEPENDS ${kovo_element_src}/cdn/*.js)
add_custom_command(
  OUTPUT ${kovo_cdn_build} ${kovo_vendor_files}
  COMMAND ${KOVO_NODE} ${kovo_element_src}/build-cdn.mjs --out-dir ${kovo_cdn_dir} --modules ${kovo_web_dir}
  DEPENDS ${kovo_npm_stamp} ${kovo_element_src}/build-cdn.mjs ${kovo_cdn_sources} ${kovo_element_sources}
  COMMENT "Building editor-component.min.js and its library files")

# Bootstrap is served by the program, so the pages load no code from outside hosts.
set(kovo_bootstrap_dir ${kovo_web_dir}/vendor/bootstrap/5.3.2)
set(kovo_bootstrap_files ${kovo_bootstrap_dir}/bootstrap.min.css ${kovo_bootstrap_dir}/bootstrap.bundle.min.js)
add_custom_command(
  OUTPUT ${kovo_bootstrap_files}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${kovo_bootstrap_dir}
  COMMAND ${CMAKE_COMMAND} -E copy ${KOVO_NODE_MODULES}/bootstrap/dist/css/bootstrap.min.css
          ${KOVO_NODE_MODULES}/bootstrap/dist/js/bootstrap.bundle.min.js ${kovo_bootstrap_dir}
  DEPENDS ${kovo_npm_stamp}
  COMMENT "Copying Bootstrap")

# jsdiff, with which the History view compares a version with the open text.
set(kovo_diff_file ${kovo_web_dir}/vendor/diff/9.0.0/diff.min.js)
add_custom_command(
  OUTPUT ${kovo_diff_file}
  COMMAND ${CMAKE_COMMAND} -E copy ${KOVO_NODE_MODULES}/diff/dist/diff.min.js ${kovo_diff_file}
  DEPENDS ${kovo_npm_stamp}
  COMMENT "Copying jsdiff")

# Every embedded web file as <name>=<file>; the name is the request path without its leading "/".
set(KOVO_WEB_ASSETS
    "drafts.js=${CMAKE_SOURCE_DIR}/web/pages/drafts.js"
    "edit-page.js=${CMAKE_SOURCE_DIR}/web/pages/edit-page.js"
    "edit-history.js=${CMAKE_SOURCE_DIR}/web/pages/edit-history.js"
    "editor-component.bundle.js=${kovo_bundle}"
    "editor-highlighter.js=${kovo_highlighter}"
    "editor-component.min.js=${kovo_cdn_build}"
    "favicon.svg=${CMAKE_SOURCE_DIR}/web/pages/favicon.svg"
    "file-state.js=${CMAKE_SOURCE_DIR}/web/pages/file-state.js"
    "disk-follow.js=${CMAKE_SOURCE_DIR}/web/pages/disk-follow.js"
    "listing-follow.js=${CMAKE_SOURCE_DIR}/web/pages/listing-follow.js"
    "file-sort.js=${CMAKE_SOURCE_DIR}/web/pages/file-sort.js"
    "file-uploads.js=${CMAKE_SOURCE_DIR}/web/pages/file-uploads.js"
    "file-verbs.css=${CMAKE_SOURCE_DIR}/web/pages/file-verbs.css"
    "file-verbs.js=${CMAKE_SOURCE_DIR}/web/pages/file-verbs.js"
    "file-browser-page.js=${CMAKE_SOURCE_DIR}/web/pages/file-browser-page.js"
    "index.html=${CMAKE_SOURCE_DIR}/web/pages/index.html"
    "index2.html=${CMAKE_SOURCE_DIR}/web/pages/index2.html"
    "link-target.js=${CMAKE_SOURCE_DIR}/web/pages/link-target.js"
    "note-navigation.js=${CMAKE_SOURCE_DIR}/web/pages/note-navigation.js"
    "page-theme.js=${CMAKE_SOURCE_DIR}/web/pages/page-theme.js"
    "search.js=${CMAKE_SOURCE_DIR}/web/pages/search.js"
    "single-file-page.js=${CMAKE_SOURCE_DIR}/web/pages/single-file-page.js"
    "voice-button.js=${CMAKE_SOURCE_DIR}/web/pages/voice-button.js"
    ${kovo_vendor_assets}
    "vendor/bootstrap/5.3.2/bootstrap.bundle.min.js=${kovo_bootstrap_dir}/bootstrap.bundle.min.js"
    "vendor/bootstrap/5.3.2/bootstrap.min.css=${kovo_bootstrap_dir}/bootstrap.min.css"
    "history.js=${CMAKE_SOURCE_DIR}/web/pages/history.js"
    "vendor/diff/9.0.0/diff.min.js=${kovo_diff_file}")
