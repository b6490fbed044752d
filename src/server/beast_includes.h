#pragma once
// The one way server sources include Beast. Boost 1.74's Asio uses std::exchange without
// including <utility>, so it comes first. Only the connection adapter includes this: a
// translation unit with Beast takes long to compile.
#include <utility>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
