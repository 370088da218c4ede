// The launcher's icon resource "ICON_1", built into the program from
// timbrelo.ico (drawn by make_icon.py): one image, 32 x 32, 16 colours.
#pragma once

#include <cstddef>

namespace timbrelo {

constexpr char kIconName[] = "ICON_1";

// The .ico file's bytes (generated at build time from timbrelo.ico).
extern const unsigned char kIconFile[];
extern const std::size_t kIconFileSize;

}  // namespace timbrelo
