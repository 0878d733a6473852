// The compiled parts of Asio and Beast, built once for the whole program
// (BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION are
// set for tavro_app), so the server's HTTP files compile declarations only.

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
