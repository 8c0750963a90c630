// Boost.URL's compiled part, built with the app instead of taken from the
// static library, for two reasons. Its functions get a text section each, so
// the hot list (hot_text.ld) can place the ones that run; the library's
// object is one text section. And the <iostream> its url_base.ipp includes
// (nothing there uses the standard streams) is skipped: that include alone
// constructs the C++ library's standard streams and their locales at the
// start, the one place in the app that did (unit.app_no_stream_start checks
// the linked program). <istream> and <ostream> stay for its operator<<.
#include <istream>
#include <ostream>
#ifndef _GLIBCXX_IOSTREAM
#define _GLIBCXX_IOSTREAM 1
#endif
#include <boost/url/src.hpp>
