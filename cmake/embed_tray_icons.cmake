# Writes the two tray pictures into a C++ source as byte arrays.
#   cmake -DLIGHT=<png> -DDARK=<png> -DOUT=<cpp> -P embed_tray_icons.cmake
function(qm_png_array var file)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR n "${len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
  set(${var} "const unsigned char ${var}[${n}] = {\n    ${bytes}\n};\n" PARENT_SCOPE)
endfunction()

qm_png_array(kTrayLight ${LIGHT})
qm_png_array(kTrayDark ${DARK})
file(WRITE ${OUT}.tmp "// Generated from icons/tray-light.png and icons/tray-dark.png; do not edit.
#include <span>

namespace qm {
namespace {
${kTrayLight}${kTrayDark}}  // namespace

std::span<const unsigned char> tray_icon_light_png() { return kTrayLight; }
std::span<const unsigned char> tray_icon_dark_png() { return kTrayDark; }

}  // namespace qm
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
