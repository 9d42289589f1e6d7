// The non-template code of Asio's TLS streams and of Beast, compiled once here
// (BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION, see
// corvane_asio). The only users of both are this library and those above it.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
