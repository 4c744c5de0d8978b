# The sources built from generated tables, in a library of their own: media types from mime.types, and
# the embedded web files. Only this library waits for npm and the bundler; kovo_core compiles at once, and
# passes the library on to whatever links it (an interface link, so no build order between the two).

set(KOVO_MIME_TYPES /etc/mime.types CACHE FILEPATH "mime.types file the media type table is built from")
if(NOT EXISTS ${KOVO_MIME_TYPES})
  message(FATAL_ERROR "${KOVO_MIME_TYPES} not found: install the Debian package media-types")
endif()

set(kovo_generated_dir ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${kovo_generated_dir})

add_executable(kovo_media_table tools/media_table.cpp)
add_custom_command(
  OUTPUT ${kovo_generated_dir}/media_table.inc
  COMMAND kovo_media_table ${KOVO_MIME_TYPES} ${kovo_generated_dir}/media_table.inc
  DEPENDS kovo_media_table ${KOVO_MIME_TYPES}
  COMMENT "Generating the media type table from ${KOVO_MIME_TYPES}")
add_library(kovo_generated STATIC ${CMAKE_SOURCE_DIR}/src/common/media_types.cpp
                                  ${kovo_generated_dir}/media_table.inc)
target_include_directories(kovo_generated PRIVATE ${kovo_generated_dir})
target_link_libraries(kovo_generated PRIVATE kovo_settings)
target_link_libraries(kovo_core INTERFACE kovo_generated)

include(${CMAKE_CURRENT_LIST_DIR}/web.cmake)

# The files of KOVO_WEB_ASSETS, compressed (gzip and Brotli) into one generated source.
set(kovo_asset_files "")
set(kovo_asset_manifest_text "")
foreach(asset ${KOVO_WEB_ASSETS})
  string(FIND "${asset}" "=" eq)
  string(SUBSTRING "${asset}" 0 ${eq} name)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${asset}" ${from} -1 file)
  list(APPEND kovo_asset_files ${file})
  string(APPEND kovo_asset_manifest_text "${name}\t${file}\n")
endforeach()
# name<TAB>file per line, for tests that compare what is served with the sources.
set(KOVO_ASSET_MANIFEST ${kovo_generated_dir}/embedded_files.txt)
file(WRITE ${KOVO_ASSET_MANIFEST} "${kovo_asset_manifest_text}")

add_executable(kovo_embed_assets tools/embed_assets.cpp)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
target_link_libraries(kovo_embed_assets PRIVATE ZLIB::ZLIB PkgConfig::BROTLIENC Threads::Threads)
add_custom_command(
  OUTPUT ${kovo_generated_dir}/embedded_files.cpp
  COMMAND kovo_embed_assets ${kovo_generated_dir}/embedded_files.cpp ${KOVO_WEB_ASSETS}
  DEPENDS kovo_embed_assets ${kovo_asset_files}
  COMMENT "Embedding the web files")
target_sources(kovo_generated PRIVATE ${kovo_generated_dir}/embedded_files.cpp)
