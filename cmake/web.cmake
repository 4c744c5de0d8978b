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
add_custom_command(
  OUTPUT ${kovo_bundle}
  COMMAND ${KOVO_NODE} ${kovo_element_src}/build.mjs --out ${kovo_bundle} --modules ${kovo_web_dir}
  DEPENDS ${kovo_npm_stamp} ${kovo_element_src}/build.mjs ${kovo_element_sources}
  COMMENT "Bundling editor-component.bundle.js")

# The CDN build is written separately; until it exists a placeholder keeps its name served.
set(kovo_cdn_build ${kovo_element_src}/cdn/editor-component.min.js)
if(NOT EXISTS ${kovo_cdn_build})
  set(kovo_cdn_build ${kovo_web_dir}/editor-component.min.js)
  if(NOT EXISTS ${kovo_cdn_build})
    file(WRITE ${kovo_cdn_build} "// The CDN build of the code-editor element is not built yet.\n")
  endif()
endif()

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

# Every embedded web file as <name>=<file>; the name is the request path without its leading "/".
set(KOVO_WEB_ASSETS
    "editor-component.bundle.js=${kovo_bundle}"
    "editor-component.min.js=${kovo_cdn_build}"
    "favicon.svg=${CMAKE_SOURCE_DIR}/web/pages/favicon.svg"
    "index.html=${CMAKE_SOURCE_DIR}/web/pages/index.html"
    "index2.html=${CMAKE_SOURCE_DIR}/web/pages/index2.html"
    "vendor/bootstrap/5.3.2/bootstrap.bundle.min.js=${kovo_bootstrap_dir}/bootstrap.bundle.min.js"
    "vendor/bootstrap/5.3.2/bootstrap.min.css=${kovo_bootstrap_dir}/bootstrap.min.css")
