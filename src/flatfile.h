#ifndef QUENDAL_FLATFILE_H
#define QUENDAL_FLATFILE_H

#include <cstdint>
#include <string>

/** A byte position in a numbered sequence of flat files (blk00000.dat, ...).
 *  A default position is null: no file. */
struct FlatFilePos {
    int32_t nFile{-1};
    uint32_t nPos{0};

    FlatFilePos() = default;
    FlatFilePos(int32_t file, uint32_t pos) : nFile{file}, nPos{pos} {}

    void SetNull()
    {
        nFile = -1;
        nPos = 0;
    }
    bool IsNull() const { return nFile == -1; }

    friend bool operator==(const FlatFilePos& a, const FlatFilePos& b) = default;

    std::string ToString() const;
};

#endif // QUENDAL_FLATFILE_H
