#ifndef QUENDAL_UTIL_STABLE_SORT_H
#define QUENDAL_UTIL_STABLE_SORT_H

#include <algorithm>
#include <iterator>
#include <vector>

/** A stable sort (equal elements keep their order) by bottom-up merging.
 *  libstdc++ 12's std::stable_sort calls a buffer routine that C++20
 *  deprecates, which clang reports at every use. */
template <typename It, typename Less>
void StableSort(It first, It last, Less less)
{
    using T = typename std::iterator_traits<It>::value_type;
    std::vector<T> v(std::make_move_iterator(first), std::make_move_iterator(last));
    std::vector<T> merged(v.size());
    for (size_t width = 1; width < v.size(); width *= 2) {
        for (size_t lo = 0; lo < v.size(); lo += 2 * width) {
            const size_t mid = std::min(lo + width, v.size());
            const size_t hi = std::min(lo + 2 * width, v.size());
            std::merge(std::make_move_iterator(v.begin() + lo), std::make_move_iterator(v.begin() + mid),
                       std::make_move_iterator(v.begin() + mid), std::make_move_iterator(v.begin() + hi),
                       merged.begin() + lo, less);
        }
        v.swap(merged);
    }
    std::move(v.begin(), v.end(), first);
}

template <typename T, typename Less>
void StableSort(std::vector<T>& v, Less less)
{
    StableSort(v.begin(), v.end(), less);
}

#endif // QUENDAL_UTIL_STABLE_SORT_H
