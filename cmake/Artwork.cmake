# The logo and the application icon are drawn at build time by scripts/make-artwork.py and compiled
# into varno_ui as byte arrays (ui/Artwork.h), so the program carries its own pictures.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(VARNO_ARTWORK_DIR ${CMAKE_BINARY_DIR}/artwork)
set(VARNO_ARTWORK_FILES ${VARNO_ARTWORK_DIR}/logo.png)
foreach(size 16 32 48 64 128)
  list(APPEND VARNO_ARTWORK_FILES ${VARNO_ARTWORK_DIR}/icon-${size}.png)
endforeach()
# The same icon sizes in one file, for the Windows icon resource.
list(APPEND VARNO_ARTWORK_FILES ${VARNO_ARTWORK_DIR}/varno-imza.ico)

add_custom_command(
  OUTPUT ${VARNO_ARTWORK_FILES}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/make-artwork.py ${VARNO_ARTWORK_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/make-artwork.py
  COMMENT "Drawing the logo and the application icon"
  VERBATIM)

add_custom_command(
  OUTPUT ${VARNO_ARTWORK_DIR}/Artwork.cpp
  COMMAND ${CMAKE_COMMAND} -DARTWORK_DIR=${VARNO_ARTWORK_DIR} -DOUTPUT=${VARNO_ARTWORK_DIR}/Artwork.cpp
          -P ${CMAKE_SOURCE_DIR}/cmake/EmbedArtwork.cmake
  DEPENDS ${VARNO_ARTWORK_FILES} ${CMAKE_SOURCE_DIR}/cmake/EmbedArtwork.cmake
  COMMENT "Embedding the artwork"
  VERBATIM)

target_sources(varno_ui PRIVATE ${VARNO_ARTWORK_DIR}/Artwork.cpp)
