// Boost.URL's compiled part, built into this library once: Debian ships the
// library as headers only.
#include <boost/url/src.hpp>
