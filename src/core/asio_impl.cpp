// The non-template parts of Boost.Asio and Boost.Beast, compiled once for the whole program.
// Every unit is built with BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION, so their headers only declare these functions instead of
// defining them inline in each of the forty-odd units that include them.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
