# Script mode: writes OUTPUT, a C++ source defining the byte arrays declared in ui/Artwork.h,
# from the PNG files in ARTWORK_DIR.
function(embed_array variable file out)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" length)
  math(EXPR size "${length} / 2")
  # Sixteen bytes per line.
  string(REPEAT "[0-9a-f]" 32 line)
  string(REGEX REPLACE "(${line})" "\\1\n    " hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  set(${out} "const unsigned char ${variable}[${size}] = {\n    ${hex}};\n" PARENT_SCOPE)
endfunction()

set(sizes 16 32 48 64 128)
embed_array(logoData ${ARTWORK_DIR}/logo.png arrays)
set(entries "")
foreach(size ${sizes})
  embed_array(icon${size}Data ${ARTWORK_DIR}/icon-${size}.png array)
  string(APPEND arrays "${array}")
  string(APPEND entries "    {icon${size}Data, sizeof icon${size}Data},\n")
endforeach()
list(LENGTH sizes count)

file(WRITE ${OUTPUT}.tmp "// Generated from scripts/make-artwork.py output; do not edit.
#include \"ui/Artwork.h\"

namespace DigitalSignature::Gui {

namespace {
${arrays}}  // namespace

const EmbeddedImage logoImage{logoData, sizeof logoData};
const EmbeddedImage iconImages[]{
${entries}};
const std::size_t iconImageCount = ${count};

}  // namespace DigitalSignature::Gui
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
