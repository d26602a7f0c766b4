// The one translation unit that compiles Asio, Asio's SSL layer and Beast
// (separate compilation keeps them out of every other object file).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
