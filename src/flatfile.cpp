#include <flatfile.h>

#include <tinyformat/tinyformat.h>

std::string FlatFilePos::ToString() const { return strprintf("FlatFilePos(nFile=%i, nPos=%i)", nFile, nPos); }
