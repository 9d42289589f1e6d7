// fmt's library is built by GCC, and clang mangles the signature of
// detail::vformat_to<char> differently (a dependent name inside it), so a
// clang build can't reach the library's copy that base/format.h declares:
// it gets its one copy here instead.
#include "base/format.h"

#if defined(__clang__) && FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
FMT_BEGIN_NAMESPACE
namespace detail {
template void vformat_to<char>(buffer<char>& buf, basic_string_view<char> fmt,
                               basic_format_args<FMT_BUFFER_CONTEXT(char)> args, locale_ref loc);
}  // namespace detail
FMT_END_NAMESPACE
#endif
