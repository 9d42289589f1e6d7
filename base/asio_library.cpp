// Asio's non-template code, compiled once here: every target builds with
// BOOST_ASIO_SEPARATE_COMPILATION (see corvane_asio), so the files that use
// Asio declare these functions instead of compiling them inline each time.
#include <boost/asio/impl/src.hpp>
