// fmt's format.h, with the one declaration fmt 9 leaves out: its library
// already holds the formatting engine for char (detail::vformat_to<char>),
// but the header doesn't say so, so every file that formats would compile and
// optimise its own copy of it. Declared here, the compiler calls the library's.
// fmt 10 and later declare it themselves.
#pragma once

#include <fmt/format.h>

#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>& buf, basic_string_view<char> fmt,
                                              basic_format_args<FMT_BUFFER_CONTEXT(char)> args, locale_ref loc);
}  // namespace detail
FMT_END_NAMESPACE
#endif
