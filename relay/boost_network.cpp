// The out-of-line parts of Asio, Asio's TLS layer and Beast, compiled once for
// the whole build. Every target that uses them links relay_boost_network, whose
// compile definitions tell the headers not to compile these parts again in each
// source that includes them; that halves the build time of the heaviest sources.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
