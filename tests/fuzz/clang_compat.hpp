// Force-included when the fuzz targets are built with clang 14, whose feature macro for concepts
// (201907) hides libstdc++ 12's <expected>. Every other standard header is read first with the true
// value, so only <expected> sees the raised one.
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
