#pragma once
// Unicode text rules shared by every layer that reads typed input. Pure functions; safe from any
// thread.
#include <string_view>

namespace qm {

// `text` without the Unicode White_Space code points (U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at either end. Inner white
// space and everything else is kept byte for byte; a byte sequence that is not well-formed UTF-8
// is never white space, so it stops the trimming. Returns a view into `text`.
std::string_view trim_white_space(std::string_view text);

}  // namespace qm
