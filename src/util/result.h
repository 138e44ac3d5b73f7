#ifndef QUENDAL_UTIL_RESULT_H
#define QUENDAL_UTIL_RESULT_H

#include <util/check.h>
#include <util/translation.h>

#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

namespace util {

/** The failure side of a Result: the message shown to the user. */
struct Error {
    bilingual_str message;
};

/** Either a value of type T (nothing, for void) or an error message. Read the
 *  value only after testing for success; reading a failed result's value ends
 *  the process. */
template <typename T>
class Result
{
    struct Empty {};
    using Stored = std::conditional_t<std::is_void_v<T>, Empty,
                                      std::conditional_t<std::is_reference_v<T>, std::reference_wrapper<std::remove_reference_t<T>>, T>>;
    using Ref = std::add_lvalue_reference_t<std::conditional_t<std::is_void_v<T>, Empty, std::remove_reference_t<T>>>;
    using ConstRef = std::add_lvalue_reference_t<std::add_const_t<std::conditional_t<std::is_void_v<T>, Empty, std::remove_reference_t<T>>>>;

    std::variant<bilingual_str, Stored> m_variant;

    template <typename U>
    friend bilingual_str ResultErrorText(const Result<U>& result);

public:
    Result() requires std::is_void_v<T> : m_variant{std::in_place_index<1>, Empty{}} {}

    template <typename U = Stored>
        requires(!std::is_void_v<T> && std::is_constructible_v<Stored, U &&> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Error> && !std::is_same_v<std::remove_cvref_t<U>, Result>)
    Result(U&& value) : m_variant{std::in_place_index<1>, std::forward<U>(value)}
    {
    }

    Result(Error error) : m_variant{std::in_place_index<0>, std::move(error.message)} {}

    bool has_value() const { return m_variant.index() == 1; }
    explicit operator bool() const { return has_value(); }

    Ref value() requires(!std::is_void_v<T>)
    {
        Assert(has_value());
        return std::get<1>(m_variant);
    }
    ConstRef value() const requires(!std::is_void_v<T>)
    {
        Assert(has_value());
        return std::get<1>(m_variant);
    }
    Ref operator*() requires(!std::is_void_v<T>) { return value(); }
    ConstRef operator*() const requires(!std::is_void_v<T>) { return value(); }
    auto* operator->() requires(!std::is_void_v<T>) { return &value(); }
    const auto* operator->() const requires(!std::is_void_v<T>) { return &value(); }
};

/** The error message of a failed result; two empty halves for a successful one. */
template <typename T>
bilingual_str ResultErrorText(const Result<T>& result)
{
    if (result.has_value()) return {};
    return std::get<0>(result.m_variant);
}

} // namespace util

#endif // QUENDAL_UTIL_RESULT_H
