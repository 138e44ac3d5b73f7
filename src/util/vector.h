#ifndef QUENDAL_UTIL_VECTOR_H
#define QUENDAL_UTIL_VECTOR_H

#include <vector>

/** first followed by copies of second's elements, with at most one reallocation. */
template <typename T>
std::vector<T> ConcatVectors(std::vector<T> first, const std::vector<T>& second)
{
    first.reserve(first.size() + second.size());
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

#endif // QUENDAL_UTIL_VECTOR_H
