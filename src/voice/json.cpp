// Boost.JSON compiled once, here, for the whole program.
#include <boost/json/src.hpp>
