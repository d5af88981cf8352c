// Must not build as firmware: a C++ library header.
#include <vector>
