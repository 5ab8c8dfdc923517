// The one translation unit that compiles Asio, its TLS layer and Beast.
// Every other unit includes only their declarations (separate compilation).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
