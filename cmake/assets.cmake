# Build-time tables and embedded web files for kovo_core.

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
target_sources(kovo_core PRIVATE ${kovo_generated_dir}/media_table.inc)
target_include_directories(kovo_core PRIVATE ${kovo_generated_dir})
