// Force-included into the clang builds of the fuzz targets. Clang reports 201907 for concepts, which
// hides libstdc++ 12's <expected> although clang 16 compiles it. Every other standard header is read
// first with the true value, so only <expected> sees the raised one. (Clang 14 cannot be used: it
// lacks conditionally trivial destructors, which <expected> relies on.)
#pragma once
#include <algorithm>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>
#if __cpp_concepts < 202002L
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wbuiltin-macro-redefined"
#define QM_SAVED_CONCEPTS __cpp_concepts
#undef __cpp_concepts
#define __cpp_concepts 202002L
#include <expected>
#undef __cpp_concepts
#define __cpp_concepts 201907L
#pragma clang diagnostic pop
#endif
