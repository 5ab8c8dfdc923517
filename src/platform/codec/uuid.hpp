#pragma once
// UUID version 4 (RFC 9562, random) identifiers. Thread-safe.
#include <string>
#include <string_view>

namespace qm::codec {

// A fresh random UUID version 4 as 36 characters of lower-case hyphenated text
// (xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx, y one of 8, 9, a, b). Aborts the process when the secure
// random source fails (see random.hpp).
std::string uuid_v4();

// Whether the text is a UUID in the 36-character hyphenated form with lower-case hex digits
// (any version and variant).
bool is_uuid_text(std::string_view text);

}  // namespace qm::codec
