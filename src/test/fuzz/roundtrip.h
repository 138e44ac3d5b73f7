#ifndef QUENDAL_TEST_FUZZ_ROUNDTRIP_H
#define QUENDAL_TEST_FUZZ_ROUNDTRIP_H

#include <test/fuzz/fuzz.h>

#include <streams.h>

#include <algorithm>

namespace fuzz {

/** Writes value out, reads that back and writes it again: a record read
 *  from outside must have a form that survives its own writer and reader. */
template <typename T>
void CheckWritesBackTheSame(const T& value)
{
    DataStream out;
    out << value;
    DataStream copy{out};
    T again;
    copy >> again;
    FUZZ_CHECK(copy.empty());
    DataStream out_again;
    out_again << again;
    FUZZ_CHECK((out.size() == out_again.size() && std::equal(out.begin(), out.end(), out_again.begin())));
}

} // namespace fuzz

#endif // QUENDAL_TEST_FUZZ_ROUNDTRIP_H
